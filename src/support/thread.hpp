// Named threads. Linux keeps 15 bytes of a thread's name; the full name is
// kept for logs.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "support/result.hpp"

namespace tw {

// Starts a detached thread running `body`. `stack_bytes` 0 keeps the
// system's default stack size. Fails with the system's error text.
Result<void> spawn_thread(std::string name, std::function<void()> body,
                          std::size_t stack_bytes = 0);

// The full name given to spawn_thread, or "" on other threads.
const std::string& current_thread_name();

}  // namespace tw
