// What happens to an exception that escapes the body of one of the service's threads.
//
// An exception leaving a thread's function ends the whole process, so every thread the
// service starts runs its body through catchThreadFault() and goes on after a pause
// instead: a std::bad_alloc or a library's throw in one pass costs that pass, not the
// line. The fault is reported as one line naming the thread and the exception's what();
// main() routes that line into the logger before any thread starts, until then (and in
// tools that never set it) it goes to standard error.
//
// Thread-safe. The report is the process's one logging hook below the logger, set once
// at start-up; setThreadFaultReport() is not meant to be called while threads run.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Pause of a maintenance thread (rotation, retention, idle timers, redelivery, sweeps)
// before its body runs again after a fault.
inline constexpr std::chrono::seconds kThreadFaultPause{30};

// Receives the thread's name and the exception's text.
using ThreadFaultReport = std::function<void(std::string_view thread, std::string_view what)>;

// Routes fault reports to `report`; an empty one restores standard error.
void setThreadFaultReport(ThreadFaultReport report);
// Reports one fault through the current route.
void reportThreadFault(std::string_view thread, std::string_view what);

// Runs `body`; the what() text of anything it threw ("unknown exception" when it was not
// a std::exception), or nothing when it returned normally.
[[nodiscard]] std::optional<std::string> catchThreadFault(const std::function<void()>& body);
