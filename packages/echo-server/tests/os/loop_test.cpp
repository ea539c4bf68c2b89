// The event loop and its sockets (os/loop.hpp), whichever backend the build
// picked: a real listener on a loopback port, plain client sockets, and the
// loop's own threads rules (post and stop from elsewhere), times and waits.
#include "os/loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <coroutine>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "support/test_platform.hpp"

namespace {

using namespace std::chrono_literals;
using os::Clock;
using os::Net;

// A coroutine that runs from its call (Job) or from its first resume
// (Root), and frees itself when it ends. An exception leaves it for
// whoever resumed it.
template <bool Eager>
struct BasicJob {
  struct promise_type {
    BasicJob get_return_object() { return {std::coroutine_handle<promise_type>::from_promise(*this)}; }
    auto initial_suspend() noexcept {
      if constexpr (Eager)
        return std::suspend_never{};
      else
        return std::suspend_always{};
    }
    // Not suspending at the end is what frees the frame, so a handle dangles once its body has
    // finished. A test may destroy a frame by hand only while it is suspended.
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    // Rethrowing from here sends the exception out through resume() and leaves the coroutine
    // suspended at its final point, its frame not freed. Whoever catches it still has to destroy
    // the handle, as the exception test below does.
    void unhandled_exception() { throw; }
  };
  // A plain handle that owns nothing: dropping or copying a BasicJob leaves the frame alone. That
  // is why tests can call a Job and ignore what it returns.
  std::coroutine_handle<promise_type> handle;
};
using Job = BasicJob<true>;
using Root = BasicJob<false>;

// Counts the wake-ups that wakeAt asked for and keeps the last time passed in, both before onTime
// runs. A test that leaves onTime empty still gets the count.
struct Client : os::LoopClient {
  int calls = 0;
  Clock::time_point last{};
  std::function<void(Clock::time_point)> onTime;
  void timeIsDue(Clock::time_point now) override {
    ++calls;
    last = now;
    if (onTime) onTime(now);
  }
};

// Stops a loop that a broken wait would leave running forever.
class Watchdog {
 public:
  // The thread sleeps until the destructor sets finished_, or for 20 seconds. Only a timeout with
  // finished_ still false makes it stop the loop, which turns a hang into a failed expectation.
  explicit Watchdog(os::Loop& loop)
      : thread_([this, &loop] {
          std::unique_lock lock(mutex_);
          // The predicate is checked before sleeping too, so a run that ends before this thread
          // gets here is not missed.
          if (!done_.wait_for(lock, 20s, [this] { return finished_; })) {
            fired_ = true;
            loop.stop();
          }
        }) {}
  ~Watchdog() {
    {
      // Setting the flag under the lock keeps the change from falling between the thread's check
      // and its sleep, where the notification would be lost.
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    done_.notify_one();
    // Joining comes before fired_ is read, so that read needs no lock.
    thread_.join();
    EXPECT_FALSE(fired_) << "the loop was stopped by the watchdog";
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  bool fired_ = false;
  // Declared last so that the mutex, the condition and both flags exist before the thread starts
  // using them.
  std::thread thread_;
};

// Collects what reads put in.
struct TextSink : os::ReadSink {
  std::string text;
  char room[512];
  size_t asked = 0;
  // Offers the same 512 bytes for each read, so settle has to copy them out before the next read
  // overwrites them. Longer input takes several reads.
  std::span<char> space() override {
    ++asked;
    return {room, sizeof room};
  }
  void settle(size_t n) override { text.append(room, n); }
};

// Goes on after partial sends by dropping what was taken from the front. The ASSERT returns from
// this function alone, so after a failed send the calling test still continues.
void sendAll(testplatform::Socket s, std::string_view bytes) {
  while (!bytes.empty()) {
    const long n = testplatform::sendSome(s, bytes.data(), bytes.size());
    ASSERT_GT(n, 0);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Gathers bytes until n have come, and returns fewer if 5 seconds pass with nothing to read, the
// stream ends or a receive fails. Callers therefore compare the result, not just wait for it.
std::string receiveExactly(testplatform::Socket s, size_t n) {
  std::string got;
  char buffer[4096];
  while (got.size() < n && testplatform::waitReadable(s, 5s)) {
    // Never asks for more than is still missing, so later bytes stay in the socket: with n = 15
    // and 10 received, the next call asks for 5.
    const long r = testplatform::receiveSome(s, buffer, std::min(sizeof buffer, n - got.size()));
    if (r <= 0) break;
    got.append(buffer, static_cast<size_t>(r));
  }
  return got;
}

// A loop with a listener on a loopback port, its acceptor, and a client
// connected to it.
class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(loopError) << loopError.message();
    const char* step = "";
    // Port 0 lets the system pick a free port, so tests running side by side do not collide. On
    // failure, step names the call that failed, such as "bind".
    const std::error_code ec = listener.open({127, 0, 0, 1}, 0, step);
    ASSERT_FALSE(ec) << step << ": " << ec.message();
    ASSERT_TRUE(listener.isOpen());
    ASSERT_NE(listener.port(), 0);
    std::error_code acceptorError;
    // Built here and not with the fixture because it needs a listener that is already open. Being
    // optional also lets a test drop it before closing the listener.
    acceptor.emplace(loop, listener, acceptorError);
    ASSERT_FALSE(acceptorError) << acceptorError.message();
  }
  void TearDown() override {
    // Closes what connect() handed out. A test that closes a client itself must take it off this
    // list, or it would be closed twice.
    for (testplatform::Socket s : clients) testplatform::closeSocket(s);
  }

  // The system completes the connection while it waits in the listener's queue, so this returns
  // before anything accepts it. Tests can connect, and even send, before the loop runs.
  testplatform::Socket connect() {
    const testplatform::Socket s = testplatform::connectLoopback(listener.port());
    EXPECT_NE(s, testplatform::kNoSocket);
    clients.push_back(s);
    return s;
  }

  // Runs the loop until a coroutine stops it.
  void run() {
    Watchdog watchdog(loop);
    loop.run(client);
  }

  // Joins an accepted connection with `target`; null when either failed.
  static std::unique_ptr<os::Socket> join(os::Loop& target, os::Accepted accepted,
                                          const std::error_code& acceptError, os::PeerAddress& peer) {
    EXPECT_FALSE(acceptError) << acceptError.message();
    if (acceptError) return nullptr;
    // The address is copied out first because the next step moves `accepted` into the Socket.
    peer = accepted.peer;
    std::error_code ec;
    auto socket = std::make_unique<os::Socket>(target, std::move(accepted), ec);
    EXPECT_FALSE(ec) << ec.message();
    return ec ? nullptr : std::move(socket);
  }

  // Must stay declared before the loop, whose constructor writes to it. Members are destroyed in
  // reverse order, so the acceptor and listener also go before the loop.
  std::error_code loopError;
  os::Loop loop{loopError};
  Client client;
  os::Listener listener;
  std::optional<os::Acceptor> acceptor;
  std::vector<testplatform::Socket> clients;
};

TEST_F(LoopTest, AcceptsReadsWhatTheClientSentAndSendsAReplyBack) {
  const testplatform::Socket c = connect();
  sendAll(c, "hello, loop");
  std::unique_ptr<os::Socket> socket;
  os::PeerAddress peer;
  TextSink sink;
  std::error_code readError;
  // The coroutine reaches its captures through the lambda object, so the lambda is named and
  // outlives the run. Called as a temporary, it would be gone by the first resume.
  auto serve = [&]() -> Job {
    std::error_code acceptError;
    // acceptError goes to join by reference, so join sees the value it has once the accept has
    // completed. If joining fails the loop must be stopped here, or run() would last until the
    // watchdog ends it.
    socket = join(loop, co_await acceptor->accept(loop, acceptError), acceptError, peer);
    if (!socket) co_return loop.stop();
    while (sink.text.size() < 11 && !readError) co_await socket->read(sink, readError);
    // The lengths are 3 + 0 + 3 + 9 = 15, the count awaited below. The empty piece in the middle
    // must be passed over, not taken for the end.
    os::Pieces pieces{"rep", "", "ly ", "in pieces"};
    std::error_code sendError;
    size_t sent = 0;
    while (sent < 15 && !sendError) sent += co_await socket->send(pieces, sendError);
    EXPECT_FALSE(sendError) << sendError.message();
    EXPECT_EQ(sent, 15u);
    // send shortens the pieces by what it took, which is what lets the loop above call it again
    // with the same pieces after a partial send. At the end the last one is empty.
    EXPECT_TRUE(pieces[3].empty());
    loop.stop();
  };
  // Runs at once up to the first wait that cannot complete, then returns here; run() carries it on
  // from there.
  serve();
  run();
  EXPECT_FALSE(readError) << readError.message();
  EXPECT_EQ(sink.text, "hello, loop");
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // template's brackets.
  EXPECT_EQ((peer.ipv4), (std::array<uint8_t, 4>{127, 0, 0, 1}));
  EXPECT_EQ(peer.port, testplatform::localPort(c));
  EXPECT_EQ(receiveExactly(c, 15), "reply in pieces");
}

TEST_F(LoopTest, ReadNowAndSendNowDoNotWait) {
  const testplatform::Socket c = connect();
  std::unique_ptr<os::Socket> socket;
  os::PeerAddress peer;
  TextSink sink;
  std::error_code nothing, sendError, readableError, readError;
  // none starts at 1 so that the 0 expected later can only have come from readNow.
  size_t none = 1, sent = 0, got = 0;
  bool drainedAtFirst = false, drainedAfter = false;
  char plain[8];
  auto serve = [&]() -> Job {
    std::error_code acceptError;
    socket = join(loop, co_await acceptor->accept(loop, acceptError), acceptError, peer);
    if (!socket) co_return loop.stop();
    // The client has sent nothing yet, so this must return 0 with WouldBlock and not wait. Sending
    // "abc" any earlier would spoil the check.
    none = socket->readNow(sink, nothing);
    drainedAtFirst = socket->drained();
    os::Pieces pieces{"now", " and", "", " then"};
    // 3 + 4 + 0 + 5 = 12 bytes, few enough for a fresh connection to take in one call.
    sent = socket->sendNow(pieces, sendError);
    sendAll(c, "abc");
    co_await socket->readable(readableError);
    // Three bytes arrive into room for eight. The short read is what lets drained() report the
    // socket empty without another try.
    got = socket->readNow(std::span<char>(plain, sizeof plain), readError);
    drainedAfter = socket->drained();
    loop.stop();
  };
  serve();
  run();
  EXPECT_EQ(none, 0u);
  EXPECT_EQ(nothing, Net::WouldBlock);
  EXPECT_TRUE(drainedAtFirst);
  EXPECT_FALSE(sendError) << sendError.message();
  EXPECT_EQ(sent, 12u);
  EXPECT_EQ(receiveExactly(c, 12), "now and then");
  EXPECT_FALSE(readableError) << readableError.message();
  EXPECT_FALSE(readError) << readError.message();
  EXPECT_EQ(std::string(plain, got), "abc");
  EXPECT_TRUE(drainedAfter) << "a read that filled less than its room emptied the socket";
}

TEST_F(LoopTest, AReadWaitsUntilBytesComeAndAnEndOfStreamIsReported) {
  const testplatform::Socket c = connect();
  std::unique_ptr<os::Socket> socket;
  os::PeerAddress peer;
  TextSink sink;
  std::error_code first, second;
  size_t firstCount = 0;
  bool bytesSent = false;
  bool readEndedBeforeBytes = false;
  // Runs on the loop's thread while the read is pending. The flag is set before the bytes go out,
  // so a read that ended earlier is seen by the flag still being false.
  client.onTime = [&](Clock::time_point) {
    bytesSent = true;
    sendAll(c, "late");
    testplatform::shutdownSending(c);
  };
  auto serve = [&]() -> Job {
    std::error_code acceptError;
    socket = join(loop, co_await acceptor->accept(loop, acceptError), acceptError, peer);
    if (!socket) co_return loop.stop();
    loop.wakeAt(Clock::now() + 30ms);
    firstCount = co_await socket->read(sink, first);
    readEndedBeforeBytes = !bytesSent;
    // The end of stream, once the bytes before it are read.
    while (!second && sink.text.size() < 4) co_await socket->read(sink, second);
    // The loop before this stops once the four bytes of "late" are in, usually with no error yet,
    // so one more read is needed to meet the end of stream.
    if (!second) co_await socket->read(sink, second);
    loop.stop();
  };
  serve();
  run();
  EXPECT_FALSE(readEndedBeforeBytes);
  EXPECT_FALSE(first) << first.message();
  EXPECT_GT(firstCount, 0u);
  EXPECT_EQ(sink.text, "late");
  EXPECT_EQ(second, Net::EndOfStream);
  EXPECT_EQ(client.calls, 1);
}

TEST_F(LoopTest, ReadableCompletesOnceBytesCome) {
  const testplatform::Socket c = connect();
  std::unique_ptr<os::Socket> socket;
  os::PeerAddress peer;
  bool bytesSent = false;
  bool readyBeforeBytes = false;
  std::error_code ec;
  client.onTime = [&](Clock::time_point) {
    bytesSent = true;
    sendAll(c, "x");
  };
  auto serve = [&]() -> Job {
    std::error_code acceptError;
    socket = join(loop, co_await acceptor->accept(loop, acceptError), acceptError, peer);
    if (!socket) co_return loop.stop();
    loop.wakeAt(Clock::now() + 20ms);
    co_await socket->readable(ec);
    readyBeforeBytes = !bytesSent;
    loop.stop();
  };
  serve();
  run();
  EXPECT_FALSE(readyBeforeBytes);
  EXPECT_FALSE(ec) << ec.message();
  char byte;
  std::error_code readError;
  // readable() takes no bytes itself: the one that completed the wait is still there to be read
  // after the run.
  EXPECT_EQ(socket->readNow(std::span<char>(&byte, 1), readError), 1u);
  EXPECT_EQ(byte, 'x');
}

// cancel() ends a pending wait from the loop, not from inside itself; a
// Socket destroyed with a wait pending ends it the same way.
class PendingReadTest : public LoopTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PendingReadTest, EndsWithCancelled) {
  const bool destroy = GetParam();
  connect();
  std::unique_ptr<os::Socket> socket;
  os::PeerAddress peer;
  TextSink sink;
  std::error_code ec;
  bool cancelReturned = false;
  bool resumedInsideCancel = false;
  // cancelReturned is set after the cancel or the reset. Were the reader resumed from inside
  // either call, it would find the flag still false and record that.
  client.onTime = [&](Clock::time_point) {
    if (destroy)
      socket.reset();
    else
      socket->cancel();
    cancelReturned = true;
  };
  auto serve = [&]() -> Job {
    std::error_code acceptError;
    socket = join(loop, co_await acceptor->accept(loop, acceptError), acceptError, peer);
    if (!socket) co_return loop.stop();
    loop.wakeAt(Clock::now() + 10ms);
    // With the socket destroyed, `socket` is null when this resumes, so nothing after it may touch
    // the socket. The sink and ec are locals of the test and outlive it.
    co_await socket->read(sink, ec);
    resumedInsideCancel = !cancelReturned;
    loop.stop();
  };
  serve();
  run();
  EXPECT_EQ(ec, Net::Cancelled);
  EXPECT_FALSE(resumedInsideCancel);
  EXPECT_TRUE(sink.text.empty());
}

INSTANTIATE_TEST_SUITE_P(CancelOrClose, PendingReadTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "SocketDestroyed" : "Cancelled"; });

// A loop destroyed with a closed socket's completion still queued resumes
// nothing, and frees what the socket held (the sanitizer builds see a leak).
TEST(Loop, DestroyedWithACompletionQueuedResumesNothing) {
  os::Listener listener;
  const char* step = "";
  ASSERT_FALSE(listener.open({127, 0, 0, 1}, 0, step));
  const testplatform::Socket c = testplatform::connectLoopback(listener.port());
  ASSERT_NE(c, testplatform::kNoSocket);
  TextSink sink;
  std::error_code readError;
  bool resumed = false;
  // Declared outside the block so that the handle is still at hand after the loop has gone.
  Root reader;
  {
    std::error_code ec;
    os::Loop loop(ec);
    ASSERT_FALSE(ec);
    os::Acceptor acceptor(loop, listener, ec);
    ASSERT_FALSE(ec);
    os::Accepted accepted;
    // The connection may take a moment to show up in the accept queue, so this polls for up to 500
    // × 2 ms, about a second, and leaves early on success or a real error.
    for (int i = 0; i < 500; ++i) {
      accepted = acceptor.acceptNow(loop, ec);
      if (ec != Net::WouldBlock) break;
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_FALSE(ec) << ec.message();
    auto socket = std::make_unique<os::Socket>(loop, std::move(accepted), ec);
    ASSERT_FALSE(ec);
    auto read = [&]() -> Root {
      co_await socket->read(sink, readError);
      resumed = true;
    };
    reader = read();
    reader.handle.resume();
    // The read is pending, so closing the socket queues its completion. The loop is never run, and
    // the block ends with that completion still waiting.
    socket.reset();
  }
  EXPECT_FALSE(resumed);
  // The frame is still suspended at its read, so it has not freed itself. Its loop is already gone
  // at this point.
  reader.handle.destroy();
  testplatform::closeSocket(c);
}

TEST_F(LoopTest, ASendWaitsForRoomAndEverythingSentArrives) {
  const testplatform::Socket c = connect();
  std::unique_ptr<os::Socket> socket;
  os::PeerAddress peer;
  const std::string block(64 * 1024, 'b');
  size_t queued = 0;
  size_t waitedSend = 0;
  std::error_code ec;
  size_t drainedByClient = 0;
  // Empties the client's side without blocking, since it runs on the loop's thread: a wait of 0 ms
  // merely asks whether bytes are there.
  client.onTime = [&](Clock::time_point) {
    char buffer[64 * 1024];
    while (testplatform::waitReadable(c, 0ms)) {
      const long n = testplatform::receiveSome(c, buffer, sizeof buffer);
      if (n <= 0) break;
      drainedByClient += static_cast<size_t>(n);
    }
  };
  auto serve = [&]() -> Job {
    std::error_code acceptError;
    socket = join(loop, co_await acceptor->accept(loop, acceptError), acceptError, peer);
    if (!socket) co_return loop.stop();
    // Fills the way to the client until the socket takes no more.
    for (int i = 0; i < 4096; ++i) {
      // Each round offers 128 KiB, so 4096 rounds could queue 512 MiB, far beyond usual socket
      // buffers. The limit only keeps a socket that never refuses from looping forever.
      os::Pieces pieces{block, block, "", ""};
      const size_t n = socket->sendNow(pieces, ec);
      queued += n;
      if (ec) break;
    }
    EXPECT_EQ(ec, Net::WouldBlock);
    loop.wakeAt(Clock::now() + 20ms);
    os::Pieces rest{block, "", "", ""};
    waitedSend = co_await socket->send(rest, ec);
    // One send may take just part of the block; the piece must have shrunk by exactly the count
    // returned.
    EXPECT_EQ(rest[0].size(), block.size() - waitedSend);
    loop.stop();
  };
  serve();
  run();
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_GT(waitedSend, 0u);
  EXPECT_GE(client.calls, 1) << "the send waited until the client made room";
  const size_t total = queued + waitedSend;
  // Adds what the client read during the run to what is still on its way, so a lost byte shows up
  // as a short total.
  EXPECT_EQ(drainedByClient + receiveExactly(c, total - drainedByClient).size(), total);
}

// Sending to a peer that closed fails with the system's own error, in the
// C++ library's system category, as osText and the accept checks expect.
TEST_F(LoopTest, AnErrorOfTheSystemComesInTheSystemCategory) {
  const testplatform::Socket c = connect();
  std::unique_ptr<os::Socket> socket;
  os::PeerAddress peer;
  std::error_code readError, sendError;
  TextSink sink;
  auto serve = [&]() -> Job {
    std::error_code acceptError;
    socket = join(loop, co_await acceptor->accept(loop, acceptError), acceptError, peer);
    if (!socket) co_return loop.stop();
    testplatform::closeSocket(c);
    co_await socket->read(sink, readError);
    // The first send after the close can still succeed, because the peer's refusal has to travel
    // back. Retrying with 5 ms sleeps on the loop gives it time to arrive.
    for (int i = 0; i < 400 && (!sendError || sendError == Net::WouldBlock); ++i) {
      os::Pieces pieces{"after the end", "", "", ""};
      socket->sendNow(pieces, sendError);
      if (!sendError) co_await loop.sleepUntil(Clock::now() + 5ms);
    }
    loop.stop();
  };
  serve();
  run();
  // The test closed this client itself; clearing the list keeps TearDown from closing the same
  // number again.
  clients.clear();
  EXPECT_EQ(readError, Net::EndOfStream);
  ASSERT_TRUE(sendError);
  // Categories are told apart by address, so comparing names would not be enough.
  EXPECT_EQ(&sendError.category(), &std::system_category()) << sendError.category().name();
}

// Every wait is the loop thread's own: no helper thread of the I/O library
// (a timer thread, a select thread) serves reads, sends, accepts or times.
TEST_F(LoopTest, StartsNoThreadForItsWaits) {
  if (testplatform::threadCount() == 0) GTEST_SKIP() << "the system does not tell a process's threads";
  unsigned before = 0;
  const testplatform::Socket c = connect();
  std::unique_ptr<os::Socket> socket;
  os::PeerAddress peer;
  unsigned during = 0;
  std::error_code readError, readableError, sendError, acceptError;
  TextSink sink;
  // By now a read, a send and an accept are all pending, so a helper thread serving one of them
  // would be counted. Cancelling then lets the three coroutines finish.
  client.onTime = [&](Clock::time_point) {
    during = testplatform::threadCount();
    socket->cancel();
    acceptor->cancel();
  };
  auto reader = [&]() -> Job { co_await socket->read(sink, readError); };
  auto sender = [&]() -> Job {
    // Lives in the coroutine's frame, so the bytes stay valid while the send waits.
    const std::string block(64 * 1024, 's');
    std::error_code ec;
    for (int i = 0; i < 4096 && !ec; ++i) {
      os::Pieces pieces{block, "", "", ""};
      socket->sendNow(pieces, ec);
    }
    os::Pieces rest{block, "", "", ""};
    co_await socket->send(rest, sendError);
  };
  auto acceptMore = [&]() -> Job { os::Accepted more = co_await acceptor->accept(loop, acceptError); };
  auto serve = [&]() -> Job {
    // Counted once the loop runs, the watchdog's thread among them.
    co_await loop.sleepUntil(Clock::now());
    before = testplatform::threadCount();
    std::error_code ec;
    socket = join(loop, co_await acceptor->accept(loop, ec), ec, peer);
    if (!socket) co_return loop.stop();
    reader();
    sender();
    acceptMore();
    loop.wakeAt(Clock::now() + 30ms);
    // The client counts and cancels at 30 ms and the loop stops at 60 ms. The gap leaves time for
    // the cancelled waits to resume and set the errors checked below.
    co_await loop.sleepUntil(Clock::now() + 60ms);
    loop.stop();
  };
  serve();
  run();
  EXPECT_EQ(during, before);
  EXPECT_EQ(readError, Net::Cancelled);
  EXPECT_EQ(sendError, Net::Cancelled);
  EXPECT_EQ(acceptError, Net::Cancelled);
  (void)c;
}

TEST_F(LoopTest, AcceptNowTakesAQueuedConnectionAndCancelEndsAWaitingAccept) {
  std::error_code ec;
  os::Accepted none = acceptor->acceptNow(loop, ec);
  EXPECT_EQ(ec, Net::WouldBlock);

  const testplatform::Socket c = connect();
  os::Accepted taken;
  for (int i = 0; i < 500; ++i) {
    taken = acceptor->acceptNow(loop, ec);
    if (ec != Net::WouldBlock) break;
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(taken.peer.port, testplatform::localPort(c));
  os::Socket socket(loop, std::move(taken), ec);
  ASSERT_FALSE(ec) << ec.message();

  std::error_code acceptError;
  client.onTime = [&](Clock::time_point) { acceptor->cancel(); };
  auto wait = [&]() -> Job {
    loop.wakeAt(Clock::now() + 10ms);
    os::Accepted a = co_await acceptor->accept(loop, acceptError);
    loop.stop();
  };
  wait();
  run();
  EXPECT_EQ(acceptError, Net::Cancelled);
}

TEST(Listener, APortInUseFailsTheBind) {
  os::Listener first, second;
  const char* step = "";
  ASSERT_FALSE(first.open({127, 0, 0, 1}, 0, step));
  const std::error_code ec = second.open({127, 0, 0, 1}, first.port(), step);
  EXPECT_TRUE(ec);
  EXPECT_STREQ(step, "bind");
  EXPECT_FALSE(second.isOpen());
  first.close();
  EXPECT_FALSE(first.isOpen());
}

// A restart binds its port again while the previous run's connections on
// it, closed from this side first, wait out TIME_WAIT.
TEST_F(LoopTest, AListenerReopensItsPortOverClosedConnections) {
  const testplatform::Socket c = connect();
  std::unique_ptr<os::Socket> socket;
  os::PeerAddress peer;
  auto serve = [&]() -> Job {
    std::error_code acceptError;
    socket = join(loop, co_await acceptor->accept(loop, acceptError), acceptError, peer);
    loop.stop();
  };
  serve();
  run();
  ASSERT_TRUE(socket);
  socket.reset();
  char byte;
  // Reading 0 bytes also shows that the close has reached the client before the port is opened
  // again.
  EXPECT_EQ(testplatform::receiveSome(c, &byte, 1), 0) << "the end of stream of a closed connection";
  const uint16_t port = listener.port();
  // The acceptor was made over this listener, so it goes before the listener closes.
  acceptor.reset();
  listener.close();
  EXPECT_FALSE(listener.isOpen());
  const char* step = "";
  const std::error_code ec = listener.open({127, 0, 0, 1}, port, step);
  EXPECT_FALSE(ec) << step << ": " << ec.message();
  EXPECT_EQ(listener.port(), port);
}

// ---- The loop alone ----------------------------------------------------------

class LoopAlone : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(loopError) << loopError.message(); }
  void run() {
    Watchdog watchdog(loop);
    loop.run(client);
  }
  std::error_code loopError;
  os::Loop loop{loopError};
  Client client;
};

// What a Loop holds of its own is what the runtime's plan counts for it.
TEST(Loop, HoldsTheDescriptorsItCounts) {
  // Taken just before the loop is built, with nothing else opened in between, so the difference is
  // the loop's own.
  const unsigned before = testplatform::openDescriptors();
  if (before == 0) GTEST_SKIP() << "no descriptors to count here";
  std::error_code ec;
  os::Loop loop(ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(testplatform::openDescriptors() - before, os::descriptorsPerLoop());
}

TEST_F(LoopAlone, PostFromAnotherThreadRunsOnTheLoopsThread) {
  std::thread::id ranOn;
  auto job = [&]() -> Root {
    ranOn = std::this_thread::get_id();
    loop.stop();
    co_return;
  };
  const Root root = job();
  // The post may land before run() starts or while it is waiting; the job must be run in both
  // cases.
  std::thread poster([&] { loop.post(root.handle, true); });
  run();
  poster.join();
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(Loop, ARootPostedButNeverRunIsDestroyedWithTheLoop) {
  bool ran = false;
  bool destroyed = false;
  // Set when the frame's own copy goes, not the argument it was moved from.
  struct Flag {
    bool* set;
    explicit Flag(bool* s) : set(s) {}
    // The moved-from argument is left with null, so its destructor sets nothing. Without that,
    // `destroyed` would already be true right after the call.
    Flag(Flag&& o) noexcept : set(std::exchange(o.set, nullptr)) {}
    ~Flag() {
      if (set) *set = true;
    }
  };
  {
    std::error_code ec;
    os::Loop loop(ec);
    ASSERT_FALSE(ec);
    auto job = [&ran](Flag) -> Root {
      ran = true;
      co_return;
    };
    loop.post(job(Flag(&destroyed)).handle, true);
    EXPECT_FALSE(destroyed);
  }
  EXPECT_FALSE(ran);
  EXPECT_TRUE(destroyed);
}

TEST_F(LoopAlone, StopFromAnotherThreadEndsRunAndTheLoopStaysStopped) {
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    loop.stop();
  });
  run();
  stopper.join();
  bool ran = false;
  auto job = [&]() -> Root {
    ran = true;
    co_return;
  };
  // The loop was stopped by the earlier run, so the next run() has to return without starting this
  // job.
  loop.post(job().handle, true);
  run();
  EXPECT_FALSE(ran);
}

TEST_F(LoopAlone, WakeAtCallsTheClientOnceAndALaterCallReplacesTheTime) {
  const Clock::time_point start = Clock::now();
  Clock::time_point asked;
  client.onTime = [&](Clock::time_point) { loop.stop(); };
  // A time far off, replaced by a near one.
  loop.wakeAt(start + 1h);
  asked = start + 20ms;
  // Has to replace the time an hour off; if that one stayed in force, the run would last until the
  // watchdog stopped it.
  loop.wakeAt(asked);
  run();
  EXPECT_EQ(client.calls, 1);
  EXPECT_GE(client.last, asked);

  // Set to never, it does not come: the sleep ends the run instead.
  std::error_code ec;
  os::Loop second(ec);
  ASSERT_FALSE(ec);
  Client quiet;
  second.wakeAt(Clock::now() + 5ms);
  // The largest time point stands for never and takes back the 5 ms wake-up. The 40 ms sleep then
  // runs well past the moment it would have come.
  second.wakeAt(Clock::time_point::max());
  auto later = [&]() -> Job {
    co_await second.sleepUntil(Clock::now() + 40ms);
    second.stop();
  };
  later();
  Watchdog watchdog(second);
  second.run(quiet);
  EXPECT_EQ(quiet.calls, 0);
}

TEST_F(LoopAlone, SleepsResumeAfterTheirTimesInOrderAndOneDestroyedNeverDoes) {
  std::vector<int> order;
  const Clock::time_point start = Clock::now();
  auto sleeper = [&](int id, Clock::time_point until) -> Job {
    co_await loop.sleepUntil(until);
    EXPECT_GE(Clock::now(), until);
    order.push_back(id);
    if (order.size() == 2) loop.stop();
  };
  auto abandoned = [&]() -> Root {
    co_await loop.sleepUntil(start + 10ms);
    order.push_back(99);
  };
  // Started in the opposite order to their times, so {1, 2} shows that the time decides and not
  // the order of asking.
  sleeper(2, start + 40ms);
  sleeper(1, start + 20ms);
  Root gone = abandoned();
  gone.handle.resume();
  // Destroyed while asleep, so its entry must leave the loop with it; otherwise the loop would
  // resume a freed frame at 10 ms, before either of the others.
  gone.handle.destroy();
  run();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST_F(LoopAlone, AnExceptionLeavesRunAndRunGoesOnAfterIt) {
  auto thrower = [&]() -> Root {
    throw std::runtime_error("from a coroutine");
    // Not reached, but a co_return in the body is what makes this lambda a coroutine.
    co_return;
  };
  bool after = false;
  auto next = [&]() -> Root {
    after = true;
    loop.stop();
    co_return;
  };
  const Root failing = thrower();
  loop.post(failing.handle, true);
  // Queued behind the one that throws. The exception ends the first run before this job starts,
  // and the second run must still find it in the queue.
  loop.post(next().handle, true);
  {
    Watchdog watchdog(loop);
    EXPECT_THROW(loop.run(client), std::runtime_error);
  }
  // The coroutine the exception left stays at its end.
  failing.handle.destroy();
  EXPECT_FALSE(after);
  run();
  EXPECT_TRUE(after);
}

// Between requests a connection may move to another loop, where the system
// allows it; elsewhere moving it is refused and it stays usable.
TEST_F(LoopTest, MoveOutToASecondLoop) {
  const testplatform::Socket c = connect();
  sendAll(c, "first");
  std::unique_ptr<os::Socket> socket;
  os::PeerAddress peer;
  TextSink sink;
  std::error_code ec;
  os::Accepted moved;
  std::error_code moveError;
  auto serve = [&]() -> Job {
    std::error_code acceptError;
    socket = join(loop, co_await acceptor->accept(loop, acceptError), acceptError, peer);
    if (!socket) co_return loop.stop();
    while (sink.text.size() < 5 && !ec) co_await socket->read(sink, ec);
    moved = socket->moveOut(peer, moveError);
    loop.stop();
  };
  serve();
  run();
  EXPECT_EQ(sink.text, "first");
  if (!os::canMoveConnections()) {
    EXPECT_EQ(moveError, Net::Unsupported);
    os::Pieces pieces{"still here", "", "", ""};
    // The refused move must leave the socket whole: all 10 bytes go out from the loop it was on.
    EXPECT_EQ(socket->sendNow(pieces, ec), 10u);
    EXPECT_EQ(receiveExactly(c, 10), "still here");
    return;
  }
  ASSERT_FALSE(moveError) << moveError.message();
  EXPECT_EQ(moved.peer.port, peer.port);
  socket.reset();  // the handle left with `moved`: this closes nothing

  std::error_code loopError;
  os::Loop second(loopError);
  ASSERT_FALSE(loopError);
  // Declared after `second`, so it is destroyed before the loop it belongs to.
  os::Socket there(second, std::move(moved), ec);
  ASSERT_FALSE(ec) << ec.message();
  sendAll(c, "second");
  TextSink secondSink;
  auto serveThere = [&]() -> Job {
    while (secondSink.text.size() < 6 && !ec) co_await there.read(secondSink, ec);
    os::Pieces pieces{"moved", "", "", ""};
    co_await there.send(pieces, ec);
    second.stop();
  };
  serveThere();
  Watchdog watchdog(second);
  second.run(client);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(secondSink.text, "second");
  EXPECT_EQ(receiveExactly(c, 5), "moved");
}

}  // namespace
