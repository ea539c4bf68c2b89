// Accepting and reading connections on Asio's epoll reactor, so that a
// kept-alive connection costs one wait, one read and one write per request
// and a new one no system call of set-up beyond its accept and registration.
//
// The reactor registers each socket once, edge-triggered, and keeps a
// per-socket "try first" flag: an operation started while it is set is
// performed at once, and one that cannot complete is queued for the next
// edge without a system call. Asio's own reads clear the flag only at the
// end of the stream, so each waits with a read that finds nothing; its
// readiness wait does not try, but re-arms the descriptor (epoll_ctl) every
// time. The read here asks the kernel how much is left unread after it
// (TCP_INQ, which the listener passes on to its connections); when nothing
// is, the read reports the socket emptied, which clears the flag: the next
// read is queued untried, and the next byte to arrive raises the edge that
// performs it. The kernel counts a received end of stream as unread, so a
// peer's close that came with the last bytes is never waited for.
//
// Invariant: the reactor's flag is clear only while `drained` is true. It
// is cleared only by this read when the kernel reported nothing left (which
// sets `drained`) and set again by every edge, so a read started with
// `drained` false is always tried at once; debug builds assert that. The
// code depends on the reactor's operation interface and the socket
// service's state bits as Asio 1.22 to 1.26 has them (start_op gained
// arguments in 1.27); the build uses stock_connection.cpp and
// ready_read.cpp otherwise.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/async_result.hpp>
#include <asio/detail/epoll_reactor.hpp>
#include <asio/detail/fenced_block.hpp>
#include <asio/detail/handler_alloc_helpers.hpp>
#include <asio/detail/handler_cont_helpers.hpp>
#include <asio/detail/handler_work.hpp>
#include <asio/detail/reactor_op.hpp>
#include <asio/detail/socket_ops.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/version.hpp>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "os/os.hpp"

#if ASIO_VERSION < 102200 || ASIO_VERSION >= 102700 || !defined(ASIO_HAS_EPOLL) || \
    defined(ASIO_HAS_IO_URING_AS_DEFAULT)
#error \
    "epoll_connection.cpp is written for Asio 1.22 to 1.26 on its epoll reactor: build stock_connection.cpp and ready_read.cpp instead"
#endif

namespace os {
namespace {

using Socket = asio::ip::tcp::socket;

// The socket's descriptor, reactor registration and state bits, which
// Asio keeps in a protected member of the socket; a pointer to that member
// is named through a class derived from the socket, the one way the
// language allows.
struct SocketInternals : Socket {
  static auto& of(Socket& s) { return (s.*&SocketInternals::impl_).get_implementation(); }
};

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

// An operation of the reactor on one descriptor; `Attempt` makes the system
// call and says whether the operation is done. The reactor calls perform()
// on the thread that runs the event loop: when the operation starts while
// the descriptor's flag is set, and at each edge while it is queued.
template <typename Attempt, typename Handler, typename IoExecutor>
class ReactorOp : public asio::detail::reactor_op {
 public:
  ASIO_DEFINE_HANDLER_PTR(ReactorOp);

  ReactorOp(const Attempt& attempt, Handler& handler, const IoExecutor& ex)
      : reactor_op(asio::error_code(), &ReactorOp::perform, &ReactorOp::complete),
        attempt_(attempt),
        handler_(std::move(handler)),
        work_(handler_, ex) {}

  bool starting = false;      // set while the reactor starts it
  bool triedAtStart = false;  // whether the reactor tried it while starting it
#ifndef NDEBUG
  std::thread::id thread = std::this_thread::get_id();
#endif

 private:
  static status perform(reactor_op* base) {
    auto* o = static_cast<ReactorOp*>(base);
    assert(o->thread == std::this_thread::get_id());
    o->triedAtStart = o->starting;
    return o->attempt_(o->starting, o->ec_, o->bytes_transferred_);
  }

  // As Asio's own operations complete: the memory goes back before the
  // handler runs, and an operation destroyed with the loop (owner null)
  // runs nothing.
  static void complete(void* owner, asio::detail::operation* base, const asio::error_code&, size_t) {
    auto* o = static_cast<ReactorOp*>(base);
    ptr p = {asio::detail::addressof(o->handler_), o, o};
    asio::detail::handler_work<Handler, IoExecutor> w(std::move(o->work_));
    asio::detail::binder2<Handler, asio::error_code, size_t> handler(o->handler_, o->ec_,
                                                                     o->bytes_transferred_);
    p.h = asio::detail::addressof(handler.handler_);
    p.reset();
    if (owner) {
      asio::detail::fenced_block b(asio::detail::fenced_block::half);
      w.complete(handler, handler.handler_);
    }
  }

  Attempt attempt_;
  Handler handler_;
  asio::detail::handler_work<Handler, IoExecutor> work_;
};

// Starts `attempt` as a read-side operation on the socket's descriptor,
// with the reactor it is registered with, and completes with (error, count).
template <typename Attempt>
asio::awaitable<size_t> startOp(Socket& socket, asio::detail::epoll_reactor& reactor, Attempt attempt,
                                std::error_code& ec) {
  auto initiation = [&socket, &reactor, attempt](auto&& handler) {
    using Handler = std::decay_t<decltype(handler)>;
    using Op = ReactorOp<Attempt, Handler, Socket::executor_type>;
    auto& impl = SocketInternals::of(socket);
    const bool continuation = asio_handler_cont_helpers::is_continuation(handler);
    typename Op::ptr p = {asio::detail::addressof(handler), Op::ptr::allocate(handler), 0};
    p.p = new (p.v) Op(attempt, handler, socket.get_executor());
    Op* op = p.p;
    op->starting = true;
    reactor.start_op(asio::detail::epoll_reactor::read_op, impl.socket_, impl.reactor_data_, op, continuation,
                     true);
    // The operation may have completed and been freed by now only on a
    // thread other than this one, which a worker's event loop never has.
    op->starting = false;
    assert(!attempt.mustTryAtStart() || op->triedAtStart);
    p.v = p.p = 0;
  };
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  return asio::async_initiate<decltype(token), void(asio::error_code, size_t)>(initiation, token);
}

// A read of what has arrived. After a read the kernel says what it left
// unread; when nothing, the read reports the socket emptied, which clears
// the reactor's flag, and sets `drained`.
struct ArrivingRead {
  int fd;
  ReadSink& sink;
  bool& drained;
  bool emptyJustNow;  // the caller has just found the socket empty

  // The flag is clear only while `drained` is true, so otherwise the
  // reactor tries the read at once.
  bool mustTryAtStart() const { return !drained; }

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

// A descriptor from accept4 (non-blocking) as `socket`: Asio is told it is
// non-blocking without a system call of its own, and that it is no
// duplicate, so its close needs no deregistration either (Asio assumes one
// for any descriptor it is given).
void adopt(Socket& socket, int fd, const asio::ip::tcp& protocol, std::error_code& ec) {
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  namespace ops = asio::detail::socket_ops;
  auto& state = SocketInternals::of(socket).state_;
  state = static_cast<ops::state_type>((state | ops::user_set_non_blocking | ops::internal_non_blocking) &
                                       ~ops::possible_dup);
}

}  // namespace

asio::awaitable<size_t> readArriving(Socket& socket, ReadSink& sink, ReadState& state, std::error_code& ec) {
  assert(socket.non_blocking());
  // Found once per socket: the context's registry of services is searched
  // under a lock.
  if (!state.poller)
    state.poller = &asio::use_service<asio::detail::epoll_reactor>(
        asio::query(socket.get_executor(), asio::execution::context));
  auto& reactor = *static_cast<asio::detail::epoll_reactor*>(state.poller);
  const bool emptyJustNow = std::exchange(state.emptyJustNow, false);
  return startOp(socket, reactor, ArrivingRead{socket.native_handle(), sink, state.drained, emptyJustNow},
                 ec);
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
  adopt(socket, fd, peer.protocol(), ec);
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

bool connectionsCanMove() { return true; }

// The descriptor leaves this reactor (epoll_ctl DEL) and joins the other
// one (ADD) as a new registration, whose flag is set: its first read is
// tried at once, as a socket's ReadState starts.
Socket::native_handle_type moveOut(Socket& socket, std::error_code& ec) { return socket.release(ec); }

void moveIn(Socket& socket, Socket::native_handle_type handle, std::error_code& ec) {
  adopt(socket, handle, asio::ip::tcp::v4(), ec);
}

}  // namespace os
