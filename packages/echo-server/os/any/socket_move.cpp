// Moving a connection between event loops with the I/O library's own calls,
// for the systems whose sockets may change loops (all but Windows).
#include <asio/ip/tcp.hpp>

#include "os/os.hpp"

namespace os {

using Socket = asio::ip::tcp::socket;

bool connectionsCanMove() { return true; }

Socket::native_handle_type moveOut(Socket& socket, std::error_code& ec) { return socket.release(ec); }

// The I/O library learns anew that the socket does not block, and how to
// treat small writes, as with an accepted one.
void moveIn(Socket& socket, Socket::native_handle_type handle, std::error_code& ec) {
  socket.assign(asio::ip::tcp::v4(), handle, ec);
  if (ec) {
    std::error_code ignored;
    Socket(socket.get_executor(), asio::ip::tcp::v4(), handle).close(ignored);
    return;
  }
  socket.non_blocking(true, ec);
}

}  // namespace os
