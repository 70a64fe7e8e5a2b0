// Service-command replies. Every module's service command answers through the client that
// asked; the CCP link supplies the real one, tests a capturing one.
#pragma once

#include <cstddef>
#include <string_view>

class SvcClient {
 public:
  virtual ~SvcClient() = default;
  virtual void Reply(std::string_view text) = 0;
};

inline void CCP_SendReply(SvcClient& client, std::string_view text) { client.Reply(text); }
