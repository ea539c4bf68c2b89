// A connection on Windows's Asio loop, read and written with overlapped
// operations completed through the loop's completion port (none goes
// through Asio's select thread); a socket stays with the port it was first
// bound to.
#include "os/any/asio_objects.hpp"

namespace os {

Socket::Socket(Loop& loop, Accepted&& connection, std::error_code& ec) {
  ec.clear();
  std::unique_ptr<AsioSocket, AsioFree> s = std::move(connection.state.socket);
  if (!s || !s->socket) {
    ec = std::make_error_code(std::errc::bad_file_descriptor);
    return;
  }
  // Accepted for another loop: its handle is on that loop's port for good.
  if (&s->socket->get_executor().context() != &loop.state().impl->context) {
    ec = Net::Unsupported;
    return;
  }
  state_.impl = std::move(s);
}

namespace {

struct ReadDone {
  Socket::Read* read;
  std::coroutine_handle<> waiting;
  size_t room;
  PendingOn on;
  void operator()(const std::error_code& e, size_t n) {
    if (on.orphaned()) {
      read->ec = Net::Cancelled;
    } else {
      read->ec = netError(e);
      read->socket.state().drained = !e && n < room;
    }
    read->got = read->ec ? 0 : n;
    read->sink.settle(read->got);
    waiting.resume();
  }
};

struct SendDone {
  Socket::Send* send;
  std::coroutine_handle<> waiting;
  PendingOn on;
  void operator()(const std::error_code& e, size_t n) {
    send->ec = on.orphaned() ? make_error_code(Net::Cancelled) : netError(e);
    send->sent = send->ec ? 0 : n;
    consume(send->pieces, send->sent);
    waiting.resume();
  }
};

}  // namespace

// One overlapped receive straight into the sink's room, completed through
// the port: the system puts arriving bytes into it without a copy through
// the socket's own buffer, and a request costs one receive where a
// zero-byte receive and a read after it cost two (Wine served it 1.2-1.4
// times as fast). The room is taken, and held, while the receive is
// pending; a cancel aborts it. Every read waits on the port, so `drained`
// only tells whether the room was filled.
bool Socket::Read::await_ready() { return false; }

void Socket::Read::await_suspend(std::coroutine_handle<> h) {
  ec.clear();
  got = 0;
  AsioSocket& s = *socket.state().impl;
  const std::span<char> room = sink.space();
  s.socket->async_read_some(asio::buffer(room.data(), room.size()),
                            ReadDone{this, h, room.size(), PendingOn(&s)});
}

// One overlapped send, completed through the port once the system has taken
// the bytes; a cancel aborts it. (A wait for room would go through Asio's
// select thread.)
void Socket::Send::await_suspend(std::coroutine_handle<> h) {
  ec.clear();
  sent = 0;
  AsioSocket& s = *socket.state().impl;
  s.socket->async_write_some(buffersOf(pieces), SendDone{this, h, PendingOn(&s)});
}

bool canMoveConnections() { return false; }

Accepted Socket::moveOut(PeerAddress, std::error_code& ec) {
  ec = Net::Unsupported;
  return {};
}

}  // namespace os
