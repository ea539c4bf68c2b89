// Reading and writing connections on Windows, through the completion port
// (any/stock_connection.cpp accepts them); a socket stays with the port it
// was first bound to.
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "os/os.hpp"

namespace os {

bool connectionsCanMove() { return false; }

asio::ip::tcp::socket::native_handle_type moveOut(asio::ip::tcp::socket& socket, std::error_code& ec) {
  ec = asio::error::operation_not_supported;
  return socket.native_handle();
}

void moveIn(asio::ip::tcp::socket&, asio::ip::tcp::socket::native_handle_type, std::error_code& ec) {
  ec = asio::error::operation_not_supported;
}

// Asio waits for a stream socket's input with a zero-byte overlapped
// receive, which completes through the I/O completion port like every
// read and write.
asio::awaitable<void> waitReadable(asio::ip::tcp::socket& socket, std::error_code& ec) {
  return socket.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
}

// One overlapped receive straight into the sink's room, completed through
// the port: the system puts arriving bytes into it without a copy through
// the socket's own buffer, and a request costs one receive where a
// zero-byte receive (waitReadable) and a read after it cost two. The room
// is taken and held (a pooled slice on an idle connection, its page locked
// by the system) while the receive is pending; a cancel (the read deadline)
// aborts it. Every read waits on the port, so `state.drained` only tells the
// caller whether the room was filled.
asio::awaitable<size_t> readArriving(asio::ip::tcp::socket& socket, ReadSink& sink, ReadState& state,
                                     std::error_code& ec) {
  const std::span<char> room = sink.space();
  const size_t n = co_await socket.async_read_some(asio::buffer(room.data(), room.size()),
                                                   asio::redirect_error(asio::use_awaitable, ec));
  sink.settle(ec ? 0 : n);
  state.drained = !ec && n < room.size();
  co_return ec ? 0 : n;
}

// The bytes go out as one overlapped send, completed through the port once
// the system has taken them; a cancel (the write deadline) aborts it.
asio::awaitable<size_t> sendWhenWritable(asio::ip::tcp::socket& socket,
                                         std::span<const asio::const_buffer> bytes, std::error_code& ec) {
  return socket.async_write_some(bytes, asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace os
