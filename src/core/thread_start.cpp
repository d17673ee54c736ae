/*
 * Creates a thread through a replaceable starter and turns a failure to do so into a LocalIO error
 * value.
 */
#include "core/thread_start.h"

#include <cerrno>
#include <exception>
#include <new>
#include <string>
#include <system_error>
#include <utility>

const ThreadStarter& realThreadStarter() {
  static const ThreadStarter starter = [](std::function<void()> body) { return std::thread(std::move(body)); };
  return starter;
}

Result<std::thread> startThread(const ThreadStarter& starter, std::function<void()> body, std::string_view what) {
  try {
    return (starter ? starter : realThreadStarter())(std::move(body));
  } catch (const std::system_error& e) {
    return failf(ErrorKind::LocalIO, "{}: {}", what, errnoText(e.code().value()));
  } catch (const std::bad_alloc&) {
    // A bad_alloc carries no error code, so ENOMEM supplies the cause in the same wording as a
    // system error.
    return failf(ErrorKind::LocalIO, "{}: {}", what, errnoText(ENOMEM));
  }
}
