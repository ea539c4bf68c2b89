#pragma once
// The echo handler: answers a request with one line of JSON describing it.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <span>
#include <string_view>

#include "http/request.hpp"
#include "http/response_writer.hpp"

namespace echo {

// Request bodies beyond this size are refused (413) rather than held.
constexpr size_t kMaxBodyBytes = 32u << 20;

struct EchoResponse {
  struct Entry {
    std::string_view name;
    std::string_view value;
  };
  int64_t Timestamp = 0;
  std::string_view Method;
  std::string_view URL;
  std::string_view Path;
  // Map members, sorted by name in byte order. Entries sharing a name make
  // one member whose value is theirs joined with ", ", in order.
  std::span<const Entry> Headers;
  std::span<const Entry> Query;
  std::string_view Body;  // left out of the document when empty
  std::string_view ClientIP;
};

asio::awaitable<void> handleEcho(http::ResponseWriter& w, http::Request& r);

}  // namespace echo
