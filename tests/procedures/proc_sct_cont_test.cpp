// Continuation, service reduction, piston travel and manual release in lock step.
#include "procedures/path.h"

namespace proctest {
namespace {}  // namespace
}  // namespace proctest
