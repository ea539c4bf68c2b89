#pragma once
// The echo handler: answers a request with one line of JSON describing it.
#include <cstddef>

#include "base/task.hpp"
#include "server/request.hpp"
#include "server/response_writer.hpp"

namespace echo {

// Request bodies beyond this size are refused (413) rather than held.
constexpr size_t kMaxBodyBytes = 32u << 20;

base::Task<void> handleEcho(http::ResponseWriter& w, http::Request& r);

}  // namespace echo
