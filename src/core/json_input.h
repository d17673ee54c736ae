// Reading a settings file made of JSON: an object of plain values and of sections (objects
// of plain values), decoded straight into the variables a caller names. Knows nothing of
// which keys exist; the caller hands in the key lists (core/config builds them from its
// key table). Pure apart from the file it reads; thread-safe (no state).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/fs.h"

// Where a decoded value goes. Its kind is the JSON type the key accepts: a string, a
// whole number that fits in 64 bits, or true/false.
using JsonTarget = std::variant<std::string*, int64_t*, bool*>;

struct JsonSetting {
  std::string_view key;  // matched in any ASCII letter case
  JsonTarget target;
};

struct JsonSection {
  std::string_view key;
  std::vector<JsonSetting> settings;
};

// The keys a file may hold: plain values at the top level, and sections of plain values.
struct JsonKeys {
  std::vector<JsonSetting> root;
  std::vector<JsonSection> sections;
};

// Opens `path` for reading without waiting on it, so a FIFO with no writer or a device
// cannot hold anyone up; only a regular file is accepted. Errors (LocalIO):
// "open <path>: <cause>", "stat <path>: <cause>", "open <path>: not a regular file (a
// directory)" (or "(a named pipe)", "(a device)", "(a socket)").
[[nodiscard]] Result<UniqueFd> openRegularFile(const std::string& path);

// Decodes the first JSON value read from `fd` into the targets of `keys`. Keys match in
// any ASCII letter case and unknown keys are skipped at any depth; a later duplicate
// wins; null leaves a value as it is; integers must be whole numbers that fit in 64
// bits; nothing after the first value is read (the file is read only as far as the
// value goes, at most 16 MiB). Errors: "read <path>: <cause>" (LocalIO), or (Config) the
// setting and the mismatch, e.g. "s7.port: expected integer, got string", or the place
// of a syntax error.
[[nodiscard]] Status decodeJsonFile(UniqueFd fd, const std::string& path, const JsonKeys& keys);
