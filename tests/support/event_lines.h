// Reading event record files back in tests: every line must parse.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "events/event_record.h"

// The records of `file` in order (none when it does not exist); a line that does not parse
// fails the test.
inline std::vector<EventRecord> readEventFile(const std::filesystem::path& file) {
  std::vector<EventRecord> records;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    auto record = parseEventLine(line);
    EXPECT_TRUE(record) << file << ": " << line << ": " << record.error().message;
    if (record) records.push_back(std::move(*record));
  }
  return records;
}

// The records of every day file (*.jsonl) in `directory`, file by file in name order.
inline std::vector<EventRecord> readEventDirectory(const std::filesystem::path& directory) {
  std::vector<std::filesystem::path> files;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(directory, ignored)) {
    if (entry.path().extension() == ".jsonl") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<EventRecord> records;
  for (const auto& file : files) {
    for (auto& record : readEventFile(file)) records.push_back(std::move(record));
  }
  return records;
}
