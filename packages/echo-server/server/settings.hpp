#pragma once
// What a server is configured with: its address, its handler, its deadlines
// and limits, and where its log lines go. Tests shorten the deadlines and
// capture the log; the program sets the real ones.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "server/handler.hpp"

namespace http {

struct ServerSettings {
  // "<IPv4 address>:<port>", the port in decimal or a service name.
  std::string address;
  Handler handler;
  // Time for the request line, headers and body of one request, counted
  // from the start of reading it.
  std::chrono::milliseconds readTimeout{10000};
  // Time for handling and writing the reply, counted from the end of the head.
  std::chrono::milliseconds writeTimeout{10000};
  // Wait for the next request on a kept-open connection; 0: readTimeout.
  std::chrono::milliseconds idleTimeout{0};
  // After half-closing, the silence that ends the wait for the peer's end
  // when it may still be sending.
  std::chrono::milliseconds lingerDelay{500};
  size_t maxHeaderBytes = 1 << 20;
  // Request bodies that handlers read whole are held in memory up to this
  // many bytes for all connections together, beyond it in temporary files;
  // less where the process's memory is limited (runtime_plan.hpp).
  static constexpr size_t kDefaultBodyMemoryBudget = 128 << 20;
  size_t bodyMemoryBudget = kDefaultBodyMemoryBudget;
  // Where those files go; empty: the platform's place for temporary files
  // ($TMPDIR, else /var/tmp; on Windows the user's temporary folder).
  std::string spillDirectory;
  // Workers; 0: one per CPU the process may use but one, at least one,
  // and fewer where its limits leave no room for them (runtime_plan.hpp).
  unsigned workers = 0;
  // Takes each log line whole, with its local-time prefix and line feed;
  // unset: standard error.
  std::function<void(std::string_view line)> logSink;
};

}  // namespace http
