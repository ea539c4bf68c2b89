// Formats the Date value once per second and hands out the cached text.
#include "http/date.hpp"

#include <cstdio>
#include <ctime>

namespace http {

// The view points into this thread's buffer, which a later call here overwrites once the second
// changes, so copy it to keep it longer.
std::string_view httpDate() {
  thread_local std::time_t cachedSecond = -1;
  thread_local char text[32];
  thread_local size_t length = 0;
  timespec ts;
  // The coarse clock is cheaper to read, and its tick-sized error hardly matters for whole
  // seconds.
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  if (ts.tv_sec != cachedSecond) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm t{};
    gmtime_r(&ts.tv_sec, &t);
    // A four-digit year gives 29 characters, which fit in text with the terminating null.
    length = static_cast<size_t>(std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                                               kDays[t.tm_wday], t.tm_mday, kMonths[t.tm_mon],
                                               t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec));
    cachedSecond = ts.tv_sec;
  }
  return {text, length};
}

}  // namespace http
