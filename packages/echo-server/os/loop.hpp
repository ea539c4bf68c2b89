#pragma once
// The event loop of a worker thread and the sockets it serves: what the
// server waits on (bytes to read, room to write, a new connection, a time)
// as awaitables of this seam's own, so that no layer above names an I/O
// library's type. One backend implements it, picked by the build: on Linux
// the loop's own epoll (unix/epoll_loop.cpp), elsewhere Asio's public API
// (any/asio_loop.cpp; windows/asio_socket.cpp reads through the completion
// port).
//
// Threads: a Loop, and every Socket, Acceptor and wait on it, is used only
// on the thread that runs the loop, but for stop() and post(), which any
// thread may call.
//
// Waits: each awaitable below may be awaited once, by one coroutine at a
// time per direction (one read-side and one write-side wait per socket).
// A wait ends with its result, or with Net::Cancelled once cancel() is
// called on its socket or acceptor; a cancelled wait's coroutine is resumed
// from the loop, never from inside cancel().
#include <array>
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

// The backend's own part of each object, which only it reads.
#ifdef ECHO_EPOLL_LOOP
#include "os/unix/epoll_state.hpp"
#else
#include "os/any/asio_state.hpp"
#endif

namespace os {

using Clock = std::chrono::steady_clock;

// The outcomes of network calls that are not the system's errors, as every
// backend reports them.
enum class Net {
  EndOfStream = 1,  // the peer closed its side
  WouldBlock,       // nothing to read, or no room to write, right now
  Cancelled,        // the wait was ended by cancel()
  Unsupported,      // the system cannot do this (moving a socket on Windows)
};
const std::error_category& netCategory();
inline std::error_code make_error_code(Net n) { return {static_cast<int>(n), netCategory()}; }

}  // namespace os

template <>
struct std::is_error_code_enum<os::Net> : std::true_type {};

namespace os {

// ---- The loop ---------------------------------------------------------------

// What the loop calls back into, on its thread.
class LoopClient {
 public:
  // The time set by Loop::wakeAt has come (it is not set again by itself).
  virtual void timeIsDue(Clock::time_point now) = 0;

 protected:
  ~LoopClient() = default;
};

class Loop {
 public:
  // The loop's own descriptors (poller, wake-up) are made here; `ec` says
  // when the system would not give them.
  explicit Loop(std::error_code& ec);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Runs on the calling thread, resuming what each wait's completion
  // resumes, until stop(). An exception that leaves a resumed coroutine
  // leaves run() too; calling run() again goes on where it stopped.
  void run(LoopClient& client);
  // Makes run() return once the current turn ends; any thread may call it.
  // A stopped loop stays stopped.
  void stop();
  // Resumes `h` on the loop's thread in a later turn; any thread may call
  // it. With `start` set, `h` is a root not yet started (base::TaskRoots):
  // should the loop end before it runs, it is destroyed, unrun, when the
  // loop is; otherwise a handle left queued at the end is dropped, as its
  // root owns it.
  void post(std::coroutine_handle<> h, bool start = false);
  // The loop calls client.timeIsDue() once, at `when` or soon after;
  // Clock::time_point::max() for never. A later call replaces the time.
  // Where the loop's own wait takes a timeout (epoll), this costs no
  // system call.
  void wakeAt(Clock::time_point when);

  // A wait of the current coroutine until `when` (the accept loop's back-off).
  struct Sleep {
    Loop& loop;
    Clock::time_point when;
    SleepState state;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h);
    void await_resume() const noexcept {}
    ~Sleep();
  };
  Sleep sleepUntil(Clock::time_point when) { return Sleep{*this, when, {}}; }

  LoopState& state() { return state_; }

 private:
  LoopState state_;
};

// ---- Connections ------------------------------------------------------------

// A peer's IPv4 address and port.
struct PeerAddress {
  std::array<uint8_t, 4> ipv4{};
  uint16_t port = 0;
};

// A connection taken from the listener, or out of another loop, that is on
// no loop yet (or, on Windows, already on the one it was accepted for).
// Closed when destroyed unless a Socket took it.
struct Accepted {
  AcceptedState state;
  PeerAddress peer;
};

// Where reads put bytes. space() is asked for just before each read and
// settle() told how many bytes that read took (0 when none had come or it
// failed), so a buffer need only be taken once bytes are there and can be
// given back while the socket has none. space() is never empty.
class ReadSink {
 public:
  virtual std::span<char> space() = 0;
  virtual void settle(size_t n) = 0;

 protected:
  ~ReadSink() = default;
};

// Up to four pieces of bytes, sent in order with one system call where the
// system allows it; sending consumes them from the front.
using Pieces = std::array<std::string_view, 4>;

class Socket {
 public:
  // Joins `loop` with the connection; on failure (`ec`) it is closed.
  Socket(Loop& loop, Accepted&& connection, std::error_code& ec);
  ~Socket();  // closes it, ending its waits
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Reads what has arrived, without waiting: the count, or 0 with
  // Net::WouldBlock (nothing yet), Net::EndOfStream or the system's error.
  size_t readNow(ReadSink& sink, std::error_code& ec);
  // Reads what has arrived into a plain buffer, the same way (for bytes
  // read only to be thrown away).
  size_t readNow(std::span<char> into, std::error_code& ec);

  // Reads into `sink` what has arrived, waiting for bytes first when the
  // socket has none. Where the kernel tells how much a read left unread
  // (Linux), a read that left nothing makes the next one wait without a
  // read of its own first: a kept-alive request then costs one wait, one
  // read and one write. On Windows it is one overlapped receive into the
  // sink's space, held while it is pending.
  struct Read {
    Socket& socket;
    ReadSink& sink;
    std::error_code& ec;
    size_t got = 0;
    bool await_ready();
    void await_suspend(std::coroutine_handle<> h);
    size_t await_resume();
  };
  Read read(ReadSink& sink, std::error_code& ec) { return Read{*this, sink, ec}; }
  // Whether the last read found the socket emptied (then the next read
  // waits before it reads).
  bool drained() const;

  // Completes when the socket has bytes, an end of stream or an error to read.
  struct Readable {
    Socket& socket;
    std::error_code& ec;
    bool await_ready();
    void await_suspend(std::coroutine_handle<> h);
    void await_resume() const noexcept {}
  };
  Readable readable(std::error_code& ec) { return Readable{*this, ec}; }

  // Sends what the socket takes now, consuming it from `pieces`: the count,
  // with Net::WouldBlock when it took less than all (or nothing), or the
  // system's error.
  size_t sendNow(Pieces& pieces, std::error_code& ec);
  // Sends some of `pieces`, waiting for room first: completes with the
  // count sent (at least one byte) and consumes it, or 0 with the error.
  struct Send {
    Socket& socket;
    Pieces& pieces;
    std::error_code& ec;
    size_t sent = 0;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h);
    size_t await_resume();
  };
  Send send(Pieces& pieces, std::error_code& ec) { return Send{*this, pieces, ec}; }

  // Ends the pending waits with Net::Cancelled.
  void cancel();
  // No more bytes to send: the peer reads an end of stream after what was sent.
  void shutdownSend();

  // Takes the connection off this loop, open, with no wait pending, for
  // another loop's Socket; Net::Unsupported where sockets stay with their
  // first loop (canMoveConnections()).
  Accepted moveOut(PeerAddress peer, std::error_code& ec);

  SocketState& state() { return state_; }

 private:
  SocketState state_;
};

// Whether a connection can move to another loop between requests: not on
// Windows, where a socket stays with the completion port it was first
// bound to.
bool canMoveConnections();

// ---- The listener -----------------------------------------------------------

class Listener {
 public:
  Listener() = default;
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Opens a non-blocking listener on host:port. A port in use by any other
  // socket fails the bind, while a restart is not kept off its port by the
  // previous run's closing connections. Where the system copies options to
  // accepted sockets (Linux), it sets those its connections need. On
  // failure, `step` names the call that failed ("socket", "bind" or
  // "listen") and the listener stays closed.
  std::error_code open(std::array<uint8_t, 4> host, uint16_t port, const char*& step);
  bool isOpen() const;
  uint16_t port() const;
  // Closes it; the acceptors' waits end (Net::Cancelled) on their loops.
  // Only after every loop with an Acceptor has stopped.
  void close();

  ListenerState& state() { return state_; }

 private:
  ListenerState state_;
};

// Whether every loop may accept connections for itself from the one
// listener, the system waking one idle loop for each (Linux: each loop's
// poller holds the listener, exclusive). Elsewhere one loop accepts, and
// places each connection on the loop that serves it (`target`).
bool eachLoopAccepts();

// The listener as one loop waits on it.
class Acceptor {
 public:
  Acceptor(Loop& loop, Listener& listener, std::error_code& ec);
  ~Acceptor();
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  // Takes a queued connection for `target` (this acceptor's loop where
  // eachLoopAccepts()), without waiting: the connection, or `ec`
  // Net::WouldBlock when none is queued, or the system's error. The
  // connection comes non-blocking, with small writes sent at once (no Nagle
  // delay).
  Accepted acceptNow(Loop& target, std::error_code& ec);
  // The same, waiting for a connection first when none is queued.
  struct Accept {
    Acceptor& acceptor;
    Loop& target;
    std::error_code& ec;
    Accepted result;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h);
    Accepted await_resume();
  };
  Accept accept(Loop& target, std::error_code& ec) { return Accept{*this, target, ec, {}}; }
  void cancel();

  AcceptorState& state() { return state_; }

 private:
  AcceptorState state_;
};

// The descriptors each Loop holds of its own (poller, wake-up), for the
// runtime's plan.
unsigned descriptorsPerLoop();

// Whether accepting may work again later (a reset or aborted pending
// connection, a lack of descriptors or memory).
bool isTemporaryAcceptError(const std::error_code& ec);
// The system call an accept failure is reported under ("accept4").
const char* acceptCallName();

}  // namespace os
