// The OS services every POSIX system provides alike, Linux and the others.
#include <pthread.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "os/os.hpp"

#if __has_include(<execinfo.h>)
#include <execinfo.h>
#define ECHO_HAS_BACKTRACE 1
#endif

namespace os {

namespace {

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// strerror_r comes in two forms. The GNU one (glibc, where C++ compilers
// define _GNU_SOURCE) returns the text, often a static string rather than
// the buffer; the POSIX one (macOS, the BSDs, musl) returns a status and
// writes the text into the buffer, an unknown number's "Unknown error" too.
// An overload for each return type takes the text from whichever it is.
[[maybe_unused]] const char* strerrorResult(const char* text, const char*) { return text; }
[[maybe_unused]] const char* strerrorResult(int, const char* buffer) { return buffer; }

// strerror's text; strerror itself may keep it in a buffer all threads share.
std::string errnoText(int code) {
  char buffer[256] = "";
  const char* text = strerrorResult(::strerror_r(code, buffer, sizeof buffer), buffer);
  if (text && *text) return text;
  // A system that writes nothing for a number it does not know.
  return "Unknown error " + std::to_string(code);
}

}  // namespace

void setUpStandardStreams() {}

// The default action of SIGINT and its kind ends the process at once.
void endAtOnceOnInterrupt() {}

void writeStandardOutput(std::string_view bytes) { writeAll(STDOUT_FILENO, bytes); }

void writeStandardError(std::string_view bytes) { writeAll(STDERR_FILENO, bytes); }

int64_t unixMillis() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Linux and the BSDs count a thread's own usage; macOS only its CPU time.
ThreadUsage threadUsage() {
  ThreadUsage u;
#ifdef RUSAGE_THREAD
  rusage r{};
  if (getrusage(RUSAGE_THREAD, &r) == 0) {
    auto nanos = [](const timeval& t) {
      return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_usec) * 1000u;
    };
    u.cpuNanos = nanos(r.ru_utime) + nanos(r.ru_stime);
    u.waits = static_cast<uint64_t>(r.ru_nvcsw);
    u.waitsKnown = true;
    return u;
  }
#endif
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  u.cpuNanos = static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
  return u;
}

std::tm utcCalendar(std::time_t t) {
  std::tm out{};
  gmtime_r(&t, &out);
  return out;
}

std::tm localCalendar(std::time_t t) {
  std::tm out{};
  localtime_r(&t, &out);
  return out;
}

void unmapPages(void* p, size_t n) { ::munmap(p, n); }

// $TMPDIR as Unix tools honour it, else /var/tmp (large files; /tmp is
// often memory-backed).
std::string defaultSpillDirectory() {
  const char* env = std::getenv("TMPDIR");
  return env && *env ? env : "/var/tmp";
}

void startNetwork() {}

bool isTemporaryAcceptError(const std::error_code& ec) {
  switch (ec.value()) {
    case ECONNABORTED:
    case ECONNRESET:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPROTO:
    case EINTR:
    case EAGAIN:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

// strerror's text with its first letter in lower case ("address already in
// use"), as it reads inside a longer message.
std::string osText(const std::error_code& ec) {
  std::string s = ec.category() == std::system_category() ? errnoText(ec.value()) : ec.message();
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) s[0] += 32;
  return s;
}

// Positioned, so the reads and writes of different bodies in one spill file
// never move a shared offset; a signal that interrupts one is retried.
bool writeFileAt(File f, const char* p, size_t n, uint64_t offset) {
  while (n > 0) {
    ssize_t w = ::pwrite(static_cast<int>(f), p, n, static_cast<off_t>(offset));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
    offset += static_cast<uint64_t>(w);
  }
  return true;
}

size_t readFileAt(File f, char* p, size_t n, uint64_t offset) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(static_cast<int>(f), p + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += static_cast<size_t>(r);
  }
  return done;
}

void closeFile(File f) { ::close(static_cast<int>(f)); }

bool startThread(size_t stackBytes, void (*body)(void*), void* arg, Thread& thread) {
  static_assert(sizeof(pthread_t) <= sizeof(Thread));
  struct Start {
    void (*body)(void*);
    void* arg;
    static void* run(void* p) {
      const Start start = *static_cast<Start*>(p);
      delete static_cast<Start*>(p);
      start.body(start.arg);
      return nullptr;
    }
  };
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  // A size the system refuses (below its minimum) leaves its default.
  pthread_attr_setstacksize(&attr, stackBytes);
  auto* start = new (std::nothrow) Start{body, arg};
  pthread_t id{};
  const bool ok = start && pthread_create(&id, &attr, &Start::run, start) == 0;
  pthread_attr_destroy(&attr);
  if (!ok) {
    delete start;
    return false;
  }
  thread = 0;
  std::memcpy(&thread, &id, sizeof id);
  return true;
}

void joinThread(Thread thread) {
  pthread_t id{};
  std::memcpy(&id, &thread, sizeof id);
  pthread_join(id, nullptr);
}

std::string backtraceText(size_t maxBytes) {
  std::string text;
#ifdef ECHO_HAS_BACKTRACE
  void* frames[64];
  int n = backtrace(frames, 64);
  if (char** symbols = backtrace_symbols(frames, n)) {
    for (int i = 0; i < n && text.size() < maxBytes; ++i) {
      text += symbols[i];
      text += '\n';
    }
    std::free(symbols);
  }
#endif
  if (text.size() > maxBytes) text.resize(maxBytes);
  return text;
}

}  // namespace os
