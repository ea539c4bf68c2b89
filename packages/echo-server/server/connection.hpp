#pragma once
// One accepted connection, served by one coroutine: read a request head,
// refuse it or hand an exchange to the handler, then wait for the next
// request. The connection keeps only what outlives a request: the socket
// with its deadlines, the read buffer and the peer's address.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <string>
#include <string_view>

#include "protocol/refusal.hpp"
#include "server/read_buffer.hpp"
#include "server/replies.hpp"
#include "server/settings.hpp"
#include "server/socket_io.hpp"

namespace http {

class Exchange;
struct Request;
class RequestParser;
class ServerContext;
class Worker;

class Connection {
 public:
  Connection(ServerContext& server, Worker& worker, asio::ip::tcp::socket socket);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Serves an accepted socket until the connection ends.
  // The server outlives the coroutine: its teardown ends the worker's loop first.
  // A new connection's first read comes with `lastWasPost` false; one that
  // moved from another worker goes on as it was there.
  static asio::awaitable<void> serveSocket(ServerContext& server, Worker& worker,
                                           asio::ip::tcp::socket socket, std::string remoteAddr,
                                           SocketIo::Clock::time_point deadline, bool moved,
                                           bool lastWasPost);

 private:
  enum class HeadResult { Ok, Closed, Refused, Partial };
  // The steps of the request loop that start a deadline.
  enum class Step { Idle, Request, Reply };

  bool readFirst();
  void startIdle(SocketIo::Clock::time_point now);
  // Sets the deadline of the step the loop enters at `now`.
  void enter(Step step, SocketIo::Clock::time_point now);
  asio::awaitable<bool> serveRequest(bool& lastWasPost);
  HeadResult bufferedHead(Request& req, Refusal& refusal, bool& preface, asio::awaitable<HeadResult>& rest);
  asio::awaitable<HeadResult> readHead(RequestParser parser, Request& req, Refusal& refusal, bool& preface);
  HeadResult parseHead(RequestParser& parser, Request& req, Refusal& refusal, bool& preface);
  asio::awaitable<void> dispatch(Exchange& ex, bool preface);
  asio::awaitable<void> refuse(Refusal refusal);
  bool handOff(Worker& from, bool lastWasPost);
  asio::awaitable<void> refuseForMemory();
  void skipStrayLineEnds();
  void logPanic(std::string_view what);

  ServerContext& server_;
  SocketIo io_;
  ReadBuffer buffer_;
  std::string remoteAddr_;
  uint64_t sentBefore_ = 0;  // bytes the socket had sent when this request began
};

}  // namespace http
