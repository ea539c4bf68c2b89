// Reading connections where the system reports readiness (kqueue, or epoll
// with an Asio other than the one unix/epoll_connection.cpp was written for):
// a readiness wait, then a plain non-blocking read, so no buffer is taken
// before bytes are there.
#include "os/os.hpp"

namespace os {

asio::awaitable<size_t> readArriving(asio::ip::tcp::socket& socket, ReadSink& sink, ReadState& state,
                                     std::error_code& ec) {
  for (;;) {
    if (state.drained) {
      co_await waitReadable(socket, ec);
      if (ec) co_return 0;
    }
    const std::span<char> room = sink.space();
    const size_t n = socket.read_some(asio::buffer(room.data(), room.size()), ec);
    sink.settle(ec ? 0 : n);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      state.drained = true;
      continue;
    }
    state.drained = !ec && n < room.size();
    co_return ec ? 0 : n;
  }
}

}  // namespace os
