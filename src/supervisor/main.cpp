#include "supervisor/supervisor.h"

namespace {
// Before every other static initialisation: a SIGTERM in the first instant is an orderly stop.
__attribute__((constructor(101))) void InstallSignalHandlersEarly() { SUP_InstallSignalHandlers(); }
}  // namespace

int main(int argc, char** argv) { return SUP_Run(argc, argv); }
