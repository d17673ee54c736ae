// Starting a thread as a value: a failure to create one (the process is out of threads
// or memory) becomes an error instead of an exception that ends the process.
//
// A component that starts a thread takes a ThreadStarter, by default the real one, so a
// test can hand it one that fails. Thread-safe: starters hold no state of their own.
#pragma once

#include <functional>
#include <string_view>
#include <thread>

#include "core/error.h"

// Runs `body` on a new thread and returns it; throws std::system_error when no thread
// can be created, as std::thread does.
using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

// The real starter: std::thread's constructor.
[[nodiscard]] const ThreadStarter& realThreadStarter();

// `starter` (the real one when empty) running `body`. Error: "<what>: <cause>" (LocalIO),
// e.g. "start the daily rotation thread: Resource temporarily unavailable".
[[nodiscard]] Result<std::thread> startThread(const ThreadStarter& starter, std::function<void()> body,
                                              std::string_view what);
