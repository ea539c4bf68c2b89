// The event loop and its sockets over loopback: a real listener, acceptor
// and socket against a plain client socket, driven by coroutines of the
// test's own.
#include "os/loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/test_platform.hpp"

namespace {

using namespace std::chrono_literals;
using os::Clock;
using os::Net;
namespace tp = testplatform;

// A coroutine that starts when posted and whose frame the object owns.
struct Job {
  struct promise_type {
    Job get_return_object() { return Job{std::coroutine_handle<promise_type>::from_promise(*this)}; }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_void() {}
    // Out of resume(), and so out of Loop::run().
    void unhandled_exception() { throw; }
  };
  std::coroutine_handle<promise_type> h;
  explicit Job(std::coroutine_handle<promise_type> handle) : h(handle) {}
  Job(Job&& o) noexcept : h(std::exchange(o.h, {})) {}
  ~Job() {
    if (h) h.destroy();
  }
  bool done() const { return h.done(); }
};

// Suspends and is resumed by the loop in a later turn.
struct Yield {
  os::Loop& loop;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) { loop.post(h); }
  void await_resume() const noexcept {}
};

struct Sink : os::ReadSink {
  std::string bytes;
  char buffer[4096];
  std::span<char> space() override { return buffer; }
  void settle(size_t n) override { bytes.append(buffer, n); }
};

struct Client : os::LoopClient {
  int calls = 0;
  Clock::time_point lastNow{};
  os::Loop* stopOnTime = nullptr;
  void timeIsDue(Clock::time_point now) override {
    ++calls;
    lastNow = now;
    if (stopOnTime) stopOnTime->stop();
  }
};

std::string receive(tp::Socket s, size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    long got = tp::receiveSome(s, buf, std::min(sizeof buf, n - out.size()));
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

void sendAll(tp::Socket s, std::string_view bytes) {
  ASSERT_EQ(tp::sendSome(s, bytes.data(), bytes.size()), static_cast<long>(bytes.size()));
}

// A loop, a listener on a loopback port with the loop's acceptor, and a
// client connected to it. A stopped loop stays stopped: one rig per run.
struct Rig {
  Rig() {
    EXPECT_FALSE(loopError);
    const char* step = nullptr;
    EXPECT_FALSE(listener.open({127, 0, 0, 1}, 0, step)) << step;
    EXPECT_NE(listener.port(), 0);
    std::error_code ec;
    acceptor.emplace(loop, listener, ec);
    EXPECT_FALSE(ec) << ec.message();
    client = tp::connectLoopback(listener.port());
    EXPECT_NE(client, tp::kNoSocket);
  }
  ~Rig() {
    if (client != tp::kNoSocket) tp::closeSocket(client);
  }

  // Runs `job` on the loop until it stops the loop, failing the test after
  // a few seconds.
  void run(Job& job) {
    loop.post(job.h);
    guard.stopOnTime = &loop;
    loop.wakeAt(Clock::now() + 10s);
    loop.run(guard);
    EXPECT_EQ(guard.calls, 0) << "the loop timed out";
    EXPECT_TRUE(job.done());
  }

  // The connection the client made, taken without the loop running.
  std::unique_ptr<os::Socket> acceptOne() {
    std::error_code ec;
    os::Accepted a;
    for (int i = 0; i < 1000; ++i) {
      a = acceptor->acceptNow(loop, ec);
      if (ec != Net::WouldBlock) break;
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_FALSE(ec) << ec.message();
    auto s = std::make_unique<os::Socket>(loop, std::move(a), ec);
    EXPECT_FALSE(ec) << ec.message();
    return s;
  }

  std::error_code loopError;
  os::Loop loop{loopError};
  os::Listener listener;
  std::optional<os::Acceptor> acceptor;
  tp::Socket client = tp::kNoSocket;
  Client guard;
};

TEST(Loop, AcceptsReadsWhatTheClientSentAndSendsTheReply) {
  Rig rig;
  sendAll(rig.client, "hello");
  auto body = [&]() -> Job {
    std::error_code ec;
    os::Accepted a = co_await rig.acceptor->accept(rig.loop, ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(a.peer.ipv4, (std::array<uint8_t, 4>{127, 0, 0, 1}));
    EXPECT_EQ(a.peer.port, tp::localPort(rig.client));
    os::Socket socket(rig.loop, std::move(a), ec);
    EXPECT_FALSE(ec);
    Sink sink;
    while (sink.bytes.size() < 5 && !ec) co_await socket.read(sink, ec);
    EXPECT_EQ(sink.bytes, "hello");
    os::Pieces pieces{"wor", "", "ld", "!"};
    EXPECT_EQ(socket.sendNow(pieces, ec), 6u);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(pieces[0].empty() && pieces[2].empty() && pieces[3].empty());
    rig.loop.stop();
  };
  Job job = body();
  rig.run(job);
  EXPECT_EQ(receive(rig.client, 6), "world!");
}

TEST(Loop, ReadWaitsUntilBytesCome) {
  Rig rig;
  auto socket = rig.acceptOne();
  bool readDone = false;
  auto reader = [&]() -> Job {
    Sink sink;
    std::error_code ec;
    EXPECT_EQ(socket->readNow(sink, ec), 0u);
    EXPECT_EQ(ec, Net::WouldBlock);
    EXPECT_TRUE(socket->drained());
    const size_t n = co_await socket->read(sink, ec);
    readDone = true;
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(sink.bytes, "late");
    rig.loop.stop();
  };
  // Sends only once the reader has waited a few turns.
  auto sender = [&]() -> Job {
    for (int i = 0; i < 3; ++i) co_await Yield{rig.loop};
    EXPECT_FALSE(readDone);
    sendAll(rig.client, "late");
  };
  Job r = reader(), s = sender();
  rig.loop.post(s.h);
  rig.run(r);
  EXPECT_TRUE(readDone);
}

TEST(Loop, CancelEndsPendingWaitsFromTheLoop) {
  Rig rig;
  auto socket = rig.acceptOne();
  std::error_code readEc, acceptEc;
  int resumed = 0;
  auto reader = [&]() -> Job {
    Sink sink;
    EXPECT_EQ(co_await socket->read(sink, readEc), 0u);
    ++resumed;
  };
  auto accepter = [&]() -> Job {
    os::Accepted a = co_await rig.acceptor->accept(rig.loop, acceptEc);
    EXPECT_LT(a.state.fd, 0);
    ++resumed;
  };
  auto canceller = [&]() -> Job {
    co_await Yield{rig.loop};
    socket->cancel();
    rig.acceptor->cancel();
    EXPECT_EQ(resumed, 0) << "resumed from inside cancel()";
    co_await Yield{rig.loop};
    co_await Yield{rig.loop};
    rig.loop.stop();
  };
  Job r = reader(), a = accepter(), c = canceller();
  rig.loop.post(r.h);
  rig.loop.post(a.h);
  rig.run(c);
  EXPECT_EQ(resumed, 2);
  EXPECT_EQ(readEc, Net::Cancelled);
  EXPECT_EQ(acceptEc, Net::Cancelled);
}

// The peer's close, with the last bytes or after them, and with nothing sent.
TEST(Loop, ReportsTheEndOfTheStream) {
  struct Case {
    const char* name;
    std::string bytes;
    bool closeFirst;  // the close has come before the loop reads
  };
  for (const Case& c : {Case{"bytes then close", "bye", true}, Case{"close once read", "bye", false},
                        Case{"close with nothing sent", "", true}}) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto socket = rig.acceptOne();
    if (!c.bytes.empty()) sendAll(rig.client, c.bytes);
    if (c.closeFirst) tp::shutdownSending(rig.client);
    auto body = [&]() -> Job {
      Sink sink;
      std::error_code ec;
      while (!ec) {
        co_await socket->read(sink, ec);
        if (!c.closeFirst && sink.bytes == c.bytes) tp::shutdownSending(rig.client);
      }
      EXPECT_EQ(ec, Net::EndOfStream);
      EXPECT_EQ(sink.bytes, c.bytes);
      rig.loop.stop();
    };
    Job job = body();
    rig.run(job);
  }
}

// Sends until the socket takes no more, then waits for room.
TEST(Loop, SendWaitsForRoomUntilThePeerReads) {
  Rig rig;
  auto socket = rig.acceptOne();
  const std::string chunk(1 << 16, 'x');
  size_t total = 0;
  auto body = [&]() -> Job {
    std::error_code ec;
    for (;;) {
      os::Pieces pieces{chunk, chunk};
      total += socket->sendNow(pieces, ec);
      if (ec) break;
    }
    EXPECT_EQ(ec, Net::WouldBlock);
    os::Pieces rest{chunk};
    const size_t sent = co_await socket->send(rest, ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_GT(sent, 0u);
    EXPECT_EQ(rest[0].size(), chunk.size() - sent);
    total += sent;
    socket->shutdownSend();
    rig.loop.stop();
  };
  // The client reads only once the loop can no longer send.
  std::atomic<size_t> received{0};
  std::thread reader([&] {
    std::this_thread::sleep_for(50ms);
    char buf[1 << 16];
    for (long n; (n = tp::receiveSome(rig.client, buf, sizeof buf)) > 0;) received += static_cast<size_t>(n);
  });
  Job job = body();
  rig.run(job);
  reader.join();
  EXPECT_EQ(received.load(), total);
}

TEST(Loop, PostFromAnotherThreadRunsOnTheLoopsThread) {
  Rig rig;
  std::thread::id ranOn;
  auto body = [&]() -> Job {
    ranOn = std::this_thread::get_id();
    rig.loop.stop();
    co_return;
  };
  Job job = body();
  std::thread poster([&] {
    std::this_thread::sleep_for(20ms);
    rig.loop.post(job.h);
  });
  rig.guard.stopOnTime = &rig.loop;
  rig.loop.wakeAt(Clock::now() + 10s);
  rig.loop.run(rig.guard);
  poster.join();
  EXPECT_TRUE(job.done());
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(Loop, StopFromAnotherThreadEndsRunAndTheLoopStaysStopped) {
  std::error_code ec;
  os::Loop loop(ec);
  ASSERT_FALSE(ec);
  Client client;
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    loop.stop();
  });
  loop.run(client);  // would never return otherwise: nothing is set to wake it
  stopper.join();
  loop.run(client);
  EXPECT_EQ(client.calls, 0);
}

// A later wakeAt replaces the earlier time, sooner or later.
TEST(Loop, CallsTimeIsDueOnceAtTheTimeSet) {
  for (bool sooner : {true, false}) {
    SCOPED_TRACE(sooner ? "replaced by a sooner time" : "replaced by a later time");
    std::error_code ec;
    os::Loop loop(ec);
    ASSERT_FALSE(ec);
    Client client;
    client.stopOnTime = &loop;
    const Clock::time_point start = Clock::now();
    const Clock::time_point when = start + 30ms;
    loop.wakeAt(sooner ? start + 1h : start + 5ms);
    loop.wakeAt(when);
    loop.run(client);
    EXPECT_EQ(client.calls, 1);
    EXPECT_GE(client.lastNow, when);
    EXPECT_LT(client.lastNow, when + 5s);
  }
}

TEST(Loop, SleepResumesAfterItsTime) {
  Rig rig;
  Clock::time_point when, woke;
  auto body = [&]() -> Job {
    when = Clock::now() + 30ms;
    co_await rig.loop.sleepUntil(when);
    woke = Clock::now();
    rig.loop.stop();
  };
  Job job = body();
  rig.run(job);
  EXPECT_GE(woke, when);
}

// Bytes that came while the connection was on no loop are read at once on
// the next, and it sends from there.
TEST(Loop, AConnectionMovesToAnotherLoop) {
  ASSERT_TRUE(os::canMoveConnections());
  Rig rig;
  std::error_code ec;
  os::Loop second(ec);
  ASSERT_FALSE(ec);
  auto socket = rig.acceptOne();
  sendAll(rig.client, "one");
  std::optional<os::Accepted> moved;
  auto first = [&]() -> Job {
    Sink sink;
    std::error_code e;
    co_await socket->read(sink, e);
    EXPECT_EQ(sink.bytes, "one");
    sendAll(rig.client, "two");
    moved = socket->moveOut({}, e);
    EXPECT_FALSE(e) << e.message();
    socket.reset();  // the descriptor is the other loop's now
    rig.loop.stop();
  };
  Job job = first();
  rig.run(job);
  ASSERT_TRUE(moved);

  std::string got;
  auto there = [&]() -> Job {
    std::error_code e;
    os::Socket s(second, std::move(*moved), e);
    EXPECT_FALSE(e) << e.message();
    Sink sink;
    while (sink.bytes.size() < 3 && !e) co_await s.read(sink, e);
    got = sink.bytes;
    os::Pieces reply{"ok"};
    EXPECT_EQ(s.sendNow(reply, e), 2u);
    second.stop();
  };
  Job job2 = there();
  Client client;
  std::thread runner([&] {
    second.post(job2.h);
    second.run(client);
  });
  runner.join();
  EXPECT_EQ(got, "two");
  EXPECT_EQ(receive(rig.client, 2), "ok");
}

// A root posted to start, that never ran, is destroyed with the loop.
TEST(Loop, DestroysUnstartedRootsWithIt) {
  struct Root {
    struct promise_type {
      Root get_return_object() { return {std::coroutine_handle<promise_type>::from_promise(*this)}; }
      std::suspend_always initial_suspend() noexcept { return {}; }
      std::suspend_never final_suspend() noexcept { return {}; }
      void return_void() {}
      void unhandled_exception() { std::terminate(); }
    };
    std::coroutine_handle<promise_type> h;
  };
  // The frame's copy of `held` goes when the frame does.
  auto held = std::make_shared<int>(0);
  auto body = [](std::shared_ptr<int>) -> Root { co_return; };
  {
    std::error_code ec;
    os::Loop loop(ec);
    ASSERT_FALSE(ec);
    loop.post(body(held).h, true);
    EXPECT_EQ(held.use_count(), 2);
  }
  EXPECT_EQ(held.use_count(), 1);
}

// An exception out of a coroutine leaves run(); run() again goes on with
// the rest of that turn.
TEST(Loop, AThrowingCoroutineLeavesRunWhichCanGoOn) {
  std::error_code ec;
  os::Loop loop(ec);
  ASSERT_FALSE(ec);
  bool after = false;
  auto thrower = []() -> Job {
    throw std::runtime_error("out of the coroutine");
    co_return;
  };
  auto next = [&]() -> Job {
    after = true;
    loop.stop();
    co_return;
  };
  Job a = thrower(), b = next();
  loop.post(a.h);
  loop.post(b.h);
  Client client;
  EXPECT_THROW(loop.run(client), std::runtime_error);
  EXPECT_FALSE(after);
  loop.run(client);
  EXPECT_TRUE(after);
}

TEST(Listener, APortInUseFailsTheBind) {
  os::Listener first, second;
  const char* step = nullptr;
  ASSERT_FALSE(first.open({127, 0, 0, 1}, 0, step));
  const std::error_code ec = second.open({127, 0, 0, 1}, first.port(), step);
  EXPECT_EQ(ec, std::errc::address_in_use);
  EXPECT_STREQ(step, "bind");
  EXPECT_FALSE(second.isOpen());
  EXPECT_TRUE(first.isOpen());
}

}  // namespace
