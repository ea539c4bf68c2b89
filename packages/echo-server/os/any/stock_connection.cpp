// Accepting connections with the I/O library's own calls (an accept, then
// the connection's options one by one), and the first read of each. Serves
// every system and Asio but Linux's epoll reactor.
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "os/os.hpp"

namespace os {
namespace {

// Nothing is passed on from the listener here: not every system copies
// its options to accepted sockets.
void prepareAccepted(asio::ip::tcp::socket& socket) {
  std::error_code ignored;
  socket.non_blocking(true, ignored);
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
}

}  // namespace

void passOnConnectionOptions(asio::ip::tcp::acceptor&) {}

asio::ip::tcp::endpoint acceptQueued(asio::ip::tcp::acceptor& acceptor, asio::ip::tcp::socket& socket,
                                     std::error_code& ec) {
  asio::ip::tcp::endpoint peer;
  acceptor.accept(socket, peer, ec);
  if (!ec) prepareAccepted(socket);
  return peer;
}

asio::awaitable<asio::ip::tcp::endpoint> acceptNext(asio::ip::tcp::acceptor& acceptor,
                                                    asio::ip::tcp::socket& socket, std::error_code& ec) {
  asio::ip::tcp::endpoint peer;
  co_await acceptor.async_accept(socket, peer, asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) prepareAccepted(socket);
  co_return peer;
}

// Named for the call Asio makes to wait for a connection: AcceptEx where it
// runs on a completion port (Windows), accept elsewhere.
const char* acceptCallName() {
#ifdef ASIO_HAS_IOCP
  return "AcceptEx";
#else
  return "accept";
#endif
}

// A read that finds nothing makes the next one wait first.
size_t readNow(asio::ip::tcp::socket& socket, ReadSink& sink, ReadState& state, std::error_code& ec) {
  const std::span<char> room = sink.space();
  const size_t n = socket.read_some(asio::buffer(room.data(), room.size()), ec);
  sink.settle(ec ? 0 : n);
  state.drained = ec == asio::error::would_block || ec == asio::error::try_again;
  return ec ? 0 : n;
}

}  // namespace os
