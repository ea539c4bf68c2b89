// The request rules over the parser's syntax verdict: which bad fields refuse a head and which the
// framing rules take out unread.
#include "protocol/request_rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/request_parser.hpp"

namespace {

using http::Refusal;

struct Case {
  std::string head;
  Refusal want;
  std::vector<std::string> names;  // the fields a handler sees, when accepted
};

class BadFieldCase : public testing::TestWithParam<Case> {};

TEST_P(BadFieldCase, RefusesOrTakesOut) {
  const Case& c = GetParam();
  std::string buf = c.head;
  http::RequestParser parser;
  ASSERT_EQ(parser.parse(buf.data(), buf.size()), http::RequestParser::Status::Done);
  http::RequestHead req;
  const http::ParsedHead parsed = parser.finish(buf.data(), req);
  EXPECT_EQ(http::applyRequestRules(parsed, req), c.want);
  if (c.want != Refusal::None) return;
  std::vector<std::string> names;
  for (const auto& f : req.header.fields()) names.emplace_back(f.name);
  EXPECT_EQ(names, c.names);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, BadFieldCase,
    testing::Values(
        // A Transfer-Encoding that HTTP/1.0 ignores is taken out unread.
        Case{"GET / HTTP/1.0\r\nTransfer-Encoding: a\x01\r\nX: y\r\n\r\n", Refusal::None, {"X"}},
        // Beside a chunked body, Content-Length and Trailer go unread.
        Case{"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: \x01\r\n"
             "Trailer: a\x7f\r\nX: y\r\n\r\n",
             Refusal::None,
             {"X"}},
        // Without one, a bad Trailer is a bad field like any other: the first in arrival order decides.
        Case{"POST / HTTP/1.1\r\nHost: h\r\nTrailer: a\x01\r\n\r\n", Refusal::InvalidHeaderValue, {}},
        Case{"POST / HTTP/1.1\r\nHost: h\r\nTrailer: a\x01\r\nBad Name: x\r\n\r\n",
             Refusal::InvalidHeaderValue,
             {}},
        Case{"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTrailer: a\x01\r\nBad Name: "
             "x\r\n\r\n",
             Refusal::InvalidHeaderName,
             {}},
        // A Content-Length with a bad byte fails the framing first.
        Case{"POST / HTTP/1.1\r\nBad Name: x\r\nHost: h\r\nContent-Length: 1\x01\r\n\r\n",
             Refusal::BadRequest,
             {}}));

}  // namespace
