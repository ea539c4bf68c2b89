// The chunked-body decoder: bodies however split, malformed framing, size-line and trailer limits.
#include "protocol/chunked.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using http::ChunkedDecoder;
using Status = ChunkedDecoder::Status;

struct Decoded {
  Status status;
  std::string data;
  size_t consumed;  // bytes of the input taken by the decoder in total
};

// Decodes `input` as a connection would see it: the bytes up to each entry of
// `ends` become available in turn, and every feed() gets the unconsumed rest
// of what has arrived so far. Checks the step contract along the way.
Decoded decode(std::string_view input, const std::vector<size_t>& ends) {
  ChunkedDecoder decoder;
  Decoded out{Status::NeedMore, {}, 0};
  size_t pos = 0;
  for (size_t end : ends) {
    while (pos < end) {
      const std::string_view avail = input.substr(pos, end - pos);
      const ChunkedDecoder::Step step = decoder.feed(avail);
      EXPECT_LE(step.consumed, avail.size());
      if (step.status == Status::Data) {
        EXPECT_GT(step.dataLength, 0u);
        EXPECT_LE(step.dataOffset + step.dataLength, step.consumed);
        out.data.append(avail.substr(step.dataOffset, step.dataLength));
      } else {
        EXPECT_EQ(step.dataLength, 0u);
      }
      pos += step.consumed;
      if (step.status == Status::NeedMore) {
        EXPECT_EQ(step.consumed, avail.size());
        break;
      }
      if (step.status == Status::Done || step.status == Status::Error) {
        EXPECT_EQ(decoder.done(), step.status == Status::Done);
        EXPECT_EQ(decoder.failed(), step.status == Status::Error);
        const ChunkedDecoder::Step again = decoder.feed(input.substr(pos));
        EXPECT_EQ(again.status, step.status);
        EXPECT_EQ(again.consumed, 0u);
        out.status = step.status;
        out.consumed = pos;
        return out;
      }
    }
  }
  EXPECT_FALSE(decoder.done() || decoder.failed());
  out.consumed = pos;
  return out;
}

Decoded decodeWhole(std::string_view input) { return decode(input, {input.size()}); }

Decoded decodeSplitAt(std::string_view input, size_t at) { return decode(input, {at, input.size()}); }

Decoded decodeBytewise(std::string_view input) {
  std::vector<size_t> ends;
  for (size_t i = 1; i <= input.size(); ++i) ends.push_back(i);
  return decode(input, ends);
}

struct ValidCase {
  const char* name;
  std::string input;
  std::string data;
  size_t bodyLength;  // where the chunked body ends; any bytes after it are not the decoder's
};

ValidCase whole(const char* name, std::string input, std::string data) {
  const size_t n = input.size();
  return {name, std::move(input), std::move(data), n};
}

std::vector<ValidCase> validCases() {
  return {
      whole("two chunks", "2\r\nhe\r\n3\r\nllo\r\n0\r\n\r\n", "hello"),
      whole("empty body", "0\r\n\r\n", ""),
      whole("upper hex", "A\r\n0123456789\r\n0\r\n\r\n", "0123456789"),
      whole("lower hex", "a\r\n0123456789\r\n0\r\n\r\n", "0123456789"),
      whole("leading zeros", "00A\r\n0123456789\r\n0\r\n\r\n", "0123456789"),
      whole("two digits", "1f\r\n" + std::string(31, 'x') + "\r\n0\r\n\r\n", std::string(31, 'x')),
      whole("sixteen digits", "0000000000000003\r\nabc\r\n0\r\n\r\n", "abc"),
      whole("extension", "5;name=val\r\nhello\r\n0\r\n\r\n", "hello"),
      whole("extension with quoted semicolon", "5;a=\"x;y\";b\r\nhello\r\n0\r\n\r\n", "hello"),
      whole("whitespace before extension", "5 \t; a = b\r\nhello\r\n0\r\n\r\n", "hello"),
      whole("whitespace before line end", "5  \r\nhello\r\n0\t\r\n\r\n", "hello"),
      whole("last chunk 000 with extension", "1\r\nx\r\n000;end=1\r\n\r\n", "x"),
      whole("trailer field", "0\r\nX-T: 1\r\n\r\n", ""),
      whole("several trailer fields", "3\r\nabc\r\n0\r\nA: 1\r\nB: 2\r\n\r\n", "abc"),
      whole("trailer values may be empty or hold any visible text",
            "0\r\nA:\r\nB: \t(x) \"y\" \xc3\xa9\r\n\r\n", ""),
      whole("bare LF line ends", "2\nhe\r\n3;x\nllo\r\n0\nT: 1\n\n", "hello"),
      whole("CRLF bytes inside data", "4\r\n\r\n\r\n\r\n0\r\n\r\n", "\r\n\r\n"),
      {"pipelined request after body", "2\r\nhe\r\n0\r\n\r\nGET / HTTP/1.1\r\n\r\n", "he", 12},
      {"pipelined after trailer", "0\r\nT: 1\r\n\r\n0\r\n\r\n", "", 11},
      {"pipelined after bare LF end", "1\nz\r\n0\n\nX", "z", 8},
  };
}

TEST(ChunkedDecoder, DecodesValidBodiesHoweverSplit) {
  for (const ValidCase& c : validCases()) {
    SCOPED_TRACE(c.name);
    const auto check = [&](const Decoded& d) {
      EXPECT_EQ(d.status, Status::Done);
      EXPECT_EQ(d.data, c.data);
      EXPECT_EQ(d.consumed, c.bodyLength);
    };
    check(decodeWhole(c.input));
    {
      SCOPED_TRACE("byte by byte");
      check(decodeBytewise(c.input));
    }
    for (size_t at = 0; at <= c.input.size(); ++at) {
      SCOPED_TRACE("split at " + std::to_string(at));
      check(decodeSplitAt(c.input, at));
    }
  }
}

TEST(ChunkedDecoder, RejectsMalformedFraming) {
  const struct {
    const char* name;
    std::string input;
  } cases[] = {
      {"non-hex size", "zz\r\n"},
      {"empty size line", "\r\n"},
      {"empty size line bare LF", "\n"},
      {"extension without digits", ";a=b\r\n"},
      {"leading whitespace", " 5\r\nhello\r\n0\r\n\r\n"},
      {"sign before size", "+5\r\nhello\r\n0\r\n\r\n"},
      {"seventeen digits", "00000000000000001\r\nx\r\n0\r\n\r\n"},
      {"seventeen digits overflowing", "10000000000000000\r\n"},
      {"garbage after digits", "5x\r\nhello\r\n0\r\n\r\n"},
      {"0x prefix", "0x5\r\nhello\r\n0\r\n\r\n"},
      {"garbage after whitespace", "5 x\r\nhello\r\n0\r\n\r\n"},
      {"CR without LF on size line", "5\rhello\r\n0\r\n\r\n"},
      {"CR without LF after extension", "5;a\r\rhello\r\n0\r\n\r\n"},
      {"data longer than size", "2\r\nhexx"},
      {"bare LF after data", "2\r\nhe\n0\r\n\r\n"},
      {"one byte too many before LF", "2\r\nhex\n0\r\n\r\n"},
      {"CR then garbage after data", "2\r\nhe\rx0\r\n\r\n"},
      {"data shorter than size", "3\r\nhe\r\n0\r\n\r\n"},
      {"bad size on second chunk", "2\r\nhe\r\ng\r\n"},
      {"CR without LF ending trailer", "0\r\n\rX"},
      // A trailer line must be a header field; a request line is not one.
      {"request line in trailer", "5\r\nhello\r\n0\r\nGET /echo?second=1 HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"trailer without colon", "0\r\nX-T\r\n\r\n"},
      {"trailer with empty name", "0\r\n: 1\r\n\r\n"},
      {"trailer name not a token", "0\r\nX T: 1\r\n\r\n"},
      {"space before trailer colon", "0\r\nX-T : 1\r\n\r\n"},
      {"folded trailer line", "0\r\nX-T: 1\r\n 2\r\n\r\n"},
      {"control byte in trailer name", "0\r\n\x01:\r\n\r\n"},
      {"control byte in trailer value",
       "0\r\nX-T: a\x01"
       "b\r\n\r\n"},
      {"DEL in trailer value", "0\r\nX-T: \x7f\r\n\r\n"},
      {"CR inside trailer value", "0\r\nX-T: a\rb\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeWhole(c.input).status, Status::Error);
    EXPECT_EQ(decodeBytewise(c.input).status, Status::Error);
    for (size_t at = 0; at <= c.input.size(); ++at) {
      SCOPED_TRACE("split at " + std::to_string(at));
      EXPECT_EQ(decodeSplitAt(c.input, at).status, Status::Error);
    }
  }
}

// The size line may be 4096 bytes with its CRLF, padded here by an extension.
std::string sizeLineOf(size_t length) { return "1;" + std::string(length - 4, 'e') + "\r\n"; }

TEST(ChunkedDecoder, LimitsSizeLineLength) {
  const std::string tail = "x\r\n0\r\n\r\n";
  ASSERT_EQ(sizeLineOf(4096).size(), 4096u);

  const std::string atLimit = sizeLineOf(4096) + tail;
  EXPECT_EQ(decodeWhole(atLimit).data, "x");
  EXPECT_EQ(decodeBytewise(atLimit).status, Status::Done);

  const std::string overLimit = sizeLineOf(4097) + tail;
  EXPECT_EQ(decodeWhole(overLimit).status, Status::Error);
  EXPECT_EQ(decodeBytewise(overLimit).status, Status::Error);

  // The limit is per line: many long lines in one body are fine.
  std::string manyLines;
  for (int i = 0; i < 4; ++i) manyLines += sizeLineOf(4096) + "x\r\n";
  manyLines += "0\r\n\r\n";
  const Decoded d = decodeWhole(manyLines);
  EXPECT_EQ(d.status, Status::Done);
  EXPECT_EQ(d.data, "xxxx");
}

TEST(ChunkedDecoder, LimitsTrailerSectionInTotal) {
  // Short field lines, so only the running total can hit the limit; the
  // closing CRLF counts towards it too.
  const std::string line = "t:" + std::string(96, 't') + "\r\n";
  const auto trailerOf = [&](size_t fieldBytes) {
    std::string s = "0\r\n";
    for (size_t i = 0; i < fieldBytes / line.size(); ++i) s += line;
    s += "u:" + std::string(fieldBytes % line.size() - 4, 'u') + "\r\n";
    return s + "\r\n";
  };

  const std::string atLimit = trailerOf(16 * 1024 - 2);
  ASSERT_EQ(atLimit.size(), 3u + 16 * 1024);
  EXPECT_EQ(decodeWhole(atLimit).status, Status::Done);
  EXPECT_EQ(decodeBytewise(atLimit).status, Status::Done);

  const std::string overLimit = trailerOf(16 * 1024 - 1);
  EXPECT_EQ(decodeWhole(overLimit).status, Status::Error);
  EXPECT_EQ(decodeBytewise(overLimit).status, Status::Error);
}

TEST(ChunkedDecoder, StepsReportRunsAsOffsetsIntoTheInput) {
  ChunkedDecoder decoder;
  const std::string_view in = "3\r\nabc\r\n0\r\n\r\n";

  ChunkedDecoder::Step step = decoder.feed(in);
  EXPECT_EQ(step.status, Status::Data);
  EXPECT_EQ(step.dataOffset, 3u);
  EXPECT_EQ(step.dataLength, 3u);
  EXPECT_EQ(step.consumed, 6u);

  step = decoder.feed(in.substr(6));
  EXPECT_EQ(step.status, Status::Done);
  EXPECT_EQ(step.consumed, in.size() - 6);
  EXPECT_TRUE(decoder.done());
}

TEST(ChunkedDecoder, LargestSizeStreamsDataAcrossFeeds) {
  ChunkedDecoder decoder;
  ChunkedDecoder::Step step = decoder.feed("FFFFFFFFFFFFFFFF\r\n");
  EXPECT_EQ(step.status, Status::NeedMore);

  const std::string block(1000, 'd');
  for (int i = 0; i < 3; ++i) {
    step = decoder.feed(block);
    EXPECT_EQ(step.status, Status::Data);
    EXPECT_EQ(step.dataOffset, 0u);
    EXPECT_EQ(step.dataLength, block.size());
    EXPECT_EQ(step.consumed, block.size());
  }
  EXPECT_FALSE(decoder.done() || decoder.failed());
}

TEST(ChunkedDecoder, EmptyFeedNeedsMore) {
  ChunkedDecoder decoder;
  const ChunkedDecoder::Step step = decoder.feed("");
  EXPECT_EQ(step.status, Status::NeedMore);
  EXPECT_EQ(step.consumed, 0u);
  EXPECT_EQ(decoder.feed("0\r\n\r\n").status, Status::Done);
}

TEST(ChunkedDecoder, StaysFailedAfterError) {
  ChunkedDecoder decoder;
  EXPECT_EQ(decoder.feed("g").status, Status::Error);
  const ChunkedDecoder::Step step = decoder.feed("0\r\n\r\n");
  EXPECT_EQ(step.status, Status::Error);
  EXPECT_EQ(step.consumed, 0u);
  EXPECT_TRUE(decoder.failed());
  EXPECT_FALSE(decoder.done());
}

}  // namespace
