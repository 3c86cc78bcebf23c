// The two line layouts (plain text and JSON) and the text helpers they share.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "daemon/logging/logging.hpp"

namespace brenvo::logging {

struct Record {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

// UTC, microseconds: "2026-03-01T08:05:09.000042Z".
std::string format_timestamp(std::chrono::system_clock::time_point time);

// "{time} {LEVEL right-aligned in 5} {target}: {message}" then " key=value" per field, text values
// quoted and escaped so that a field never breaks the line; ends with "\n". With colour the time
// and target are dimmed and the level is coloured by severity.
std::string format_plain(const Record& record, bool colour);

// {"timestamp":…,"level":…,"target":…,"message":…,"fields":{…}} and "\n". Non-finite floats are
// written as the strings "nan", "inf", "-inf".
std::string format_json(const Record& record);

// Appends the text as a JSON string: quotes, backslash and control characters escaped, valid
// UTF-8 copied as is, each byte of an invalid sequence replaced by U+FFFD.
void append_json_string(std::string& out, std::string_view text);

bool is_valid_utf8(std::string_view text);

}  // namespace brenvo::logging
