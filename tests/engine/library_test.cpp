#include <gtest/gtest.h>
#include "engine/task_library.h"
TEST(EngineLibrary, Builds) { EXPECT_EQ(ENGINE_LibraryTasks().size(), 98u); }
