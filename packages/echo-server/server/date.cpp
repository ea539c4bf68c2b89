// Formats the Date value once per second and hands out the cached text.
#include "server/date.hpp"

#include <cstdio>
#include <ctime>

#include "os/os.hpp"

namespace http {

std::string_view httpDate() {
  thread_local std::time_t cachedSecond = -1;
  thread_local char text[32];
  thread_local size_t length = 0;
  const std::time_t now = os::coarseUnixSeconds();
  if (now != cachedSecond) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::tm t = os::utcCalendar(now);
    length = static_cast<size_t>(std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                                               kDays[t.tm_wday], t.tm_mday, kMonths[t.tm_mon],
                                               t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec));
    cachedSecond = now;
  }
  return {text, length};
}

}  // namespace http
