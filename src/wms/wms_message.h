// The bytes of a WMS report and the reading of the WMS answer: pure functions, no I/O.
//
// Used by WMSClient and the verdict on an exchange (wms_verdict.h); kept apart so the
// exact encoding and the answer rules can be tested as tables. Thread-safe (no state).
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

// The request body: {"containerCode":…,"locationCode":…,"pictureUrl":…}, compact, every
// member a JSON string (empty text gives ""), escaped by the service's one JSON encoder.
[[nodiscard]] std::string encodeWMSRequest(std::string_view barcode, std::string_view locCode,
                                           std::string_view pictureUrl);

// Reads the `success` flag of an answer body. The body must be exactly one JSON value
// (white space around it allowed; a byte-order mark or anything after it is an error),
// an object or null. Every top-level member named success in any letter case sets the
// flag, the last one counting; its value must be true, false or null (null reads as
// false). Other members are skipped whatever they hold. Bytes that are not valid UTF-8
// inside strings are tolerated. The error is the JSON reader's cause, without prefix.
[[nodiscard]] Result<bool> parseWMSAnswer(std::string_view body);

// `url` with the password of its user information replaced by "xxxxx", for log lines;
// unchanged when it carries no password.
[[nodiscard]] std::string maskUrlPassword(std::string_view url);
