// The controller program with the procedure families bound, for the end-to-end test until the
// supervisor binds them itself (binding twice is harmless: bound rows are skipped).
#include "procedures/procedures.h"
#include "supervisor/supervisor.h"

int main(int argc, char** argv) {
  PROC_Init();
  return SUP_Run(argc, argv);
}
