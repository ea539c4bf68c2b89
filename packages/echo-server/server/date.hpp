#pragma once
// The Date header's value, cached per second.
#include <string_view>

namespace http {

// The current time as an IMF-fixdate ("Tue, 15 Dec 2026 10:00:00 GMT"),
// formatted at most once per second per thread.
std::string_view httpDate();

}  // namespace http
