// Service manager notifications (the systemd notify protocol) without linking libsystemd.
#pragma once

namespace platform {

// Sends one state text ("READY=1", "WATCHDOG=1", ...) to the socket named by $NOTIFY_SOCKET
// (a path, or "@name" for the abstract namespace). False when the variable is unset, the
// name is unusable or the send failed; callers treat that as "not run by a service manager".
bool ServiceNotify(const char* state);

}  // namespace platform
