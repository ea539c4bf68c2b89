#pragma once
// Per-thread state: the event loop and the sockets it serves, swept for
// passed deadlines by one timer instead of a timer per connection. The sweep
// also gives idle memory back: body mappings, and what the thread's caches
// (base/thread_cache.hpp) hold above their idle bounds. Connections take
// their read buffers from, and give them back to, one of those caches.
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace base {
class MappingPool;
}

namespace http {

class SocketIo;

class Worker {
 public:
  static constexpr size_t kBufferSize = 4096;

  Worker(std::chrono::milliseconds sweepInterval, base::MappingPool& mappings);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  asio::io_context& context() { return *loop_; }

  // Sockets register for the sweep while they live.
  void add(SocketIo* s);
  void remove(SocketIo* s);
  void startSweeping();

  // From, and back to, the calling thread's cache of read buffers.
  std::unique_ptr<char[]> takeBuffer();
  void giveBuffer(std::unique_ptr<char[]> b);

 private:
  void sweep();

  std::vector<SocketIo*> sockets_;
  std::chrono::milliseconds sweepInterval_;
  base::MappingPool& mappings_;
  std::chrono::steady_clock::time_point lastCacheTrim_{};
  // Each socket is only ever used from its worker's thread, so the reactor
  // needs no locking for I/O; posting from other threads stays safe. Held
  // apart so the destructor can end the loop before anything else here.
  std::optional<asio::io_context> loop_;
  std::optional<asio::steady_timer> timer_;
};

}  // namespace http
