#include "core/local_time.h"

#include <cstring>

void localTimeText(std::time_t t, char (&text)[20]) {
  std::tm tm{};
  localtime_r(&t, &tm);
  std::memcpy(text, "0000-00-00 00:00:00", sizeof text);
  auto put = [&](size_t at, int value, size_t width) {
    for (size_t i = width; i-- > 0; value /= 10) text[at + i] = static_cast<char>('0' + value % 10);
  };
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
