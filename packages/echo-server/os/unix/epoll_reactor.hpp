#pragma once
// An adapter over the insides of Asio's epoll reactor and socket service, as
// Asio 1.22 to 1.26 has them (start_op gained arguments in 1.27): operations
// of the reactor's own, started on a socket's registration, and descriptors
// adopted without the system calls Asio would make for them. What the
// operations do is the caller's (unix/epoll_connection.cpp).
#include <unistd.h>

#include <asio/async_result.hpp>
#include <asio/detail/epoll_reactor.hpp>
#include <asio/detail/fenced_block.hpp>
#include <asio/detail/handler_alloc_helpers.hpp>
#include <asio/detail/handler_cont_helpers.hpp>
#include <asio/detail/handler_work.hpp>
#include <asio/detail/reactor_op.hpp>
#include <asio/detail/socket_ops.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/version.hpp>
#include <cassert>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#if ASIO_VERSION < 102200 || ASIO_VERSION >= 102700 || !defined(ASIO_HAS_EPOLL) || \
    defined(ASIO_HAS_IO_URING_AS_DEFAULT)
#error \
    "epoll_reactor.hpp is written for Asio 1.22 to 1.26 on its epoll reactor: build stock_connection.cpp and ready_read.cpp instead"
#endif

namespace os::reactor {

using Socket = asio::ip::tcp::socket;

// The socket's descriptor, reactor registration and state bits, which
// Asio keeps in a protected member of the socket; a pointer to that member
// is named through a class derived from the socket, the one way the
// language allows.
struct SocketInternals : Socket {
  static auto& of(Socket& s) { return (s.*&SocketInternals::impl_).get_implementation(); }
};

// The reactor the socket's context runs.
inline asio::detail::epoll_reactor& reactorOf(Socket& socket) {
  return asio::use_service<asio::detail::epoll_reactor>(
      asio::query(socket.get_executor(), asio::execution::context));
}

// An operation of the reactor on one descriptor; `Attempt` makes the system
// call and says whether the operation is done. The reactor calls perform()
// on the thread that runs the event loop: when the operation starts while
// the descriptor's "try first" flag is set, and at each edge while it is
// queued.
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
// with the reactor it is registered with, and completes with (error,
// count). Once started, the attempt is told whether the reactor tried it
// then (attempt.started(tried)).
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
    attempt.started(op->triedAtStart);
    p.v = p.p = 0;
  };
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  return asio::async_initiate<decltype(token), void(asio::error_code, size_t)>(initiation, token);
}

// A descriptor that is non-blocking already (from accept4, or another
// loop's socket) as `socket`: Asio is told it is non-blocking without a
// system call of its own, and that it is no duplicate, so its close needs
// no deregistration either (Asio assumes one for any descriptor it is
// given). On failure the descriptor is closed.
inline void adopt(Socket& socket, int fd, const asio::ip::tcp& protocol, std::error_code& ec) {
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

}  // namespace os::reactor
