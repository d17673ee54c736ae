// The byte escapes of the simulators' command lines: TEXT arguments may hold \r \n \t
// \\ and \xHH, and bytes are printed back the same way. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace linesim {

// `text` with its escapes decoded; a backslash before anything else stays as it is.
[[nodiscard]] std::string unescape(std::string_view text);

// `bytes` as printable text: CR, LF and backslash escaped, other control and non-ASCII
// bytes as \xHH.
[[nodiscard]] std::string escape(std::string_view bytes);

}  // namespace linesim
