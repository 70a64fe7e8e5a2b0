// Application sensitivity, leakage, quick service, release sensitivity and AAV in lock step.
#include "procedures/path.h"

namespace proctest {
namespace {}  // namespace
}  // namespace proctest
