// Error values shared by every module.
//
// An operation that can fail returns Result<T> (std::expected<T, Error>); one that
// returns nothing on success returns Status. An Error carries the message text that
// ends up in the log and a kind that says what failed, for callers that act on it.
// Messages are built as "fixed text: cause", so a caller wraps a callee's error with
// wrapError(), which keeps the cause's kind. No exceptions cross a module boundary:
// library exceptions are caught at the edge and turned into an Error there.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

// What failed. The kind is set where an error is made and never changes its text.
enum class ErrorKind {
  Other,
  LinkBroken,  // the connection broke or could not be made: EOF, reset, refused, closed
  TimedOut,    // a deadline passed before the peer answered
  Refused,     // the device or peer answered no: an exception, an error code, a non-200
  Malformed,   // the reply is garbage: a length, id, count or syntax check failed
  Config,      // a setting the station cannot use
  LocalIO,     // a local file or system call failed
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::Other;

  [[nodiscard]] bool is(ErrorKind k) const { return kind == k; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// The error branch of a Result, with the given message (kind Other).
[[nodiscard]] inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

// The error branch of a Result, with the given kind and message.
[[nodiscard]] inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected<Error>(Error{std::move(message), kind});
}

// The error branch of a Result, with a message formatted by fmt (kind Other).
template <class... Args>
[[nodiscard]] std::unexpected<Error> failf(fmt::format_string<Args...> format, Args&&... args) {
  return fail(fmt::format(format, std::forward<Args>(args)...));
}

// The error branch of a Result, with the given kind and a message formatted by fmt.
template <class... Args>
[[nodiscard]] std::unexpected<Error> failf(ErrorKind kind, fmt::format_string<Args...> format, Args&&... args) {
  return fail(kind, fmt::format(format, std::forward<Args>(args)...));
}

// "prefix: cause", of the cause's kind.
[[nodiscard]] inline Error wrapError(std::string_view prefix, const Error& cause) {
  std::string text;
  text.reserve(prefix.size() + 2 + cause.message.size());
  text.append(prefix).append(": ").append(cause.message);
  return Error{std::move(text), cause.kind};
}

// The system's text for an errno value, e.g. "Connection refused".
[[nodiscard]] std::string errnoText(int err);

// An Error formats as its message, so "{}" with an Error prints the cause.
template <>
struct fmt::formatter<Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};
