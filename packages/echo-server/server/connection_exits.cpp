// The ways a connection leaves its usual loop: a hand-off to another
// worker between requests, and the refusal when memory runs out. Kept apart
// from the request loop in connection.cpp, whose inlining they would change.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <new>

#include "os/os.hpp"
#include "server/connection.hpp"
#include "server/server_context.hpp"
#include "server/worker.hpp"

namespace http {

// A busy worker's connection, between requests with nothing of the next one
// read, goes to the worker the server names (ServerContext's placement
// rule), with its deadline; true when it has left this one.
bool Connection::handOff(Worker& from, bool lastWasPost) {
  Worker* to = server_.handOffTarget(from);
  if (!to) return false;
  std::error_code ec;
  const auto handle = os::moveOut(io_.socket(), ec);
  if (ec) return false;
  asio::ip::tcp::socket socket(to->context());
  os::moveIn(socket, handle, ec);
  if (ec) return true;
  asio::co_spawn(to->context(),
                 serveSocket(server_, *to, std::move(socket), std::move(remoteAddr_), io_.readDeadline(),
                             true, lastWasPost),
                 asio::detached);
  return true;
}

// Memory ran out while serving a request. If none of the reply had gone
// out, the client gets a refusal it can read (written from static bytes,
// with nothing to allocate), then the lingering close; either way the
// connection ends, and the others go on.
asio::awaitable<void> Connection::refuseForMemory() {
  if (io_.bytesSent() != sentBefore_) co_return;
  try {
    co_await refuse(Refusal::OutOfMemory);
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace http
