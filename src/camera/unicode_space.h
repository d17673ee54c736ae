// Trimming of Unicode white space from UTF-8 text.
//
// White space is every character with Unicode's White_Space property: U+0009-000D,
// U+0020, U+0085, U+00A0, U+1680, U+2000-200A, U+2028, U+2029, U+202F, U+205F and
// U+3000. Bytes that are not valid UTF-8 are never white space, so trimming stops at
// them (a character cut in half at either end stays). Pure functions, thread-safe.
#pragma once

#include <string_view>

// `text` without the white space at its beginning and its end; a view into `text`.
[[nodiscard]] std::string_view trimUnicodeSpace(std::string_view text);
