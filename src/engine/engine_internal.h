// Seams for the engine's own tests.
#pragma once

#include <mutex>

namespace engine {

// The engine lock, so a test can hold it and watch a pass miss it.
std::timed_mutex& LockForTests();

}  // namespace engine
