// The Linux event loop of os/loop.hpp on its own epoll instance, so that a
// kept-alive request costs one wait, one read and one write.
//
// Each socket is registered once, edge-triggered, at its first wait; the
// loop keeps what each edge said (readable, writable) and performs a
// pending wait's system call
// itself, resuming the coroutine only once it has a result. Reads ask the
// kernel how much they left unread (TCP_INQ, which the listener passes on
// to its connections): when nothing, the next read waits for an edge
// without trying first. The kernel counts a received end of stream as one
// unread byte, so a close that came with the last bytes is never waited
// for. Completions and posts resume from a ready queue after the events of
// a turn are handled, so nothing that a coroutine does can free a
// registration the turn still has an event for.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

#include "os/loop.hpp"

namespace os {

namespace {

std::error_code systemError(int code) { return {code, std::system_category()}; }

constexpr uint32_t kSocketEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
constexpr uint32_t kReadSide = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
constexpr uint32_t kWriteSide = EPOLLOUT | EPOLLHUP | EPOLLERR;

}  // namespace

class EpollLoop {
 public:
  struct Entry {
    std::coroutine_handle<> h;
    bool start;
  };

  int epfd = -1;
  int wakefd = -1;
  Registration wakeRegistration{Registration::Wake, nullptr};

  // The loop's thread only.
  std::vector<Entry> ready;    // resumed in the next turn
  std::vector<Entry> running;  // this turn's, from runAt on
  size_t runAt = 0;
  Clock::time_point wakeTime = Clock::time_point::max();
  SleepState* sleepers = nullptr;

  // Other threads': posts and stop, under `mutex`.
  std::mutex mutex;
  std::vector<Entry> incoming;
  bool signalled = false;  // the eventfd was written since the loop took `incoming`
  std::atomic<bool> stopped{false};

  void push(std::coroutine_handle<> h) { ready.push_back({h, false}); }

  // A write to the eventfd, unless one is already unread; under `mutex`.
  void signal() {
    if (signalled) return;
    signalled = true;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakefd, &one, sizeof one);
  }

  void takeIncoming() {
    uint64_t count;
    // Read before taking the queue: a post after the take writes again.
    [[maybe_unused]] ssize_t n = ::read(wakefd, &count, sizeof count);
    std::lock_guard lock(mutex);
    signalled = false;
    ready.insert(ready.end(), incoming.begin(), incoming.end());
    incoming.clear();
  }

  Clock::time_point earliest() const {
    Clock::time_point t = wakeTime;
    for (SleepState* s = sleepers; s; s = s->next)
      if (s->when < t) t = s->when;
    return t;
  }

  int timeoutMs() const {
    if (!ready.empty()) return 0;
    const Clock::time_point t = earliest();
    if (t == Clock::time_point::max()) return -1;
    const Clock::time_point now = Clock::now();
    if (t <= now) return 0;
    // Rounded up: a wake before the time would only wait again.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
  }

  void link(SleepState& s) {
    s.loop = this;
    s.prev = nullptr;
    s.next = sleepers;
    if (sleepers) sleepers->prev = &s;
    sleepers = &s;
  }

  void unlink(SleepState& s) {
    if (s.prev)
      s.prev->next = s.next;
    else
      sleepers = s.next;
    if (s.next) s.next->prev = s.prev;
    s.prev = s.next = nullptr;
    s.loop = nullptr;
  }

  void wakeSleepers(Clock::time_point now) {
    for (SleepState* s = sleepers; s;) {
      SleepState* next = s->next;
      if (s->when <= now) {
        unlink(*s);
        push(s->waiter);
      }
      s = next;
    }
  }

  void onSocket(SocketState& s, uint32_t events);
  void onAcceptor(AcceptorState& a);

  // Finishes this turn's queue, then the next one's.
  void runReady() {
    if (runAt == running.size()) {
      running.clear();
      runAt = 0;
      running.swap(ready);
    }
    // The index moves on first, so a throwing coroutine is not resumed again.
    while (runAt < running.size()) running[runAt++].h.resume();
  }

  ~EpollLoop() {
    auto destroyUnstarted = [](std::vector<Entry>& q, size_t from) {
      for (size_t i = from; i < q.size(); ++i)
        if (q[i].start) q[i].h.destroy();
    };
    destroyUnstarted(running, runAt);
    destroyUnstarted(ready, 0);
    destroyUnstarted(incoming, 0);
    if (wakefd >= 0) ::close(wakefd);
    if (epfd >= 0) ::close(epfd);
  }
};

namespace {

// The loop whose run() is on this thread, for posts that need no eventfd.
thread_local EpollLoop* current = nullptr;

// What the kernel says a read left unread (TCP_INQ), a received end of
// stream counting as one; -1 when it attached nothing.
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

// One read into `room`: true with the count, an end of stream or an error;
// false when nothing had come (EAGAIN), which clears `readable`.
bool tryRead(SocketState& s, std::span<char> room, size_t& got, std::error_code& ec) {
  assert(!room.empty());
  iovec iov{room.data(), room.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  for (;;) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(s.fd, &msg, 0);
    got = 0;
    if (n > 0) {
      got = static_cast<size_t>(n);
      ec.clear();
      if (unreadAfter(msg) == 0) s.readable = false;
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      s.readable = false;
      return false;
    }
    // An end or a failure is found again by any later read: readable stays.
    ec = n == 0 ? std::error_code(Net::EndOfStream) : systemError(errno);
    return true;
  }
}

bool trySinkRead(SocketState& s, ReadSink& sink, size_t& got, std::error_code& ec) {
  const bool done = tryRead(s, sink.space(), got, ec);
  sink.settle(got);
  return done;
}

// One send of the non-empty pieces; the count, consumed from them, or -1
// with errno.
ssize_t sendPieces(int fd, Pieces& pieces) {
  iovec iov[4];
  size_t count = 0;
  for (std::string_view p : pieces)
    if (!p.empty()) iov[count++] = {const_cast<char*>(p.data()), p.size()};
  if (count == 0) return 0;
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = count;
  ssize_t n;
  do n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return n;
  size_t left = static_cast<size_t>(n);
  for (std::string_view& p : pieces) {
    const size_t take = std::min(left, p.size());
    p.remove_prefix(take);
    left -= take;
  }
  return n;
}

bool allEmpty(const Pieces& pieces) {
  for (std::string_view p : pieces)
    if (!p.empty()) return false;
  return true;
}

// The Send's one attempt: true once done (bytes sent or an error).
bool trySend(SocketState& s, Socket::Send& send) {
  if (allEmpty(send.pieces)) {
    send.sent = 0;
    send.ec.clear();
    return true;
  }
  const ssize_t n = sendPieces(s.fd, send.pieces);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    s.writable = false;
    return false;
  }
  if (n < 0) {
    send.sent = 0;
    send.ec = systemError(errno);
    return true;
  }
  send.sent = static_cast<size_t>(n);
  send.ec.clear();
  // A short send filled the buffer: an edge comes when it has room again.
  if (!allEmpty(send.pieces)) s.writable = false;
  return true;
}

}  // namespace

void EpollLoop::onSocket(SocketState& s, uint32_t events) {
  if (events & kReadSide) {
    s.readable = true;
    if (s.reader) {
      bool done = true;
      if (s.readerIsRead) {
        auto& r = *static_cast<Socket::Read*>(s.reader);
        done = trySinkRead(s, r.sink, r.got, r.ec);
      } else {
        static_cast<Socket::Readable*>(s.reader)->ec.clear();
      }
      if (done) {
        s.reader = nullptr;
        push(std::exchange(s.readWaiter, {}));
      }
    }
  }
  if (events & kWriteSide) {
    s.writable = true;
    if (s.writer && trySend(s, *static_cast<Socket::Send*>(s.writer))) {
      s.writer = nullptr;
      push(std::exchange(s.writeWaiter, {}));
    }
  }
}

void EpollLoop::onAcceptor(AcceptorState& a) {
  a.readable = true;
  if (!a.waiter) {
    // Level-triggered: a queue nobody here waits on would wake every turn,
    // so a loop with nothing else to run leaves it to the others until it
    // accepts again (one that is about to resume its acceptor keeps it).
    if (ready.empty()) {
      ::epoll_ctl(epfd, EPOLL_CTL_DEL, a.fd, nullptr);
      a.registered = false;
    }
    return;
  }
  auto& w = *static_cast<Acceptor::Accept*>(a.waiter);
  Accepted got = w.acceptor.acceptNow(w.target, w.ec);
  if (w.ec == Net::WouldBlock) return;
  w.result = std::move(got);
  a.waiter = nullptr;
  push(std::exchange(a.waiterHandle, {}));
}

AcceptedState::~AcceptedState() {
  if (fd >= 0) ::close(fd);
}

// ---- Loop --------------------------------------------------------------------

Loop::Loop(std::error_code& ec) {
  state_.impl = new EpollLoop;
  EpollLoop& l = *state_.impl;
  l.epfd = ::epoll_create1(EPOLL_CLOEXEC);
  if (l.epfd < 0) {
    ec = systemError(errno);
    return;
  }
  l.wakefd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (l.wakefd < 0) {
    ec = systemError(errno);
    return;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &l.wakeRegistration;
  if (::epoll_ctl(l.epfd, EPOLL_CTL_ADD, l.wakefd, &ev) != 0) {
    ec = systemError(errno);
    return;
  }
  ec.clear();
}

Loop::~Loop() {
  // A sleep outliving its loop finds itself unlinked.
  while (SleepState* s = state_.impl->sleepers) state_.impl->unlink(*s);
  delete state_.impl;
}

void Loop::run(LoopClient& client) {
  EpollLoop& l = *state_.impl;
  assert(l.epfd >= 0);
  EpollLoop* const outer = std::exchange(current, &l);
  struct Restore {
    EpollLoop* outer;
    ~Restore() { current = outer; }
  } restore{outer};

  epoll_event events[64];
  while (!l.stopped.load(std::memory_order_relaxed)) {
    // What a throwing coroutine left of its turn runs before the next wait.
    if (l.runAt < l.running.size()) {
      l.runReady();
      continue;
    }
    int n = ::epoll_wait(l.epfd, events, 64, l.timeoutMs());
    if (n < 0) n = 0;  // EINTR
    for (int i = 0; i < n; ++i) {
      auto& reg = *static_cast<Registration*>(events[i].data.ptr);
      switch (reg.kind) {
        case Registration::Wake:
          l.takeIncoming();
          break;
        case Registration::Socket:
          l.onSocket(*static_cast<SocketState*>(reg.owner), events[i].events);
          break;
        case Registration::Acceptor:
          l.onAcceptor(*static_cast<AcceptorState*>(reg.owner));
          break;
      }
    }
    if (l.wakeTime != Clock::time_point::max() || l.sleepers) {
      const Clock::time_point now = Clock::now();
      l.wakeSleepers(now);
      if (l.wakeTime <= now) {
        l.wakeTime = Clock::time_point::max();
        client.timeIsDue(now);
      }
    }
    l.runReady();
  }
}

void Loop::stop() {
  EpollLoop& l = *state_.impl;
  l.stopped.store(true, std::memory_order_relaxed);
  if (current == &l) return;
  std::lock_guard lock(l.mutex);
  l.signal();
}

void Loop::post(std::coroutine_handle<> h, bool start) {
  EpollLoop& l = *state_.impl;
  if (current == &l) {
    l.ready.push_back({h, start});
    return;
  }
  std::lock_guard lock(l.mutex);
  l.incoming.push_back({h, start});
  l.signal();
}

void Loop::wakeAt(Clock::time_point when) { state_.impl->wakeTime = when; }

void Loop::Sleep::await_suspend(std::coroutine_handle<> h) {
  state.when = when;
  state.waiter = h;
  loop.state().impl->link(state);
}

Loop::Sleep::~Sleep() {
  if (state.loop) state.loop->unlink(state);
}

// ---- Socket --------------------------------------------------------------------

// The socket joins the poller only when it first has to wait: a connection
// whose request came with it and whose reply closes it (Connection: close)
// is served without a registration at all. Joining late misses nothing, as
// the poller reports at once what the socket is ready for when it is added.
Socket::Socket(Loop& loop, Accepted&& connection, std::error_code& ec) {
  state_.registration = {Registration::Socket, &state_};
  state_.loop = loop.state().impl;
  state_.fd = std::exchange(connection.state.fd, -1);
  ec.clear();
}

namespace {

// Before a wait: the socket on the poller, once; false (with `ec`) when the
// system refuses it.
bool joinPoller(SocketState& s, std::error_code& ec) {
  if (s.registered) return true;
  epoll_event ev{};
  ev.events = kSocketEvents;
  ev.data.ptr = &s.registration;
  if (::epoll_ctl(s.loop->epfd, EPOLL_CTL_ADD, s.fd, &ev) != 0) {
    ec = systemError(errno);
    return false;
  }
  s.registered = true;
  return true;
}

}  // namespace

Socket::~Socket() {
  cancel();
  // Closing the only descriptor of the socket takes it off the epoll too.
  if (state_.fd >= 0) ::close(state_.fd);
}

size_t Socket::readNow(ReadSink& sink, std::error_code& ec) {
  size_t got = 0;
  if (!trySinkRead(state_, sink, got, ec)) ec = Net::WouldBlock;
  return got;
}

size_t Socket::readNow(std::span<char> into, std::error_code& ec) {
  size_t got = 0;
  if (!tryRead(state_, into, got, ec)) ec = Net::WouldBlock;
  return got;
}

bool Socket::Read::await_ready() {
  SocketState& s = socket.state();
  assert(!s.reader);
  // A read that skips its try cannot miss bytes: `readable` is false only
  // while no edge has come since a read found the socket empty, and bytes
  // arriving after that raise an edge, which performs this read.
  return s.readable && trySinkRead(s, sink, got, ec);
}

void Socket::Read::await_suspend(std::coroutine_handle<> h) {
  SocketState& s = socket.state();
  assert(!s.readable);
  if (!joinPoller(s, ec)) {
    got = 0;
    s.loop->push(h);
    return;
  }
  s.reader = this;
  s.readerIsRead = true;
  s.readWaiter = h;
}

size_t Socket::Read::await_resume() { return got; }

bool Socket::drained() const { return !state_.readable; }

// Where no read has found the socket empty since the last edge, whether
// bytes are there is not known: a peek tells, without taking them.
bool Socket::Readable::await_ready() {
  SocketState& s = socket.state();
  assert(!s.reader);
  if (s.readable) {
    char byte;
    ssize_t n;
    do n = ::recv(s.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) s.readable = false;
  }
  if (s.readable) ec.clear();
  return s.readable;
}

void Socket::Readable::await_suspend(std::coroutine_handle<> h) {
  SocketState& s = socket.state();
  if (!joinPoller(s, ec)) {
    s.loop->push(h);
    return;
  }
  s.reader = this;
  s.readerIsRead = false;
  s.readWaiter = h;
}

size_t Socket::sendNow(Pieces& pieces, std::error_code& ec) {
  ec.clear();
  const ssize_t n = sendPieces(state_.fd, pieces);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      state_.writable = false;
      ec = Net::WouldBlock;
    } else {
      ec = systemError(errno);
    }
    return 0;
  }
  if (!allEmpty(pieces)) {
    state_.writable = false;
    ec = Net::WouldBlock;
  }
  return static_cast<size_t>(n);
}

void Socket::Send::await_suspend(std::coroutine_handle<> h) {
  SocketState& s = socket.state();
  assert(!s.writer);
  // Room already known: one try now, resumed next turn if it was enough.
  if ((s.writable && trySend(s, *this)) || !joinPoller(s, ec)) {
    s.loop->push(h);
    return;
  }
  s.writer = this;
  s.writeWaiter = h;
}

size_t Socket::Send::await_resume() { return sent; }

void Socket::cancel() {
  SocketState& s = state_;
  if (s.reader) {
    if (s.readerIsRead) {
      auto& r = *static_cast<Read*>(s.reader);
      r.got = 0;
      r.ec = Net::Cancelled;
    } else {
      static_cast<Readable*>(s.reader)->ec = Net::Cancelled;
    }
    s.reader = nullptr;
    s.loop->push(std::exchange(s.readWaiter, {}));
  }
  if (s.writer) {
    auto& w = *static_cast<Send*>(s.writer);
    w.sent = 0;
    w.ec = Net::Cancelled;
    s.writer = nullptr;
    s.loop->push(std::exchange(s.writeWaiter, {}));
  }
}

void Socket::shutdownSend() { ::shutdown(state_.fd, SHUT_WR); }

Accepted Socket::moveOut(PeerAddress peer, std::error_code& ec) {
  assert(!state_.reader && !state_.writer);
  if (state_.registered && ::epoll_ctl(state_.loop->epfd, EPOLL_CTL_DEL, state_.fd, nullptr) != 0) {
    ec = systemError(errno);
    return {};
  }
  ec.clear();
  return Accepted{AcceptedState(std::exchange(state_.fd, -1)), peer};
}

bool canMoveConnections() { return true; }

// ---- Listener ------------------------------------------------------------------

Listener::~Listener() { close(); }

std::error_code Listener::open(std::array<uint8_t, 4> host, uint16_t port, const char*& step) {
  close();
  step = "socket";
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return systemError(errno);
  auto fail = [fd] {
    const int code = errno;
    ::close(fd);
    return systemError(code);
  };
  const int on = 1;
  // Lets a restart bind over its previous run's TIME_WAIT connections only:
  // Linux still refuses a port another socket listens on.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  std::memcpy(&addr.sin_addr, host.data(), 4);
  step = "bind";
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail();
  step = "listen";
  if (::listen(fd, SOMAXCONN) != 0) return fail();
  // Copied to every accepted socket. Without TCP_INQ (before Linux 4.18)
  // reads never report the socket emptied, and each wait costs a read that
  // finds nothing.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_INQ, &on, sizeof on);
  state_.fd.store(fd);
  return {};
}

bool Listener::isOpen() const { return state_.fd.load() >= 0; }

uint16_t Listener::port() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(state_.fd.load(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

void Listener::close() {
  const int fd = state_.fd.exchange(-1);
  if (fd >= 0) ::close(fd);
}

bool eachLoopAccepts() { return true; }

// ---- Acceptor ------------------------------------------------------------------

namespace {

bool addAcceptor(AcceptorState& a) {
  epoll_event ev{};
  // The kernel wakes one waiting loop per connection, the first registered first.
  ev.events = EPOLLIN | EPOLLEXCLUSIVE;
  ev.data.ptr = &a.registration;
  a.registered = ::epoll_ctl(a.loop->epfd, EPOLL_CTL_ADD, a.fd, &ev) == 0;
  return a.registered;
}

}  // namespace

Acceptor::Acceptor(Loop& loop, Listener& listener, std::error_code& ec) {
  state_.registration = {Registration::Acceptor, &state_};
  state_.listener = &listener.state();
  state_.fd = listener.state().fd.load();
  state_.loop = loop.state().impl;
  if (!addAcceptor(state_)) {
    ec = systemError(errno);
    return;
  }
  ec.clear();
}

Acceptor::~Acceptor() {
  cancel();
  // A closed listener left every epoll already; its number may be another's now.
  if (state_.registered && state_.listener->fd.load() == state_.fd)
    ::epoll_ctl(state_.loop->epfd, EPOLL_CTL_DEL, state_.fd, nullptr);
}

Accepted Acceptor::acceptNow([[maybe_unused]] Loop& target, std::error_code& ec) {
  assert(target.state().impl == state_.loop);
  if (state_.listener->fd.load() != state_.fd) {
    ec = Net::Cancelled;
    return {};
  }
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  int fd;
  do fd = ::accept4(state_.fd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      state_.readable = false;
      ec = Net::WouldBlock;
    } else {
      ec = systemError(errno);
    }
    return {};
  }
  // Whether more are queued is left to the poller, which reports the
  // listener again while any is: a burst is taken one a turn, each beside
  // the loop's other work, and a lone connection costs no accept that
  // finds nothing.
  state_.readable = false;
  ec.clear();
  Accepted out{AcceptedState(fd), {}};
  if (addr.sin_family == AF_INET) {
    std::memcpy(out.peer.ipv4.data(), &addr.sin_addr, 4);
    out.peer.port = ntohs(addr.sin_port);
  }
  return out;
}

void Acceptor::Accept::await_suspend(std::coroutine_handle<> h) {
  AcceptorState& a = acceptor.state();
  assert(!a.waiter);
  if (a.readable) {
    result = acceptor.acceptNow(target, ec);
    if (ec != Net::WouldBlock) {
      a.loop->push(h);
      return;
    }
  }
  if (!a.registered && !addAcceptor(a)) {
    ec = systemError(errno);
    a.loop->push(h);
    return;
  }
  a.waiter = this;
  a.waiterHandle = h;
}

Accepted Acceptor::Accept::await_resume() { return std::move(result); }

void Acceptor::cancel() {
  if (!state_.waiter) return;
  static_cast<Accept*>(state_.waiter)->ec = Net::Cancelled;
  state_.waiter = nullptr;
  state_.loop->push(std::exchange(state_.waiterHandle, {}));
}

unsigned descriptorsPerLoop() { return 2; }

const char* acceptCallName() { return "accept4"; }

}  // namespace os
