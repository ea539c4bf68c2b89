#pragma once
// Per-thread state: the event loop, the sockets it serves (swept for passed
// deadlines by one timer instead of a timer per connection, which also gives
// idle body memory back) and a pool of read buffers, which idle connections
// give back.
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <vector>

namespace http {

class MappingPool;
class SocketIo;

class Worker {
 public:
  static constexpr size_t kBufferSize = 4096;

  Worker(std::chrono::milliseconds sweepInterval, MappingPool& mappings)
      : sweepInterval_(sweepInterval), mappings_(mappings), timer_(ctx_) {}

  asio::io_context& context() { return ctx_; }

  // Sockets register for the sweep while they live.
  void add(SocketIo* s);
  void remove(SocketIo* s);
  void startSweeping();

  std::unique_ptr<char[]> takeBuffer();
  void giveBuffer(std::unique_ptr<char[]> b);

 private:
  void sweep();

  std::vector<SocketIo*> sockets_;
  std::vector<std::unique_ptr<char[]>> buffers_;
  std::chrono::milliseconds sweepInterval_;
  MappingPool& mappings_;
  // Declared after the containers: destroying the loop destroys suspended
  // connections, which still unregister themselves and return buffers.
  // Each socket is only ever used from its worker's thread, so the reactor
  // needs no locking for I/O; posting from other threads stays safe.
  asio::io_context ctx_{ASIO_CONCURRENCY_HINT_UNSAFE_IO};
  asio::steady_timer timer_;
};

}  // namespace http
