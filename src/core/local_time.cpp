/*
 * Converts between time points and fixed-width local time text. Writing fills a template in place,
 * digit by digit. Reading takes two steps: parseLocalDateTime checks the text and its calendar
 * fields, then localTimePoint applies the time zone. The second step checks no ranges itself, so
 * its fields should come from the first.
 */
#include "core/local_time.h"

#include <cstring>

void localTimeText(std::time_t t, char (&text)[20]) {
  std::tm tm{};
  localtime_r(&t, &tm);
  std::memcpy(text, "0000-00-00 00:00:00", sizeof text);
  auto put = [&](size_t at, int value, size_t width) {
    // Digits go in from the right, so short values keep leading zeros: 7 in width 2 gives "07".
    for (size_t i = width; i-- > 0; value /= 10) text[at + i] = static_cast<char>('0' + value % 10);
  };
  // tm_year counts from 1900, and the remainder keeps the year within its four places.
  put(0, (tm.tm_year + 1900) % 10000, 4);
  put(5, tm.tm_mon + 1, 2);
  put(8, tm.tm_mday, 2);
  put(11, tm.tm_hour, 2);
  put(14, tm.tm_min, 2);
  put(17, tm.tm_sec, 2);
}

std::string localTimeText(Clock::WallTime when) {
  char text[20];
  localTimeText(std::chrono::system_clock::to_time_t(when), text);
  return std::string(text, sizeof text - 1);
}

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The number written by the digits of `text` at [at, at + width); -1 when one is not a digit.
int digitsAt(std::string_view text, size_t at, size_t width) {
  int value = 0;
  for (size_t i = at; i < at + width; ++i) {
    // No sign is accepted, so -1 cannot be a real value, and the callers' range checks reject it.
    if (!isDigit(text[i])) return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

int daysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

std::optional<LocalDateTime> parseLocalDateTime(std::string_view text, unsigned forms) {
  LocalDateTime t;
  // Where the date's fields start, and whether separators stand between them.
  size_t monthAt = 0, dayAt = 0;
  // The length selects the form, which also keeps the fixed offsets below inside the text.
  if ((forms & kCompactDate) != 0 && text.size() == 8) {
    monthAt = 4;
    dayAt = 6;
  } else if (((forms & kDashedDate) != 0 && text.size() == 10) || ((forms & kDateAndTime) != 0 && text.size() == 19)) {
    if (text[4] != '-' || text[7] != '-') return std::nullopt;
    monthAt = 5;
    dayAt = 8;
    if (text.size() == 19) {
      if (text[10] != ' ' || text[13] != ':' || text[16] != ':') return std::nullopt;
      t.hour = digitsAt(text, 11, 2);
      t.minute = digitsAt(text, 14, 2);
      t.second = digitsAt(text, 17, 2);
      if (t.hour < 0 || t.hour > 23 || t.minute < 0 || t.minute > 59 || t.second < 0 || t.second > 59) {
        return std::nullopt;
      }
    }
  } else {
    return std::nullopt;
  }
  t.year = digitsAt(text, 0, 4);
  t.month = digitsAt(text, monthAt, 2);
  t.day = digitsAt(text, dayAt, 2);
  // The month is checked before daysInMonth uses it as an index. "2023-02-29" fails here because
  // 29 exceeds 28.
  if (t.year < 0 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > daysInMonth(t.year, t.month)) {
    return std::nullopt;
  }
  return t;
}

std::optional<Clock::WallTime> localTimePoint(const LocalDateTime& t) {
  std::tm tm{};
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  // A negative value lets mktime work out whether summer time applies; 0 would claim standard time
  // for summer dates too.
  tm.tm_isdst = -1;
  // mktime sets the weekday only when it succeeds; -1 may also be a real time.
  tm.tm_wday = -1;
  const std::time_t seconds = std::mktime(&tm);
  if (tm.tm_wday == -1) return std::nullopt;
  return std::chrono::system_clock::from_time_t(seconds);
}
