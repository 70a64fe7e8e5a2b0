#include "procedures/rig.h"
