// A connection on a POSIX system's Asio loop (kqueue, or epoll in the
// generic build): each wait is a readiness wait, then a plain non-blocking
// call, so a read takes no buffer before bytes are there. Sockets may move
// between loops.
#include "os/any/asio_objects.hpp"

namespace os {

namespace {

// The handle joins `context` as a socket that does not block.
void adopt(AsioSocket& s, asio::io_context& context, NativeSocket handle, std::error_code& ec) {
  s.socket.emplace(context);
  s.socket->assign(asio::ip::tcp::v4(), handle, ec);
  if (ec) {
    ec = netError(ec);
    s.socket.reset();
    s.loose = handle;
    return;
  }
  s.loose = kNoSocket;
  s.socket->non_blocking(true, ec);
  ec = netError(ec);
}

}  // namespace

Socket::Socket(Loop& loop, Accepted&& connection, std::error_code& ec) {
  ec.clear();
  std::unique_ptr<AsioSocket, AsioFree> s = std::move(connection.state.socket);
  if (!s) {
    ec = std::make_error_code(std::errc::bad_file_descriptor);
    return;
  }
  asio::io_context& context = loop.state().impl->context;
  if (s->socket && &s->socket->get_executor().context() == &context) {
    state_.impl = std::move(s);
    return;
  }
  // Taken off another loop, or accepted on one other than this.
  if (s->socket) {
    s->loose = s->socket->release(ec);
    s->socket.reset();
    ec = netError(ec);
    if (ec) return;
  }
  adopt(*s, context, s->loose, ec);
  if (!ec) state_.impl = std::move(s);
}

namespace {

// Readiness came (or the wait failed): reads, or waits again when the
// readiness was spurious.
struct ReadWhenReady {
  Socket::Read* read;
  std::coroutine_handle<> waiting;
  PendingOn on;
  void operator()(const std::error_code& e) {
    if (on.orphaned()) {
      read->ec = Net::Cancelled;
    } else if (e) {
      read->ec = netError(e);
    } else {
      read->got = readSome(*on.socket().socket, read->sink, read->ec, read->socket.state().drained);
      if (read->ec == Net::WouldBlock) {
        Stream& socket = *on.socket().socket;
        socket.async_wait(Stream::wait_read, std::move(*this));
        return;
      }
    }
    waiting.resume();
  }
};

struct SendWhenReady {
  Socket::Send* send;
  std::coroutine_handle<> waiting;
  PendingOn on;
  void operator()(const std::error_code& e) {
    if (on.orphaned()) {
      send->ec = Net::Cancelled;
    } else if (e) {
      send->ec = netError(e);
    } else {
      send->sent = sendSome(*on.socket().socket, send->pieces, send->ec);
      if (send->sent == 0 && send->ec == Net::WouldBlock) {
        Stream& socket = *on.socket().socket;
        socket.async_wait(Stream::wait_write, std::move(*this));
        return;
      }
      // Some sent is a send done.
      if (send->sent > 0) send->ec.clear();
    }
    waiting.resume();
  }
};

}  // namespace

// A socket not known to be drained is read at once; only one that had
// nothing waits first.
bool Socket::Read::await_ready() {
  if (socket.state().drained) return false;
  got = readSome(*socket.state().impl->socket, sink, ec, socket.state().drained);
  return ec != Net::WouldBlock;
}

void Socket::Read::await_suspend(std::coroutine_handle<> h) {
  ec.clear();
  got = 0;
  AsioSocket& s = *socket.state().impl;
  s.socket->async_wait(Stream::wait_read, ReadWhenReady{this, h, PendingOn(&s)});
}

void Socket::Send::await_suspend(std::coroutine_handle<> h) {
  ec.clear();
  sent = 0;
  AsioSocket& s = *socket.state().impl;
  s.socket->async_wait(Stream::wait_write, SendWhenReady{this, h, PendingOn(&s)});
}

bool canMoveConnections() { return true; }

// The handle leaves Asio's reactor; the next loop's Socket takes it up.
Accepted Socket::moveOut(PeerAddress peer, std::error_code& ec) {
  AsioSocket& s = *state_.impl;
  const NativeSocket handle = s.socket->release(ec);
  ec = netError(ec);
  if (ec) return {};
  std::unique_ptr<AsioSocket, AsioFree> out(new AsioSocket);
  out->loose = handle;
  return Accepted{{std::move(out)}, peer};
}

}  // namespace os
