// Connections across workers, on the wire: a busy worker hands a connection
// on between requests, and the moved connection keeps its peer's address,
// its idle deadline and what its last request was, and is served where it
// went.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "echo/routes.hpp"
#include "os/loop.hpp"
#include "os/os.hpp"
#include "server/request.hpp"
#include "server/response_writer.hpp"
#include "wire/wire_client.hpp"

namespace {

using namespace std::chrono_literals;
using wire::Client;
using wire::TestServer;

// "/where" answers with the serving thread and the peer the server sees;
// "/spin" keeps its thread running for 60 ms of its CPU time, so two of them
// in a row, with no wait between, make the worker busy.
base::Task<void> probes(http::ResponseWriter& w, http::Request& r) {
  if (r.rawPath == "/spin") {
    const uint64_t start = os::threadUsage().cpuNanos;
    while (os::threadUsage().cpuNanos - start < 60'000'000) {
    }
    co_await w.write("spun");
    co_return;
  }
  std::ostringstream text;
  text << std::hash<std::thread::id>{}(std::this_thread::get_id()) << ' ' << r.remoteAddr;
  co_await w.write(text.str());
}

// The body of a reply with Content-Length (the probes' replies are short).
std::string bodyOf(const std::string& reply) {
  const size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? "" : reply.substr(end + 4);
}

std::string where(Client& c, std::string_view prefix = "") {
  c.send(std::string(prefix) + "GET /where HTTP/1.1\r\nHost: x\r\n\r\n");
  return bodyOf(c.readResponse());
}

std::string threadOf(const std::string& whereBody) { return whereBody.substr(0, whereBody.find(' ')); }

// Two spins in one write, the second a POST with a body: the worker runs
// them back to back, busy, and hands the connection on after the second,
// when nothing of a next request has come.
void spinTwice(Client& c) {
  c.send(
      "GET /spin HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /spin HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nx");
  EXPECT_EQ(bodyOf(c.readResponse()), "spun");
  EXPECT_EQ(bodyOf(c.readResponse()), "spun");
}

TEST(WireWorkers, ABusyWorkerHandsAConnectionOnThatKeepsItsState) {
  if (!os::canMoveConnections()) GTEST_SKIP() << "sockets stay with their first loop here";
  http::ServerSettings settings = wire::echoSettings();
  settings.workers = 2;
  settings.idleTimeout = 2s;
  settings.readTimeout = 30s;
  settings.handler = probes;
  TestServer server(settings);

  // Of eleven connections, at least six share a worker; the others close.
  std::vector<std::unique_ptr<Client>> all;
  std::map<std::string, std::vector<Client*>> byThread;
  for (int i = 0; i < 11; ++i) {
    all.push_back(std::make_unique<Client>(server.port()));
    byThread[threadOf(where(*all.back()))].push_back(all.back().get());
  }
  std::vector<Client*> group;
  std::string busyThread;
  for (auto& [thread, clients] : byThread)
    if (clients.size() > group.size()) std::tie(busyThread, group) = std::tie(thread, clients);
  ASSERT_GE(group.size(), 6u);
  for (auto& c : all)
    if (std::find(group.begin(), group.end(), c.get()) == group.end()) c.reset();
  std::this_thread::sleep_for(100ms);

  // The first one moves, and its next request is served on the other
  // worker, which sees the same peer. The busy verdict needs the worker's
  // thread to have had nearly all of a CPU, which a loaded machine may
  // deny it now and then: the spins are tried again until it moves.
  constexpr int kAttempts = 40;
  Client& first = *group[0];
  std::string after;
  // The third is kept from its idle deadline meanwhile, once the busy
  // verdict (two periods of 25 ms) has passed, so that it stays.
  Client& third = *group[2];
  auto keepThird = [&third] {
    std::this_thread::sleep_for(60ms);
    where(third);
  };
  for (int attempt = 0; attempt < kAttempts && threadOf(after = where(first)) == busyThread; ++attempt) {
    keepThird();
    spinTwice(first);
  }
  ASSERT_NE(threadOf(after), busyThread) << "the busy worker never handed the connection on";
  EXPECT_EQ(after.substr(after.find(' ') + 1), "127.0.0.1:" + std::to_string(first.localPort()));

  // The next moves the same way (a request first, so the time the first
  // took leaves it idle no longer than that), and goes on where it left off:
  // after its POST, the stray line end an old client may send is skipped.
  Client& second = *group[1];
  EXPECT_EQ(threadOf(where(second)), busyThread);
  std::string moved;
  for (int attempt = 0; attempt < kAttempts && threadOf(moved) != threadOf(after); ++attempt) {
    keepThird();
    spinTwice(second);
    moved = where(second, "\r\n");
  }
  EXPECT_EQ(threadOf(moved), threadOf(after));
  EXPECT_EQ(moved.substr(moved.find(' ') + 1), "127.0.0.1:" + std::to_string(second.localPort()));

  // A third, moved as they were, ends its idle wait at its deadline: two
  // seconds after its last reply, where the read timeout would be thirty.
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(threadOf(where(third)), busyThread);
  spinTwice(third);
  EXPECT_FALSE(third.closedByPeer(1s));
  EXPECT_TRUE(third.closedByPeer(4s));
}

}  // namespace
