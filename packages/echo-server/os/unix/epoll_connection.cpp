// Accepting and reading connections on Linux's epoll reactor, so that a
// kept-alive connection costs one wait, one read and one write per request
// and a new one no system call of set-up beyond its accept and registration.
//
// The reactor registers each socket once, edge-triggered, and keeps a
// per-socket "try first" flag: an operation started while it is set is
// performed at once, and one that cannot complete is queued for the next
// edge without a system call. Asio's own reads clear the flag only at the
// end of the stream, so each waits with a read that finds nothing; its
// readiness wait does not try, but re-arms the descriptor (epoll_ctl) every
// time. The read here, an operation of the reactor's own (epoll_reactor.hpp),
// asks the kernel how much is left unread after it (TCP_INQ, which the
// listener passes on to its connections); when nothing is, the read reports
// the socket emptied, which clears the flag: the next read is queued
// untried, and the next byte to arrive raises the edge that performs it.
// The kernel counts a received end of stream as unread, so a peer's close
// that came with the last bytes is never waited for.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <utility>

#include "os/os.hpp"
#include "os/unix/epoll_reactor.hpp"

namespace os {
namespace {

using reactor::Socket;

// What the kernel says is left to read after a read: the byte count it
// attaches with TCP_INQ, counting a received end of stream as one; -1 when
// it attached none (an older kernel).
int unreadAfter(msghdr& msg) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_TCP && c->cmsg_type == TCP_CM_INQ) {
      int n;
      std::memcpy(&n, CMSG_DATA(c), sizeof n);
      return n;
    }
  }
  return -1;
}

// A read of what has arrived. After a read the kernel says what it left
// unread; when nothing, the read reports the socket emptied, which clears
// the reactor's flag, and sets `drained`.
//
// Invariant: the reactor's flag is clear only while `drained` is true. It
// is cleared only by this read when the kernel reported nothing left (which
// sets `drained`) and set again by every edge, so a read started with
// `drained` false is always tried at once; debug builds assert that.
struct ArrivingRead {
  int fd;
  ReadSink& sink;
  bool& drained;
  bool emptyJustNow;  // the caller has just found the socket empty

  void started([[maybe_unused]] bool tried) const { assert(tried || drained); }

  asio::detail::reactor_op::status operator()(bool starting, asio::error_code& ec, size_t& got) const {
    using Op = asio::detail::reactor_op;
    // Nothing can have raised an edge unseen since that empty read: bytes
    // that came after it raise one that performs this operation.
    if (starting && emptyJustNow) return Op::not_done;
    const std::span<char> room = sink.space();
    assert(!room.empty());
    iovec iov{room.data(), room.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    for (;;) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(fd, &msg, 0);
      if (n > 0) {
        got = static_cast<size_t>(n);
        sink.settle(got);
        drained = unreadAfter(msg) == 0;
        return drained ? Op::done_and_exhausted : Op::done;
      }
      if (n < 0 && errno == EINTR) continue;
      sink.settle(0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Op::not_done;
      // The end of the stream and failures leave the flag set, so any read
      // after them finds them again at once.
      drained = false;
      ec = n == 0 ? asio::error_code(asio::error::eof)
                  : asio::error_code(errno, asio::error::get_system_category());
      return Op::done;
    }
  }
};

}  // namespace

// A plain read, outside the reactor, which leaves its flag as it was: when
// it finds nothing, the readArriving started right after it need not try
// again (emptyJustNow).
size_t readNow(Socket& socket, ReadSink& sink, ReadState& state, std::error_code& ec) {
  const std::span<char> room = sink.space();
  const size_t n = socket.read_some(asio::buffer(room.data(), room.size()), ec);
  sink.settle(ec ? 0 : n);
  state.backend.emptyJustNow = ec == asio::error::would_block || ec == asio::error::try_again;
  state.drained = state.backend.emptyJustNow;
  return ec ? 0 : n;
}

asio::awaitable<size_t> readArriving(Socket& socket, ReadSink& sink, ReadState& state, std::error_code& ec) {
  assert(socket.non_blocking());
  BackendReadState& own = state.backend;
  if (!own.poller) own.poller = &reactor::reactorOf(socket);
  const bool emptyJustNow = std::exchange(own.emptyJustNow, false);
  return reactor::startOp(socket, *own.poller,
                          ArrivingRead{socket.native_handle(), sink, state.drained, emptyJustNow}, ec);
}

void passOnConnectionOptions(asio::ip::tcp::acceptor& acceptor) {
  // Both are copied to every accepted socket. TCP_INQ is missing before
  // Linux 4.18: reads there never report the socket emptied, and each
  // wait is a read that finds nothing, as with Asio's own reads.
  const int on = 1;
  ::setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_INQ, &on, sizeof on);
}

asio::ip::tcp::endpoint acceptQueued(asio::ip::tcp::acceptor& acceptor, Socket& socket, std::error_code& ec) {
  asio::ip::tcp::endpoint peer;
  socklen_t length = static_cast<socklen_t>(peer.capacity());
  const int fd = ::accept4(acceptor.native_handle(), peer.data(), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    ec.assign(errno, asio::error::get_system_category());
    return {};
  }
  peer.resize(length);
  reactor::adopt(socket, fd, peer.protocol(), ec);
  return peer;
}

asio::awaitable<asio::ip::tcp::endpoint> acceptNext(asio::ip::tcp::acceptor& acceptor, Socket& socket,
                                                    std::error_code& ec) {
  for (;;) {
    co_await acceptor.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return asio::ip::tcp::endpoint{};
    auto peer = acceptQueued(acceptor, socket, ec);
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return peer;
  }
}

const char* acceptCallName() { return "accept4"; }

bool connectionsCanMove() { return true; }

// The descriptor leaves this reactor (epoll_ctl DEL) and joins the other
// one (ADD) as a new registration, whose flag is set: its first read is
// tried at once, as a socket's ReadState starts.
Socket::native_handle_type moveOut(Socket& socket, std::error_code& ec) { return socket.release(ec); }

void moveIn(Socket& socket, Socket::native_handle_type handle, std::error_code& ec) {
  reactor::adopt(socket, handle, asio::ip::tcp::v4(), ec);
}

}  // namespace os
