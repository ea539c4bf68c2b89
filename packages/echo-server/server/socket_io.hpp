#pragma once
// A connection's socket I/O under its deadlines, which are kept and
// reported here. A deadline is one value, what it bounds and when; the
// worker keeps the sockets in order of their earliest (worker.hpp) and ends
// a wait that outlives its deadline, so no timer is armed per request.
#include <chrono>
#include <cstdint>
#include <string_view>
#include <system_error>

#include "base/task.hpp"
#include "os/loop.hpp"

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
  using Clock = os::Clock;
  static constexpr Clock::time_point kNever = Clock::time_point::max();
  // Up to four pieces of one reply, sent with one system call where the socket allows.
  using Parts = os::Pieces;

  // When a side's waits give up, and the error they then end with.
  struct Deadline {
    Clock::time_point when = kNever;
    DeadlinePassed what = DeadlinePassed::Head;
  };

  // Joins the worker's loop with the connection; `ec` when it cannot.
  SocketIo(Worker& worker, os::Accepted&& connection, std::error_code& ec);
  ~SocketIo();
  SocketIo(const SocketIo&) = delete;
  SocketIo& operator=(const SocketIo&) = delete;

  // The deadlines of reads and of writes, each set as the request loop
  // enters the step it bounds (Connection::enter).
  void setDeadlines(Deadline read, Deadline write) {
    read_ = read;
    write_ = write;
  }
  Deadline readDeadline() const { return read_; }
  // Bytes written to the socket so far.
  uint64_t bytesSent() const { return sent_; }

  // The worker's deadline order: the time it keeps this socket under, and
  // the call it makes once that time has come, which ends a wait whose
  // deadline has passed and returns the time to keep it under next
  // (kNever: none, as it waits for nothing).
  Clock::time_point keptUntil = kNever;
  size_t heapSlot = 0;
  Clock::time_point deadlineDue(Clock::time_point now);

  // Reads what has arrived, waiting for it until the read deadline.
  base::Task<size_t> readSome(char* dst, size_t n, std::error_code& ec);

  // Reads into `sink` what has arrived, waiting for it first if nothing
  // has (os::Socket::read), until the read deadline; the sink gives its room
  // only once bytes are there. Not a coroutine, so a read costs no frame of
  // its own: callers co_await the operation and pass its error through
  // waitResult().
  os::Socket::Read readArriving(os::ReadSink& sink, std::error_code& ec) {
    startWait(Wait::Read);
    return socket_.read(sink, ec);
  }
  // Reads into `sink` what has arrived, without waiting; Net::WouldBlock
  // when nothing has.
  size_t readNow(os::ReadSink& sink, std::error_code& ec) { return socket_.readNow(sink, ec); }
  // The error a wait ended with, or the deadline that ended it.
  std::error_code waitResult(std::error_code ec);

  // Writes what the socket takes now, consuming it from `parts`; false when
  // the rest has to wait for the socket (then co_await send()).
  bool sendNow(Parts& parts, std::error_code& ec);
  base::Task<std::error_code> send(Parts parts);
  // A write failed or outlived the write deadline: the stream is broken.
  bool writeFailed() const { return writeFailed_; }

  // Half-closes, so the peer sees the end of the reply at once, then reads
  // and throws away what it still sends until its end of stream or
  // `silence` without input (bounded in time and bytes), then the caller
  // closes: a peer still sending can read the reply, as no reset cuts it off.
  base::Task<void> lingeringClose(std::chrono::milliseconds silence);

  // Takes the connection off this worker's loop for another's, with no
  // wait pending.
  os::Accepted moveOut(std::error_code& ec) { return socket_.moveOut({}, ec); }

 private:
  enum class Wait : uint8_t { None, Read, Write };
  // Every wait starts here, so the worker keeps the socket under its deadline.
  void startWait(Wait w);
  struct YieldTurn;
  YieldTurn yieldTurn();
  static constexpr size_t kPeerDone = static_cast<size_t>(-1);
  size_t discardArrived();

  Worker& worker_;
  os::Socket socket_;
  Deadline read_;
  Deadline write_{kNever, DeadlinePassed::Write};
  Wait waiting_ = Wait::None;
  bool cancelled_ = false;  // the deadline ended the current wait
  bool writeFailed_ = false;
  // Bytes moved since the socket last made this connection wait, and how
  // many it may move before it lets the thread's other connections run.
  static constexpr size_t kFairShare = 256 << 10;
  size_t movedSinceWait_ = 0;
  uint64_t sent_ = 0;
};

}  // namespace http

template <>
struct std::is_error_code_enum<http::DeadlinePassed> : std::true_type {};
