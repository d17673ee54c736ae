#include "wms/wms_message.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>

#include <nlohmann/json.hpp>

#include "core/ascii.h"
#include "core/json_reading.h"
#include "core/json_string.h"
#include "core/utf8.h"

std::string encodeWMSRequest(std::string_view barcode, std::string_view locCode, std::string_view pictureUrl) {
  std::string body;
  body.reserve(64 + barcode.size() + locCode.size() + pictureUrl.size());
  body.append(R"({"containerCode":)");
  appendJsonString(body, barcode);
  body.append(R"(,"locationCode":)");
  appendJsonString(body, locCode);
  body.append(R"(,"pictureUrl":)");
  appendJsonString(body, pictureUrl);
  body.push_back('}');
  return body;
}

namespace {

// The code unit of the escape "\uXXXX" at `s[i]`, or -1 when there is none.
int escapedUnitAt(std::string_view s, size_t i) { return i < s.size() ? escapedUnit(s.substr(i)) : -1; }

// The JSON reader refuses two things that are valid JSON: an escaped surrogate without
// its partner ("\ud800") and a number too large for a double (1e400). This copy writes
// the first as "\ufffd" and the second as 0 padded with spaces, leaving every other byte
// and every column as it was, so such members are skipped like any other (a `success`
// number stays a number).
std::string withReadableValues(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  bool inString = false;
  size_t i = 0;
  while (i < body.size()) {
    const char c = body[i];
    if (inString) {
      if (c == '"') {
        inString = false;
      } else if (c == '\\') {
        const int unit = escapedUnitAt(body, i);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          const int next = escapedUnitAt(body, i + 6);
          if (next >= 0xDC00 && next <= 0xDFFF) {
            out.append(body.substr(i, 12));
            i += 12;
          } else {
            out.append("\\ufffd");
            i += 6;
          }
          continue;
        }
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
          out.append("\\ufffd");
          i += 6;
          continue;
        }
        out.append(body.substr(i, std::min<size_t>(2, body.size() - i)));
        i += 2;
        continue;
      }
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      size_t end = i;
      while (end < body.size() && std::string_view("0123456789+-.eE").find(body[end]) != std::string_view::npos) ++end;
      const std::string_view token = body.substr(i, end - i);
      if (isJsonNumber(token) && std::isinf(std::strtod(std::string(token).c_str(), nullptr))) {
        out.push_back('0');
        out.append(token.size() - 1, ' ');  // keeps the columns of later errors
      } else {
        out.append(token);
      }
      i = end;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

// Walks the events of the JSON reader and keeps only the top-level success members.
class AnswerReader {
 public:
  using json = nlohmann::json;

  bool null() { return scalar(Kind::Null, false); }
  bool boolean(bool value) { return scalar(Kind::Boolean, value); }
  bool number_integer(json::number_integer_t) { return scalar(Kind::Number, false); }
  bool number_unsigned(json::number_unsigned_t) { return scalar(Kind::Number, false); }
  bool number_float(json::number_float_t, const std::string&) { return scalar(Kind::Number, false); }
  bool string(std::string&) { return scalar(Kind::String, false); }
  bool binary(json::binary_t&) { return scalar(Kind::String, false); }
  bool start_object(std::size_t) {
    if (!checkContainer(Kind::Object)) return false;
    ++depth_;
    return true;
  }
  bool key(std::string& name) {
    if (depth_ == 1) {
      pendingSuccess_ = equalsIgnoringCase(name, "success");
      pendingName_ = name;
    }
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    if (!checkContainer(Kind::Array)) return false;
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = std::string(jsonErrorCause(ex.what()));
    return false;
  }

  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] bool success() const { return success_; }

 private:
  enum class Kind { Null, Boolean, Number, String, Object, Array };

  static std::string_view kindText(Kind kind) {
    switch (kind) {
      case Kind::Null: return "null";
      case Kind::Boolean: return "boolean";
      case Kind::Number: return "number";
      case Kind::String: return "string";
      case Kind::Object: return "object";
      case Kind::Array: return "array";
    }
    return "value";
  }

  bool scalar(Kind kind, bool value) {
    if (depth_ == 0) {
      if (kind == Kind::Null) return true;
      error_ = fmt::format("cannot read a JSON {} as the answer, want an object or null", kindText(kind));
      return false;
    }
    if (depth_ == 1 && pendingSuccess_) {
      pendingSuccess_ = false;
      if (kind == Kind::Boolean || kind == Kind::Null) {
        success_ = value;
        return true;
      }
      return wrongSuccessType(kind);
    }
    return true;
  }

  bool checkContainer(Kind kind) {
    if (depth_ == 0 && kind != Kind::Object) {
      error_ = fmt::format("cannot read a JSON {} as the answer, want an object or null", kindText(kind));
      return false;
    }
    if (depth_ == 1 && pendingSuccess_) {
      pendingSuccess_ = false;
      return wrongSuccessType(kind);
    }
    return true;
  }

  bool wrongSuccessType(Kind kind) {
    error_ =
        fmt::format("cannot read a JSON {} into member \"{}\", want true, false or null", kindText(kind), pendingName_);
    return false;
  }

  int depth_ = 0;
  bool pendingSuccess_ = false;
  std::string pendingName_;
  bool success_ = false;
  std::string error_;
};

}  // namespace

Result<bool> parseWMSAnswer(std::string_view body) {
  // The reader would skip a byte-order mark; an answer must not start with one.
  if (body.starts_with("\xEF\xBB\xBF")) {
    return fail(ErrorKind::Malformed, "invalid byte-order mark at the start of the answer, want a JSON value");
  }
  AnswerReader reader;
  bool ok = false;
  try {
    // The JSON reader insists on valid UTF-8, while a WMS may well answer with a message
    // in another encoding. Replacing each stray byte by U+FFFD keeps the syntax unchanged
    // (a stray byte outside a string stays an error) and lets such answers be read.
    const bool valid = isValidUtf8(body);
    std::string repaired;
    if (!valid) repaired = withValidUtf8(body);
    const std::string_view text = valid ? body : std::string_view(repaired);
    ok = nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, /*strict=*/true);
    if (!ok) {
      // Read again only when the refusal may have come from a value the reader cannot hold.
      std::string readable = withReadableValues(text);
      if (readable != text) {
        reader = AnswerReader{};
        ok = nlohmann::json::sax_parse(readable, &reader, nlohmann::json::input_format_t::json, /*strict=*/true);
      }
    }
  } catch (const std::exception& ex) {
    return fail(ex.what());  // allocation failures only: the reader reports through parse_error
  }
  if (!ok) return fail(ErrorKind::Malformed, reader.error().empty() ? std::string("invalid JSON") : reader.error());
  return reader.success();
}

std::string maskUrlPassword(std::string_view url) {
  const size_t schemeEnd = url.find("://");
  if (schemeEnd == url.npos) return std::string(url);
  const size_t authorityStart = schemeEnd + 3;
  size_t authorityEnd = url.find_first_of("/?#", authorityStart);
  if (authorityEnd == url.npos) authorityEnd = url.size();
  const std::string_view authority = url.substr(authorityStart, authorityEnd - authorityStart);
  const size_t at = authority.rfind('@');
  if (at == authority.npos) return std::string(url);
  const size_t colon = authority.substr(0, at).find(':');
  if (colon == authority.npos) return std::string(url);
  std::string out(url.substr(0, authorityStart + colon + 1));
  out.append("xxxxx");
  out.append(url.substr(authorityStart + at));
  return out;
}
