// The reply head as bytes: status line, the handler's fields and field
// blocks, and the lines the server adds for each framing and Connection
// decision.
#include "protocol/head_format.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_cache.hpp"
#include "protocol/field_block.hpp"

namespace {

using http::ConnectionLine;
using http::Framing;
using Field = http::Header::Field;

constexpr std::string_view kDate = "Tue, 15 Dec 2026 10:00:00 GMT";

// Every case runs through the fixture's formatter, whose memo holds the
// case before it, again through the memo it left, and through a new
// formatter: the bytes must not depend on the memo.
class HeadFormat : public testing::Test {
 protected:
  std::string format(const http::HeadParts& head) {
    std::string out = "stale bytes from an earlier reply";
    formatter_.format(head, out);
    std::string again = "stale";
    formatter_.format(head, again);
    EXPECT_EQ(again, out) << "from the memo of the same head";
    std::string fresh;
    http::HeadFormatter().format(head, fresh);
    EXPECT_EQ(fresh, out) << "from a new formatter";
    return out;
  }

 private:
  http::HeadFormatter formatter_;
};

struct Case {
  const char* name;
  bool http11;
  int status;
  std::vector<Field> fields;  // sorted, as the writer passes them
  Framing framing;
  uint64_t length;
  ConnectionLine connection;
  std::string want;
  bool dropHandlerFraming = false;
};

TEST_F(HeadFormat, Table) {
  const Field json{"Content-Type", "application/json", true};
  const Case cases[] = {
      {"small reply with a length",
       true,
       200,
       {json},
       Framing::ContentLength,
       300,
       ConnectionLine::AsHandler,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: " + std::string(kDate) +
           "\r\nContent-Length: 300\r\n\r\n"},
      {"HTTP/1.0 kept alive",
       false,
       200,
       {json},
       Framing::ContentLength,
       2048,
       ConnectionLine::KeepAlive,
       "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nDate: " + std::string(kDate) +
           "\r\nContent-Length: 2048\r\nConnection: keep-alive\r\n\r\n"},
      {"chunked and closing: Connection before Transfer-Encoding",
       true,
       200,
       {json},
       Framing::Chunked,
       0,
       ConnectionLine::Close,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: " + std::string(kDate) +
           "\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"HTTP/1.0 until the close: no framing line",
       false,
       200,
       {json},
       Framing::UntilClose,
       0,
       ConnectionLine::Omit,
       "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nDate: " + std::string(kDate) + "\r\n\r\n"},
      {"handler's close kept in its sorted place",
       true,
       417,
       {{"Connection", "close", true}},
       Framing::ContentLength,
       0,
       ConnectionLine::AsHandler,
       "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: " + std::string(kDate) +
           "\r\nContent-Length: 0\r\n\r\n"},
      {"Close replaces the handler's Connection",
       true,
       200,
       {{"Connection", "keep-alive", false}, json},
       Framing::ContentLength,
       5,
       ConnectionLine::Close,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: " + std::string(kDate) +
           "\r\nContent-Length: 5\r\nConnection: close\r\n\r\n"},
      {"Omit drops the handler's Connection",
       false,
       200,
       {{"Connection", "close", true}},
       Framing::UntilClose,
       0,
       ConnectionLine::Omit,
       "HTTP/1.0 200 OK\r\nDate: " + std::string(kDate) + "\r\n\r\n"},
      {"dropped framing: the handler's length and coding go",
       true,
       204,
       {{"Content-Length", "12", false}, {"Transfer-Encoding", "chunked", false}, {"X-A", "1", true}},
       Framing::None,
       0,
       ConnectionLine::AsHandler,
       "HTTP/1.1 204 No Content\r\nX-A: 1\r\nDate: " + std::string(kDate) + "\r\n\r\n",
       true},
      {"handler's own framing passes",
       true,
       200,
       {{"Content-Length", "7", false}},
       Framing::Handler,
       0,
       ConnectionLine::AsHandler,
       "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nDate: " + std::string(kDate) + "\r\n\r\n"},
      {"status without a reason phrase",
       true,
       299,
       {},
       Framing::ContentLength,
       0,
       ConnectionLine::AsHandler,
       "HTTP/1.1 299 status code 299\r\nDate: " + std::string(kDate) + "\r\nContent-Length: 0\r\n\r\n"},
      {"handler's Date replaces the server's",
       true,
       200,
       {{"Date", "yesterday", false}},
       Framing::ContentLength,
       0,
       ConnectionLine::AsHandler,
       "HTTP/1.1 200 OK\r\nDate: yesterday\r\nContent-Length: 0\r\n\r\n"},
      {"handler values: line ends become spaces, ends trimmed; bad names dropped",
       true,
       200,
       {{"Bad Name", "x", false}, {"X-V", " \ta\r\nb\n ", false}},
       Framing::ContentLength,
       0,
       ConnectionLine::AsHandler,
       "HTTP/1.1 200 OK\r\nX-V: a  b\r\nDate: " + std::string(kDate) + "\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format({.http11 = c.http11,
                      .status = c.status,
                      .fields = c.fields,
                      .dropHandlerFraming = c.dropHandlerFraming,
                      .framing = c.framing,
                      .contentLength = c.length,
                      .connection = c.connection,
                      .date = kDate}),
              c.want)
        << c.name;
  }
}

// A block's lines go where their names sort among the handler's fields, and
// the handler's field of the same name replaces the block's.
TEST_F(HeadFormat, FieldBlockMergedByName) {
  const http::FieldBlock block{
      {"B-Two", "2", true}, {"B-One", "1", true}, {"D", "old", true}, {"D", "d", true}};
  struct BlockCase {
    const char* name;
    std::vector<Field> fields;
    std::string lines;
  };
  const BlockCase cases[] = {
      {"alone, sorted, last of a repeated name", {}, "B-One: 1\r\nB-Two: 2\r\nD: d\r\n"},
      {"handler's before, between and after",
       {{"A", "a", true}, {"C", "c", true}, {"E", "e", true}},
       "A: a\r\nB-One: 1\r\nB-Two: 2\r\nC: c\r\nD: d\r\nE: e\r\n"},
      {"handler's replace the block's",
       {{"B-One", "mine", false}, {"D", "mine too", true}},
       "B-One: mine\r\nB-Two: 2\r\nD: mine too\r\n"},
      {"a dropped handler field replaces nothing",
       {{"B One", "x", false}},
       "B-One: 1\r\nB-Two: 2\r\nD: d\r\n"},
  };
  for (const BlockCase& c : cases) {
    EXPECT_EQ(format({.status = 204, .fields = c.fields, .block = &block, .date = kDate}),
              "HTTP/1.1 204 No Content\r\n" + c.lines + "Date: " + std::string(kDate) + "\r\n\r\n")
        << c.name;
  }
}

// Heads are formatted from what was kept of the last one when their inputs
// match it: a change to any of them must still show.
TEST_F(HeadFormat, RepeatedHeadsFollowTheirInputs) {
  auto formatFields = [&](const std::vector<Field>& fields, const http::FieldBlock* block, int status = 200) {
    return format({.status = status, .fields = fields, .block = block, .date = kDate});
  };
  const std::string date = "Date: " + std::string(kDate) + "\r\n\r\n";

  // The same storage holding another value, as a handler's reused buffer would.
  std::string value = "text/plain";
  const std::vector<Field> fields{{"Content-Type", value, true}};
  EXPECT_EQ(formatFields(fields, nullptr), "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + date);
  value.replace(0, 4, "json");
  EXPECT_EQ(formatFields(fields, nullptr), "HTTP/1.1 200 OK\r\nContent-Type: json/plain\r\n" + date);
  EXPECT_EQ(formatFields(fields, nullptr, 201),
            "HTTP/1.1 201 Created\r\nContent-Type: json/plain\r\n" + date);
  EXPECT_EQ(formatFields({}, nullptr, 201), "HTTP/1.1 201 Created\r\n" + date);

  // A block built where an earlier one lay.
  alignas(http::FieldBlock) std::byte room[sizeof(http::FieldBlock)];
  auto* block = new (room) http::FieldBlock{{"X-Block", "one", true}};
  EXPECT_EQ(formatFields({}, block), "HTTP/1.1 200 OK\r\nX-Block: one\r\n" + date);
  block->~FieldBlock();
  block = new (room) http::FieldBlock{{"X-Block", "two", true}};
  EXPECT_EQ(formatFields({}, block), "HTTP/1.1 200 OK\r\nX-Block: two\r\n" + date);
  const http::FieldBlock copy = *block;
  block->~FieldBlock();
  EXPECT_EQ(formatFields({}, &copy), "HTTP/1.1 200 OK\r\nX-Block: two\r\n" + date);

  // Dropping the handler's framing fields is an input of its own.
  const std::vector<Field> length{{"Content-Length", "3", true}};
  for (bool drop : {false, true, false}) {
    EXPECT_EQ(format({.status = 204, .fields = length, .dropHandlerFraming = drop, .date = kDate}),
              "HTTP/1.1 204 No Content\r\n" + std::string(drop ? "" : "Content-Length: 3\r\n") + date)
        << drop;
  }
}

// formatHead goes through the thread's own formatter, whose memo holds
// whatever the thread formatted last: heads formatted after others give the
// bytes a thread that formatted nothing before gives.
TEST(FormatHead, SameAfterOtherHeadsAsOnAFreshThread) {
  const std::vector<Field> json{{"Content-Type", "application/json", true}};
  const std::vector<Field> text{{"Content-Type", "text/plain", false}, {"X-Id", " 7 ", false}};
  const http::HeadParts heads[] = {
      {.status = 200, .fields = json, .framing = Framing::ContentLength, .contentLength = 12, .date = kDate},
      {.http11 = false,
       .status = 404,
       .fields = text,
       .connection = ConnectionLine::KeepAlive,
       .date = kDate},
      {.status = 200,
       .fields = json,
       .framing = Framing::Chunked,
       .connection = ConnectionLine::Close,
       .date = kDate},
  };
  std::vector<std::string> fresh;
  for (const http::HeadParts& head : heads) {
    std::thread([&] {
      std::string out;
      http::formatHead(head, out);
      fresh.push_back(out);
      base::releaseThreadCaches();
    }).join();
  }
  std::string out;
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < std::size(heads); ++i) {
      http::formatHead(heads[i], out);
      EXPECT_EQ(out, fresh[i]) << "head " << i << ", round " << round;
    }
  }
  EXPECT_EQ(fresh[1], "HTTP/1.0 404 Not Found\r\nContent-Type: text/plain\r\nX-Id: 7\r\nDate: " +
                          std::string(kDate) + "\r\nConnection: keep-alive\r\n\r\n");
}

}  // namespace
