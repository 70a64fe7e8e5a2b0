// Service stability and the retainer test in lock step.
#include "procedures/path.h"

namespace proctest {
namespace {}  // namespace
}  // namespace proctest
