// Emergency tests and the disconnect procedure in lock step.
#include "procedures/path.h"

namespace proctest {
namespace {}  // namespace
}  // namespace proctest
