// The system's text for an error, as log lines show it: in the system's words,
// and the same whichever threads ask for it at once.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "os/loop.hpp"
#include "os/os.hpp"

namespace {

// A number that is no system's error code: its text is made up on each call.
constexpr int kUnknownCode = 123456;

std::error_code systemError(int code) { return {code, std::system_category()}; }

// The error the system gives for a port another listener holds.
std::error_code portInUse() {
  os::Listener first, second;
  const char* step = "";
  EXPECT_FALSE(first.open({127, 0, 0, 1}, 0, step));
  const std::error_code ec = second.open({127, 0, 0, 1}, first.port(), step);
  EXPECT_STREQ(step, "bind");
  return ec;
}

TEST(ErrorText, SaysAPortIsInUseInTheSystemsWords) {
  // strerror's on a POSIX system, its first letter in lower case; on Windows
  // FormatMessage's, or the code itself where the system has no text (Wine).
  const std::set<std::string> texts = {
      "address already in use",
      "Only one usage of each socket address (protocol/network address/port) is normally permitted.",
      "error 10048"};
  std::string text = os::osText(portInUse());
  EXPECT_TRUE(texts.contains(text)) << '"' << text << '"';
}

TEST(ErrorText, NamesACodeTheSystemHasNoTextFor) {
  std::string text = os::osText(systemError(kUnknownCode));
  EXPECT_NE(text.find(std::to_string(kUnknownCode)), std::string::npos) << '"' << text << '"';
}

// Threads asking at once for different codes, made-up texts among them, each
// get their own code's text, as one thread alone gets it.
TEST(ErrorText, IsTheSameWhenManyThreadsAskAtOnce) {
  std::vector<std::error_code> codes = {portInUse(), std::make_error_code(std::errc::connection_refused),
                                        std::make_error_code(std::errc::permission_denied)};
  for (int i = 0; i < 8; ++i) codes.push_back(systemError(kUnknownCode + i));
  std::vector<std::string> alone;
  for (const auto& ec : codes) alone.push_back(os::osText(ec));

  // Rounds enough that a buffer the threads shared would be overwritten
  // while one of them still reads it. The threads start together at a spun
  // count: std::latch's wait in GCC 12's library for Windows, which has no
  // futex, can miss its wake-up (it reads the count before taking its lock),
  // and the test would hang.
  constexpr size_t kThreads = 4;
  std::atomic<size_t> arrived{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      arrived.fetch_add(1);
      while (arrived.load() < kThreads) std::this_thread::yield();
      for (size_t round = 0; round < 10000; ++round)
        for (size_t i = 0; i < codes.size(); ++i) {
          size_t k = (i + t * 3) % codes.size();
          if (os::osText(codes[k]) != alone[k]) wrong.fetch_add(1);
        }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
