/*
 * Records the replies a service command sends, in order, so a test can read them back as strings.
 */
#pragma once

#include <string>
#include <vector>

#include "common/svc.h"

namespace telemetrytest {

class CaptureClient : public SvcClient {
 public:
  void Reply(std::string_view text) override { replies.emplace_back(text); }
  std::string Last() const { return replies.empty() ? std::string() : replies.back(); }
  std::vector<std::string> replies;
};

}  // namespace telemetrytest
