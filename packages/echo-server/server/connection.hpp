#pragma once
// One connection's request loop, run by one coroutine: read a request head,
// refuse it or hand an exchange to the handler, then wait for the next
// request. The connection keeps only what outlives a request: the socket
// with its deadlines, the read buffer and the peer's address.
#include <string>
#include <string_view>

#include "base/task.hpp"
#include "os/loop.hpp"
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

// All that a connection carries into the worker that serves it: made at
// the accept, or by the worker it leaves between requests.
struct ConnectionState {
  std::string remoteAddr;  // "a.b.c.d:port"
  // The wait it starts with: for its first request (Head, from the accept),
  // or the idle wait for its next one, going on where it left off (Idle).
  SocketIo::Deadline waitUntil;
  bool lastWasPost = false;  // its last request was a POST (stray line ends may follow)
};

class Connection {
 public:
  Connection(ServerContext& server, Worker& worker, os::Accepted&& socket, std::error_code& ec);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Serves the connection until it ends, or leaves for another worker.
  // The server outlives the coroutine: the worker ends it on its thread
  // before the server goes.
  static base::Task<void> serve(ServerContext& server, Worker& worker, os::Accepted socket,
                                ConnectionState state);

 private:
  enum class HeadResult { Ok, Closed, Refused, Partial };
  // The steps of the request loop that start a deadline.
  enum class Step { Idle, Request, Reply };

  bool readFirst();
  void startIdle(SocketIo::Clock::time_point now);
  // Sets the deadlines of the step the loop enters at `now`.
  void enter(Step step, SocketIo::Clock::time_point now);
  base::Task<bool> serveRequest();
  base::Task<HeadResult> readHead(Request& req, Refusal& refusal, bool& preface);
  HeadResult parseHead(RequestParser& parser, Request& req, Refusal& refusal, bool& preface);
  base::Task<void> dispatch(Exchange& ex, bool preface);
  base::Task<void> refuse(Refusal refusal);
  [[gnu::cold]] bool handOff(Worker& to);
  [[gnu::cold]] base::Task<void> refuseForMemory();
  void skipStrayLineEnds();
  [[gnu::cold]] void logPanic(std::string_view what);

  ServerContext& server_;
  Worker& worker_;
  SocketIo io_;
  ReadBuffer buffer_;
  ConnectionState state_;
  uint64_t sentBefore_ = 0;  // bytes the socket had sent when this request began
};

}  // namespace http
