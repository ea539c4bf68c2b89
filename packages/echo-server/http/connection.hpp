#pragma once
// One accepted connection, served by one coroutine: read a request, hand it
// to the handler, finish the reply, then wait for the next request.
// Deadlines are plain time points on the connection; the worker's sweep
// cancels a wait that has outlived its deadline.
#include <array>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "http/chunked.hpp"
#include "http/request_parser.hpp"
#include "http/server.hpp"

namespace http {

class ResponseWriter;
class Worker;

class Connection {
 public:
  using Clock = std::chrono::steady_clock;

  Connection(Worker& worker, const ServerSettings& settings, asio::ip::tcp::socket socket);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Serves an accepted socket until the connection ends.
  static asio::awaitable<void> serveSocket(Worker& worker, const ServerSettings& settings,
                                           asio::ip::tcp::socket socket);

  // Called by the worker's sweep: cancels a wait whose deadline has passed.
  void sweep(Clock::time_point now);

  // Request body, for Body.
  asio::awaitable<size_t> bodyRead(char* dst, size_t n, std::error_code& ec);
  asio::awaitable<std::error_code> bodyReadAll(std::string& out, size_t limit);
  void bodyClose() { body_.closed = true; }

  // Reply side, for ResponseWriter.
  // Sends up to four pieces with one system call where the socket allows.
  using Parts = std::array<std::string_view, 4>;
  asio::awaitable<std::error_code> send(Parts parts);
  // Writes what the socket takes now, consuming it from `parts`; false when
  // the rest has to wait for the socket (then co_await send()).
  bool sendNow(Parts& parts, std::error_code& ec);
  // Deals with an unread request body just before the header block goes
  // out; may mark the connection to be closed. True when the body is too
  // large to drain.
  asio::awaitable<bool> settleBodyBeforeReply();
  bool bodyNeedsSettling() const;
  bool closeAfterReply() const { return closeAfterReply_; }
  void setCloseAfterReply() { closeAfterReply_ = true; }
  bool wantsHttp10KeepAlive() const { return wants10KeepAlive_; }
  bool unreadContinueBody() const { return continueArmed_ && !body_.eof; }

 private:
  enum class Wait { None, Read, Write };
  enum class Mode { None, Length, Chunked };
  struct BodyState {
    Mode mode = Mode::None;
    uint64_t remaining = 0;  // Length: bytes not yet read
    ChunkedDecoder decoder;
    bool eof = false;
    bool closed = false;
    std::error_code error;
  };
  enum class HeadResult { Ok, Closed, Refused };

  asio::awaitable<void> serve();
  asio::awaitable<bool> serveRequest(bool& lastWasPost);
  asio::awaitable<HeadResult> readHead(RequestParser& parser, Refusal& refusal);
  asio::awaitable<void> serveOptionsStar(ResponseWriter& w, Request& req);
  asio::awaitable<void> settleBodyAfterReply();
  asio::awaitable<std::pair<size_t, std::error_code>> discardBody(size_t max);
  asio::awaitable<void> lingeringClose();

  // Socket I/O under the current deadlines.
  asio::awaitable<size_t> readSome(char* dst, size_t n, std::error_code& ec);
  asio::awaitable<void> waitFor(Wait what, std::error_code& ec);
  std::error_code waitResult(std::error_code ec);

  void acquireBuffer();
  void releaseBuffer();
  void reserve(size_t capacity);
  void keepUnreadOnly();
  void logPanic(std::string_view what);
  bool declaresBody() const { return body_.mode != Mode::None; }

  Worker& worker_;
  const ServerSettings& settings_;
  asio::ip::tcp::socket socket_;
  std::string remoteAddr_;
  size_t slot_ = 0;  // index in the worker's list
  friend class Worker;

  Clock::time_point readDeadline_;
  Clock::time_point writeDeadline_;
  Wait waiting_ = Wait::None;
  bool cancelled_ = false;  // the sweep ended the current wait

  // Read buffer: [0, headEnd_) the current head, [rpos_, end_) bytes read
  // but not used yet.
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t headEnd_ = 0;
  size_t rpos_ = 0;
  size_t end_ = 0;

  BodyState body_;
  ResponseWriter* writer_ = nullptr;
  bool continueArmed_ = false;
  bool continueSent_ = false;
  bool closeAfterReply_ = false;
  bool requestAskedClose_ = false;
  bool wants10KeepAlive_ = false;
  bool bodyLimitHit_ = false;  // body too large: close with a linger
  bool earlyClose_ = false;    // body given up after the reply: likewise
  bool writeFailed_ = false;
};

}  // namespace http
