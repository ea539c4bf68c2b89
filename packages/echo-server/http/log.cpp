// Log lines written whole to standard error, under the local-time prefix.
#include "http/log.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace http {
namespace {

std::mutex sinkMutex;
std::function<void(std::string_view)> sink;

void writeStderr(std::string_view line) {
  // One write per line, so lines from different threads never interleave.
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n <= 0) return;
    line.remove_prefix(static_cast<size_t>(n));
  }
}

std::string logPrefix() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buf, n);
}

}  // namespace

void logLine(std::string_view message) {
  std::string line = logPrefix();
  line += message;
  line += '\n';
  std::lock_guard lock(sinkMutex);
  if (sink)
    sink(line);
  else
    writeStderr(line);
}

void logFatal(std::string_view message) {
  logLine(message);
  std::_Exit(1);
}

void setLogSink(std::function<void(std::string_view)> s) {
  std::lock_guard lock(sinkMutex);
  sink = std::move(s);
}

}  // namespace http
