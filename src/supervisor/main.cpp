#include "supervisor/supervisor.h"

int main(int argc, char** argv) { return SUP_Run(argc, argv); }
