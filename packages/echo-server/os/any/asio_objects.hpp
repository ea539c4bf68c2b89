#pragma once
// The Asio objects behind the states of any/asio_state.hpp, and the small
// steps the loop and both socket files share: read only by the Asio
// backend's own files.
#include <asio/basic_stream_socket.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <coroutine>
#include <map>
#include <optional>
#include <utility>

#include "os/loop.hpp"

namespace os {

// Sockets name the context's own executor type: no type-erased executor
// between a completion and the handler it runs.
using Stream = asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;

// The system's own handle of a socket (Asio's handle type on Windows is a
// class around it).
#ifdef _WIN32
using NativeSocket = SOCKET;
inline const NativeSocket kNoSocket = INVALID_SOCKET;
#else
using NativeSocket = int;
inline constexpr NativeSocket kNoSocket = -1;
#endif

struct AsioSleep;

struct AsioLoop {
  // Declared before the context: a root the context destroys unrun may hold
  // a pending Sleep, which takes itself out of this table.
  Clock::time_point wake = Clock::time_point::max();
  std::multimap<Clock::time_point, AsioSleep*> sleeps;
  // One thread runs it. Locking stays on: connections are accepted into a
  // serving loop's context from the accepting loop's thread.
  asio::io_context context{1};
  // Keeps the context from stopping itself whenever it runs out of work.
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
};

struct AsioSleep {
  AsioLoop* loop = nullptr;
  std::multimap<Clock::time_point, AsioSleep*>::iterator at;
  std::coroutine_handle<> waiting;
  bool pending = false;
};

// A connection's socket, on its loop's context; or, taken off its loop
// (moveOut) and not yet on another, only the system's handle.
struct AsioSocket {
  std::optional<Stream> socket;
  NativeSocket loose = kNoSocket;
  asio::ip::tcp::endpoint peer;  // filled by an accept into this socket
  // Completions still to come. A Socket destroyed while some are pending
  // leaves this object to the last of them (`orphaned`).
  unsigned pending = 0;
  bool orphaned = false;
  AsioSocket() = default;
  explicit AsioSocket(asio::io_context& context) { socket.emplace(context); }
  ~AsioSocket();
};

// Counts a completion handler as pending on its socket for as long as the
// handler lives, run or not (a context destroys unrun handlers), and frees
// an orphaned socket with the last one.
class PendingOn {
 public:
  explicit PendingOn(AsioSocket* s) : s_(s) { ++s_->pending; }
  PendingOn(PendingOn&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  PendingOn& operator=(PendingOn&&) = delete;
  ~PendingOn() {
    if (s_ && --s_->pending == 0 && s_->orphaned) AsioFree{}(s_);
  }
  AsioSocket& socket() const { return *s_; }
  bool orphaned() const { return s_->orphaned; }

 private:
  AsioSocket* s_;
};

// Asio's portable outcomes as this seam names them; the system's errors
// pass through, in the C++ library's system category (on Windows Asio keeps
// a category of its own for them).
inline std::error_code netError(const std::error_code& ec) {
  if (!ec) return ec;
  if (ec == asio::error::eof) return Net::EndOfStream;
  if (ec == asio::error::operation_aborted) return Net::Cancelled;
  if (ec == asio::error::would_block || ec == asio::error::try_again) return Net::WouldBlock;
  if (ec.category() == asio::error::get_system_category()) return {ec.value(), std::system_category()};
  return ec;
}

// The completion of a readiness wait (Socket::readable): its outcome,
// then the waiting coroutine resumed.
struct Ready {
  std::error_code* ec;
  std::coroutine_handle<> waiting;
  PendingOn on;
  void operator()(const std::error_code& e) {
    *ec = on.orphaned() ? make_error_code(Net::Cancelled) : netError(e);
    waiting.resume();
  }
};

// A non-blocking read into `into`: the count, or 0 with `ec`. A read that
// found nothing, or filled less than its room, leaves the socket drained.
inline size_t readSome(Stream& socket, std::span<char> into, std::error_code& ec, bool& drained) {
  const size_t n = socket.read_some(asio::buffer(into.data(), into.size()), ec);
  ec = netError(ec);
  drained = ec == Net::WouldBlock || (!ec && n < into.size());
  return ec ? 0 : n;
}

inline size_t readSome(Stream& socket, ReadSink& sink, std::error_code& ec, bool& drained) {
  const size_t n = readSome(socket, sink.space(), ec, drained);
  sink.settle(n);
  return n;
}

inline std::array<asio::const_buffer, 4> buffersOf(const Pieces& pieces) {
  return {asio::buffer(pieces[0]), asio::buffer(pieces[1]), asio::buffer(pieces[2]), asio::buffer(pieces[3])};
}

inline void consume(Pieces& pieces, size_t n) {
  for (std::string_view& piece : pieces) {
    const size_t take = std::min(n, piece.size());
    piece.remove_prefix(take);
    n -= take;
  }
}

// A non-blocking send of what the socket takes now, consumed from `pieces`.
inline size_t sendSome(Stream& socket, Pieces& pieces, std::error_code& ec) {
  size_t total = 0;
  for (std::string_view piece : pieces) total += piece.size();
  const size_t n = socket.write_some(buffersOf(pieces), ec);
  ec = netError(ec);
  if (ec) return 0;
  consume(pieces, n);
  if (n < total) ec = Net::WouldBlock;
  return n;
}

// What every accepted connection is set to: its own options, as not every
// system copies the listener's.
inline void prepareAccepted(Stream& socket) {
  std::error_code ignored;
  socket.non_blocking(true, ignored);
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
}

inline PeerAddress peerOf(const asio::ip::tcp::endpoint& endpoint) {
  PeerAddress peer;
  if (endpoint.address().is_v4()) peer.ipv4 = endpoint.address().to_v4().to_bytes();
  peer.port = endpoint.port();
  return peer;
}

}  // namespace os
