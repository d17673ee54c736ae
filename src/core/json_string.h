// The one JSON string encoder of the service.
//
// Log lines, the WMS request body, the undelivered-reports journal and the shot API's
// answer all use the same escaping: \" \\ \n \r \t \b \f, other control characters as
// \u00xx (lower-case hex), < > & as \u003c \u003e \u0026, U+2028/U+2029 as \u2028/\u2029,
// and every byte that is not part of a valid UTF-8 sequence as \ufffd. All other text is
// copied as UTF-8. Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>

// Appends `text` as a quoted JSON string to `out`.
void appendJsonString(std::string& out, std::string_view text);

// `text` as a quoted JSON string.
[[nodiscard]] std::string jsonString(std::string_view text);
