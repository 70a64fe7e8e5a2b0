#include "oplog/oplog.h"
