#pragma once
// The process logger: whole lines on standard error, each prefixed with the
// local date and time ("2026/12/15 10:00:00 ").
#include <functional>
#include <string>
#include <string_view>

namespace base {

void logLine(std::string_view message);
[[noreturn]] void logFatal(std::string_view message);

// Where lines go; standard error unless replaced (tests capture them).
void setLogSink(std::function<void(std::string_view line)> sink);

}  // namespace base
