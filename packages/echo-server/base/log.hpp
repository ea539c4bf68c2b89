#pragma once
// The process logger: whole lines on standard error, each prefixed with the
// local date and time ("2026/12/15 10:00:00 ").
#include <string>
#include <string_view>

namespace base {

// The line for `message`: the prefix, the message and a line feed.
std::string logText(std::string_view message);

// Writes the line for `message` to standard error, whole.
void logLine(std::string_view message);
[[noreturn]] void logFatal(std::string_view message);

}  // namespace base
