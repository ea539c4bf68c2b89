#pragma once
// Non-blocking socket I/O under the connection's deadlines, which are kept
// and reported here. Deadlines are plain time points; the worker's one
// deadline timer cancels a wait that has outlived its deadline, so no timer
// is armed per request.
#include <array>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <string_view>
#include <system_error>

#include "os/os.hpp"

namespace http {

class Worker;

// A deadline that passed, named for what it bounds: the error of a read or
// write that outlived it.
enum class DeadlinePassed {
  Idle = 1,  // the wait for the next request on a kept connection
  Head,      // reading the request head
  Body,      // reading the request body (the head's deadline: one read timeout covers both)
  Write,     // handling the request and writing the reply
  Linger,    // the lingering close's wait for silence, or its bound
};
const std::error_category& deadlineCategory();
inline std::error_code make_error_code(DeadlinePassed d) { return {static_cast<int>(d), deadlineCategory()}; }

class SocketIo {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::time_point kNever = Clock::time_point::max();
  enum class Wait { None, Read, Write };
  // Up to four pieces of one reply, sent with one system call where the socket allows.
  using Parts = std::array<std::string_view, 4>;

  SocketIo(Worker& worker, asio::ip::tcp::socket socket);
  ~SocketIo();
  SocketIo(const SocketIo&) = delete;
  SocketIo& operator=(const SocketIo&) = delete;

  asio::ip::tcp::socket& socket() { return socket_; }

  // The deadlines, each set as the request loop enters the step it bounds
  // (Connection::enter). The read deadline is the idle wait's, then the
  // request's, for its head and then its body; the write deadline runs
  // from the end of the head.
  void waitForRequestUntil(Clock::time_point t) {
    reading_ = DeadlinePassed::Idle;
    readDeadline_ = t;
  }
  void readRequestUntil(Clock::time_point t) {
    reading_ = DeadlinePassed::Head;
    readDeadline_ = t;
    writeDeadline_ = kNever;
  }
  void replyUntil(Clock::time_point t) {
    reading_ = DeadlinePassed::Body;
    writeDeadline_ = t;
  }
  Clock::time_point readDeadline() const { return readDeadline_; }
  // Bytes written to the socket so far.
  uint64_t bytesSent() const { return sent_; }

  // Called by the worker's deadline timer: cancels a wait whose deadline
  // has passed; returns the deadline of a wait still ahead, else kNever.
  Clock::time_point expireIfDue(Clock::time_point now);
  size_t slot = 0;  // this socket's index in the worker's list

  // Reads what has arrived, waiting for it until the read deadline.
  asio::awaitable<size_t> readSome(char* dst, size_t n, std::error_code& ec);

  // Reads into `sink` what has arrived, waiting for it first if nothing
  // has (os::readArriving), until the read deadline; the sink gives its
  // room only once bytes are there. Not a coroutine, so a read costs no
  // frame of its own: callers co_await the operation and pass its error
  // through waitResult().
  asio::awaitable<size_t> readArriving(os::ReadSink& sink, std::error_code& ec);
  // Reads into `sink` what has arrived, without waiting (os::readNow);
  // would_block when nothing has.
  size_t readNow(os::ReadSink& sink, std::error_code& ec) {
    return os::readNow(socket_, sink, readState_, ec);
  }
  // Waits for bytes to read, in the same way.
  asio::awaitable<void> waitReadable(std::error_code& ec);
  std::error_code waitResult(std::error_code ec);

  // Writes what the socket takes now, consuming it from `parts`; false when
  // the rest has to wait for the socket (then co_await send()).
  bool sendNow(Parts& parts, std::error_code& ec);
  asio::awaitable<std::error_code> send(Parts parts);
  // A write failed or outlived the write deadline: the stream is broken.
  bool writeFailed() const { return writeFailed_; }

  // Half-closes, so the peer sees the end of the reply at once, then reads
  // and throws away what it still sends until its end of stream or
  // `silence` without input (bounded in time and bytes), then the caller
  // closes: a peer still sending can read the reply, as no reset cuts it off.
  asio::awaitable<void> lingeringClose(std::chrono::milliseconds silence);

 private:
  // Every wait starts here, so the worker's timer covers its deadline.
  void startWait(Wait w);
  asio::awaitable<void> yieldTurn();
  static constexpr size_t kPeerDone = static_cast<size_t>(-1);
  size_t discardArrived();

  Worker& worker_;
  asio::ip::tcp::socket socket_;
  Clock::time_point readDeadline_ = kNever;
  Clock::time_point writeDeadline_ = kNever;
  Wait waiting_ = Wait::None;
  DeadlinePassed reading_ = DeadlinePassed::Head;  // what the read deadline bounds now
  // Bytes moved since the socket last made this connection wait, and how
  // many it may move before it lets the thread's other connections run.
  static constexpr size_t kFairShare = 256 << 10;
  size_t movedSinceWait_ = 0;
  os::ReadState readState_;
  uint64_t sent_ = 0;
  bool cancelled_ = false;  // the deadline timer ended the current wait
  bool writeFailed_ = false;
};

}  // namespace http

template <>
struct std::is_error_code_enum<http::DeadlinePassed> : std::true_type {};
