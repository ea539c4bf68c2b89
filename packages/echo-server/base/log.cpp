// Log lines under the local-time prefix, written whole to standard error;
// a fatal one ends the process.
#include "base/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "os/os.hpp"

namespace base {
namespace {

std::mutex stderrMutex;

std::string logPrefix() {
  std::time_t now = std::time(nullptr);
  const std::tm local = os::localCalendar(now);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buf, n);
}

}  // namespace

std::string logText(std::string_view message) {
  std::string line = logPrefix();
  line += message;
  line += '\n';
  return line;
}

void logLine(std::string_view message) {
  const std::string line = logText(message);
  std::lock_guard lock(stderrMutex);
  os::writeStandardError(line);  // whole, under the lock: lines never interleave
}

void logFatal(std::string_view message) {
  logLine(message);
  std::_Exit(1);
}

}  // namespace base
