// The event loop over Asio's public API, for every system but Linux's own
// epoll build: the loop and its times, the listener and the one acceptor,
// and what the sockets do alike on every such system (asio_socket.cpp of
// each holds how it reads, waits and sends).
// The loop keeps its times itself and waits for them in run_one_until, so no
// Asio timer is made: on Windows each would start a timer thread.
#include <asio/post.hpp>

#include "os/any/asio_objects.hpp"
#include "os/os.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif
#include <cstring>

namespace os {

void AsioFree::operator()(AsioLoop* p) const { delete p; }
void AsioFree::operator()(AsioSleep* p) const { delete p; }
void AsioFree::operator()(AsioSocket* p) const { delete p; }

namespace {

using Handle = NativeSocket;
const Handle kNoHandle = kNoSocket;

#ifdef _WIN32
std::error_code lastError() { return {WSAGetLastError(), std::system_category()}; }
void closeHandle(Handle h) { ::closesocket(h); }
#else
std::error_code lastError() { return {errno, std::system_category()}; }
void closeHandle(Handle h) { ::close(h); }
#endif

}  // namespace

// A handle taken off its loop (moveOut) that no Socket took.
AsioSocket::~AsioSocket() {
  if (!socket && loose != kNoHandle) closeHandle(loose);
}

// ---- The loop ---------------------------------------------------------------

Loop::Loop(std::error_code& ec) {
  ec.clear();
  try {
    state_.impl.reset(new AsioLoop);
    // A socket object, even unopened, makes the context start its poller
    // (and wake-up) now, so a lack of descriptors shows here.
    Stream probe(state_.impl->context);
  } catch (const std::system_error& e) {
    ec = netError(e.code());
    state_.impl.reset();
  }
}

Loop::~Loop() = default;

void Loop::run(LoopClient& client) {
  AsioLoop& loop = *state_.impl;
  asio::io_context& context = loop.context;
  constexpr Clock::time_point never = Clock::time_point::max();
  while (!context.stopped()) {
    Clock::time_point due = loop.wake;
    if (!loop.sleeps.empty() && loop.sleeps.begin()->first < due) due = loop.sleeps.begin()->first;
    if (due == never) {
      context.run_one();
      continue;
    }
    const Clock::time_point now = Clock::now();
    if (now < due) {
      context.run_one_until(due);
      continue;
    }
    if (loop.wake <= now) {
      loop.wake = never;
      client.timeIsDue(now);
    }
    while (!loop.sleeps.empty() && loop.sleeps.begin()->first <= now) {
      AsioSleep* sleep = loop.sleeps.begin()->second;
      loop.sleeps.erase(loop.sleeps.begin());
      sleep->pending = false;
      sleep->waiting.resume();
    }
  }
}

void Loop::stop() { state_.impl->context.stop(); }

namespace {

// A root not yet started: destroyed with the handler when the context
// drops it unrun.
struct StartRoot {
  std::coroutine_handle<> root;
  explicit StartRoot(std::coroutine_handle<> h) : root(h) {}
  StartRoot(StartRoot&& o) noexcept : root(std::exchange(o.root, {})) {}
  StartRoot& operator=(StartRoot&&) = delete;
  ~StartRoot() {
    if (root) root.destroy();
  }
  void operator()() { std::exchange(root, {}).resume(); }
};

}  // namespace

void Loop::post(std::coroutine_handle<> h, bool start) {
  if (start)
    asio::post(state_.impl->context, StartRoot(h));
  else
    asio::post(state_.impl->context, [h] { h.resume(); });
}

void Loop::wakeAt(Clock::time_point when) { state_.impl->wake = when; }

void Loop::Sleep::await_suspend(std::coroutine_handle<> h) {
  AsioLoop& l = *loop.state().impl;
  if (!state.impl) state.impl.reset(new AsioSleep);
  AsioSleep& s = *state.impl;
  s.loop = &l;
  s.waiting = h;
  s.at = l.sleeps.emplace(when, &s);
  s.pending = true;
}

Loop::Sleep::~Sleep() {
  if (state.impl && state.impl->pending) state.impl->loop->sleeps.erase(state.impl->at);
}

// ---- The listener -----------------------------------------------------------

struct AsioAcceptor;

struct AsioListener {
  // The system's socket while no Acceptor holds it; then the Acceptor's.
  Handle handle = kNoHandle;
  AsioAcceptor* acceptor = nullptr;
  uint16_t port = 0;
};

struct AsioAcceptor {
  asio::ip::tcp::acceptor acceptor;
  AsioListener* listener = nullptr;
  // The memory of a socket whose accept found none queued, kept for the
  // next; it holds no socket, as its loop may end before this one.
  std::unique_ptr<AsioSocket, AsioFree> spare;
  explicit AsioAcceptor(asio::io_context& context) : acceptor(context) {}
};

void AsioFree::operator()(AsioListener* p) const { delete p; }
void AsioFree::operator()(AsioAcceptor* p) const { delete p; }

Listener::~Listener() { close(); }

// The socket is made, bound and listening with the system's own calls: on
// Windows a socket is bound to the first completion port it joins, which
// must be that of the loop that accepts (Acceptor).
std::error_code Listener::open(std::array<uint8_t, 4> host, uint16_t port, const char*& step) {
  close();
  startNetwork();
#ifdef _WIN32
  const Handle h = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
#else
  const Handle h = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
#endif
  if (h == kNoHandle) {
    step = "socket";
    return lastError();
  }
  int on = 1;
#ifdef _WIN32
  // No other socket may bind the port while this one has it; a restart
  // still binds over the previous run's closing connections.
  ::setsockopt(h, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
#else
  // Only lets a restart bind over connections in TIME_WAIT: a listening or
  // bound socket still keeps the port.
  ::setsockopt(h, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::fcntl(h, F_SETFD, FD_CLOEXEC);
#endif
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  std::memcpy(&address.sin_addr, host.data(), 4);
  if (::bind(h, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    step = "bind";
    const std::error_code ec = lastError();
    closeHandle(h);
    return ec;
  }
  if (::listen(h, SOMAXCONN) != 0) {
    step = "listen";
    const std::error_code ec = lastError();
    closeHandle(h);
    return ec;
  }
#ifdef _WIN32
  u_long nonBlocking = 1;
  ::ioctlsocket(h, FIONBIO, &nonBlocking);
#else
  ::fcntl(h, F_SETFL, ::fcntl(h, F_GETFL) | O_NONBLOCK);
#endif
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ::getsockname(h, reinterpret_cast<sockaddr*>(&bound), &length);
  state_.impl.reset(new AsioListener{h, nullptr, ntohs(bound.sin_port)});
  return {};
}

bool Listener::isOpen() const {
  return state_.impl && (state_.impl->acceptor || state_.impl->handle != kNoHandle);
}

uint16_t Listener::port() const { return state_.impl ? state_.impl->port : 0; }

void Listener::close() {
  AsioListener* l = state_.impl.get();
  if (!l) return;
  std::error_code ignored;
  if (l->acceptor) {
    l->acceptor->acceptor.close(ignored);
    l->acceptor->listener = nullptr;
  } else if (l->handle != kNoHandle) {
    closeHandle(l->handle);
  }
  state_.impl.reset();
}

// ---- Accepting --------------------------------------------------------------

bool eachLoopAccepts() { return false; }

// Named for the call Asio makes to wait for a connection: AcceptEx on a
// completion port (Windows), accept elsewhere.
const char* acceptCallName() {
#ifdef _WIN32
  return "AcceptEx";
#else
  return "accept";
#endif
}

// Windows: sockets are kernel handles, outside any descriptor limit. Elsewhere
// Asio's reactor holds its poller (epoll or kqueue), its wake-up (an eventfd,
// or a pipe's two ends) and, with epoll, a timer descriptor: three either way.
unsigned descriptorsPerLoop() {
#ifdef _WIN32
  return 0;
#else
  return 3;
#endif
}

// The listener's socket joins the acceptor's loop, on Windows its completion
// port; only one Acceptor may hold it.
Acceptor::Acceptor(Loop& loop, Listener& listener, std::error_code& ec) {
  ec.clear();
  AsioListener* l = listener.state().impl.get();
  if (!l) {
    ec = std::make_error_code(std::errc::bad_file_descriptor);
    return;
  }
  if (l->acceptor) {
    ec = Net::Unsupported;
    return;
  }
  std::unique_ptr<AsioAcceptor, AsioFree> a(new AsioAcceptor(loop.state().impl->context));
  a->acceptor.assign(asio::ip::tcp::v4(), l->handle, ec);
  if (ec) {
    ec = netError(ec);
    return;
  }
  // Asio's own accept then reports would_block rather than waiting.
  a->acceptor.non_blocking(true, ec);
  if (ec) {
    ec = netError(ec);
    std::error_code ignored;
    l->handle = a->acceptor.release(ignored);
    return;
  }
  a->listener = l;
  l->acceptor = a.get();
  l->handle = kNoHandle;
  state_.impl = std::move(a);
}

// The socket goes back to the listener where Asio can let it go; otherwise
// it closes with the acceptor, and the listener with it.
Acceptor::~Acceptor() {
  AsioAcceptor* a = state_.impl.get();
  if (!a || !a->listener) return;
  std::error_code ec;
  const Handle h = a->acceptor.release(ec);
  a->listener->acceptor = nullptr;
  if (!ec) a->listener->handle = h;
  a->listener = nullptr;
}

namespace {

// A socket on the target loop's context, in the spare's memory where there
// is one.
std::unique_ptr<AsioSocket, AsioFree> socketFor(AsioAcceptor& a, Loop& target) {
  std::unique_ptr<AsioSocket, AsioFree> s =
      a.spare ? std::move(a.spare) : std::unique_ptr<AsioSocket, AsioFree>(new AsioSocket);
  s->socket.emplace(target.state().impl->context);
  return s;
}

// The accepted socket is made on the target loop's context, so on Windows it
// joins that loop's completion port from the start.
struct AcceptDone {
  Acceptor::Accept* accept;
  std::coroutine_handle<> waiting;
  void operator()(const std::error_code& e) {
    AsioSocket& s = *accept->result.state.socket;
    accept->ec = netError(e);
    if (e) {
      accept->result.state.socket.reset();
    } else {
      prepareAccepted(*s.socket);
      accept->result.peer = peerOf(s.peer);
    }
    waiting.resume();
  }
};

}  // namespace

Accepted Acceptor::acceptNow(Loop& target, std::error_code& ec) {
  AsioAcceptor& a = *state_.impl;
  std::unique_ptr<AsioSocket, AsioFree> s = socketFor(a, target);
  a.acceptor.accept(*s->socket, s->peer, ec);
  ec = netError(ec);
  if (ec) {
    s->socket.reset();
    a.spare = std::move(s);
    return {};
  }
  prepareAccepted(*s->socket);
  const PeerAddress peer = peerOf(s->peer);
  return Accepted{{std::move(s)}, peer};
}

void Acceptor::Accept::await_suspend(std::coroutine_handle<> h) {
  ec.clear();
  result.state.socket = socketFor(*acceptor.state().impl, target);
  AsioSocket& s = *result.state.socket;
  acceptor.state().impl->acceptor.async_accept(*s.socket, s.peer, AcceptDone{this, h});
}

Accepted Acceptor::Accept::await_resume() { return std::move(result); }

void Acceptor::cancel() {
  std::error_code ignored;
  state_.impl->acceptor.cancel(ignored);
}

// ---- Sockets: what every Asio platform does alike ----------------------------

// Closing ends the pending operations, which complete from the loop with
// operation_aborted (Cancelled); the last of them frees the socket's state.
Socket::~Socket() {
  AsioSocket* s = state_.impl.get();
  if (!s) return;
  std::error_code ignored;
  if (s->socket) s->socket->close(ignored);
  if (s->pending > 0) {
    s->orphaned = true;
    (void)state_.impl.release();
  }
}

size_t Socket::readNow(ReadSink& sink, std::error_code& ec) {
  return readSome(*state_.impl->socket, sink, ec, state_.drained);
}

size_t Socket::readNow(std::span<char> into, std::error_code& ec) {
  return readSome(*state_.impl->socket, into, ec, state_.drained);
}

bool Socket::drained() const { return state_.drained; }

size_t Socket::Read::await_resume() { return got; }
size_t Socket::Send::await_resume() { return sent; }

// A readiness wait: on Windows Asio makes it a zero-byte overlapped receive
// on the port (a zero-byte async_read_some would complete at once), on
// other systems the reactor's wait.
bool Socket::Readable::await_ready() { return false; }

void Socket::Readable::await_suspend(std::coroutine_handle<> h) {
  ec.clear();
  AsioSocket& s = *socket.state().impl;
  s.socket->async_wait(Stream::wait_read, Ready{&ec, h, PendingOn(&s)});
}

size_t Socket::sendNow(Pieces& pieces, std::error_code& ec) {
  return sendSome(*state_.impl->socket, pieces, ec);
}

// Asio completes the pending waits with operation_aborted, from the loop.
void Socket::cancel() {
  std::error_code ignored;
  state_.impl->socket->cancel(ignored);
}

void Socket::shutdownSend() {
  std::error_code ignored;
  state_.impl->socket->shutdown(Stream::shutdown_send, ignored);
}

}  // namespace os
