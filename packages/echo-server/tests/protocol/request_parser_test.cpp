// Request-head parsing: refusals, delivered fields, the same outcome however the bytes are split.
#include "protocol/request_parser.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/request_head.hpp"
#include "protocol/request_rules.hpp"

namespace {

using http::Refusal;
using Status = http::RequestParser::Status;
using namespace std::string_literals;

std::string escaped(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

const char* refusalName(Refusal r) {
  switch (r) {
    case Refusal::None:
      return "None";
    case Refusal::BadRequest:
      return "BadRequest";
    case Refusal::HeadTooLarge:
      return "HeadTooLarge";
    case Refusal::UnsupportedTE:
      return "UnsupportedTE";
    case Refusal::VersionNotSupported:
      return "VersionNotSupported";
    case Refusal::MissingHost:
      return "MissingHost";
    case Refusal::MalformedHost:
      return "MalformedHost";
    case Refusal::InvalidHeaderName:
      return "InvalidHeaderName";
    case Refusal::InvalidHeaderValue:
      return "InvalidHeaderValue";
    case Refusal::OutOfMemory:
      return "OutOfMemory";
  }
  return "?";
}

using HeaderMap = std::map<std::string, std::vector<std::string>>;

// What an accepted head delivers, copied out of the buffer. The defaults are the
// default row of the tables below, "GET / HTTP/1.1" with "Host: h" and nothing
// else: a row names only the fields in which its head differs.
struct Fields {
  std::string method = "GET", target = "/", path = "/", rawPath = "/", rawQuery{}, host = "h";
  int major = 1, minor = 1;
  HeaderMap header{};
  int64_t contentLength = 0;
  bool chunked = false, preface = false;

  bool operator==(const Fields&) const = default;
};

// Everything the parser tells about one head.
struct Outcome {
  Status status = Status::NeedMore;  // of the last parse() call
  Refusal refusal = Refusal::None;   // from error() or the rules
  size_t headSize = 0;
  std::optional<Fields> fields{};  // only for a head parsed and accepted

  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* os) {
  *os << "{status=" << static_cast<int>(o.status) << " refusal=" << refusalName(o.refusal)
      << " headSize=" << o.headSize;
  if (const auto& f = o.fields) {
    *os << " method=" << escaped(f->method) << " target=" << escaped(f->target)
        << " path=" << escaped(f->path) << " rawPath=" << escaped(f->rawPath)
        << " rawQuery=" << escaped(f->rawQuery) << " host=" << escaped(f->host) << " version=" << f->major
        << "." << f->minor << " contentLength=" << f->contentLength << " chunked=" << f->chunked
        << " preface=" << f->preface << " header={";
    for (const auto& [name, values] : f->header) {
      *os << escaped(name) << ":[";
      for (const auto& v : values) *os << '"' << escaped(v) << "\" ";
      *os << "] ";
    }
    *os << "}";
  }
  *os << "}";
}

// Runs the parser over `bytes` as a connection would: the bytes up to each of
// `cuts` arrive in turn, then all of them. Every call gets a fresh copy of the
// whole prefix, at a new address, and the previous copy is overwritten, so a
// parser that kept pointers into an earlier buffer reads garbage.
Outcome run(std::string_view bytes, const std::vector<size_t>& cuts = {}) {
  http::RequestParser parser;
  Outcome o;
  std::string buf;
  auto feed = [&](size_t n) {
    std::string next(bytes.substr(0, n));
    o.status = parser.parse(next.data(), next.size());
    std::fill(buf.begin(), buf.end(), '\xff');
    buf.swap(next);
  };
  for (size_t cut : cuts) {
    if (o.status != Status::NeedMore) break;
    feed(cut);
  }
  if (o.status == Status::NeedMore) feed(bytes.size());

  if (o.status == Status::Error) {
    o.refusal = parser.error();
    return o;
  }
  if (o.status != Status::Done) return o;
  o.headSize = parser.headSize();
  http::RequestHead req;
  const http::ParsedHead parsed = parser.finish(buf.data(), req);
  o.refusal = http::applyRequestRules(parsed, req);
  if (o.refusal != Refusal::None) return o;
  Fields& f = o.fields.emplace();
  f.method = req.method;
  f.target = req.target;
  f.path = req.path;
  f.rawPath = req.rawPath;
  f.rawQuery = req.rawQuery;
  f.host = req.host;
  f.major = req.protoMajor;
  f.minor = req.protoMinor;
  for (const auto& field : req.header.fields()) f.header[std::string(field.name)].emplace_back(field.value);
  f.contentLength = req.contentLength;
  f.chunked = req.contentLength < 0;
  f.preface = parsed.syntax.preface;
  return o;
}

struct RefusalCase {
  std::string head;
  Refusal want;
};

// One fault per head, each in an otherwise valid request.
const std::vector<RefusalCase>& refusalCases() {
  static const std::vector<RefusalCase> cases = {
      // Request line.
      {"GET /\r\nHost: h\r\n\r\n", Refusal::BadRequest},
      {"GET\r\nHost: h\r\n\r\n", Refusal::BadRequest},
      {"GET\t/ HTTP/1.1\r\nHost: h\r\n\r\n", Refusal::BadRequest},
      {"\r\nHost: h\r\n\r\n", Refusal::BadRequest},
      {" GET / HTTP/1.1\r\nHost: h\r\n\r\n", Refusal::BadRequest},
      {"G(T / HTTP/1.1\r\nHost: h\r\n\r\n", Refusal::BadRequest},
      {"G:T / HTTP/1.1\r\nHost: h\r\n\r\n", Refusal::BadRequest},
      {"G\xc3\x89T / HTTP/1.1\r\nHost: h\r\n\r\n", Refusal::BadRequest},
      {"GET / HTTP/1.1 \r\nHost: h\r\n\r\n", Refusal::BadRequest},
      {"GET / HTTP/1.1 x\r\nHost: h\r\n\r\n", Refusal::BadRequest},
      {"GET / http/1.1\r\nHost: h\r\n\r\n", Refusal::BadRequest},
      {"GET / HTTPS/1.1\r\nHost: h\r\n\r\n", Refusal::BadRequest},
      {"GET / HTTP/1\r\nHost: h\r\n\r\n", Refusal::BadRequest},
      {"GET / HTTP/1.10\r\nHost: h\r\n\r\n", Refusal::BadRequest},
      {"GET / HTTP/11.1\r\nHost: h\r\n\r\n", Refusal::BadRequest},
      {"GET / HTTP/1,1\r\nHost: h\r\n\r\n", Refusal::BadRequest},
      {"GET / HTTP/x.1\r\nHost: h\r\n\r\n", Refusal::BadRequest},
      {"GET / \r\nHost: h\r\n\r\n", Refusal::BadRequest},
      // Request target.
      {"GET  / HTTP/1.1\r\nHost: h\r\n\r\n", Refusal::BadRequest},
      {"GET abc HTTP/1.1\r\nHost: h\r\n\r\n", Refusal::BadRequest},
      {"GET :x HTTP/1.1\r\nHost: h\r\n\r\n", Refusal::BadRequest},
      {"GET /a\x01z HTTP/1.1\r\nHost: h\r\n\r\n", Refusal::BadRequest},
      {"GET /a\tz HTTP/1.1\r\nHost: h\r\n\r\n", Refusal::BadRequest},
      {"GET /a\x7fz HTTP/1.1\r\nHost: h\r\n\r\n", Refusal::BadRequest},
      {"GET /?a=\x01 HTTP/1.1\r\nHost: h\r\n\r\n", Refusal::BadRequest},
      {"GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", Refusal::BadRequest},
      {"GET /a%4 HTTP/1.1\r\nHost: h\r\n\r\n", Refusal::BadRequest},
      {"GET /a% HTTP/1.1\r\nHost: h\r\n\r\n", Refusal::BadRequest},
      {"GET http://h/%g0 HTTP/1.1\r\nHost: h\r\n\r\n", Refusal::BadRequest},
      {"GET http://[::1/ HTTP/1.1\r\nHost: h\r\n\r\n", Refusal::BadRequest},
      {"GET http://h:p0rt/ HTTP/1.1\r\nHost: h\r\n\r\n", Refusal::BadRequest},
      {"GET http://h^/ HTTP/1.1\r\nHost: h\r\n\r\n", Refusal::BadRequest},
      // Header lines.
      {"GET / HTTP/1.1\r\nHost: h\r\nNoColon\r\n\r\n", Refusal::BadRequest},
      {"GET / HTTP/1.1\r\n Host: h\r\n\r\n", Refusal::BadRequest},
      {"GET / HTTP/1.1\r\n\tX: 1\r\nHost: h\r\n\r\n", Refusal::BadRequest},
      {"GET / HTTP/1.1\r\nHost: h\r\nHost: h\r\n\r\n", Refusal::BadRequest},
      {"GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", Refusal::BadRequest},
      // Content-Length.
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length:\r\n\r\n", Refusal::BadRequest},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: abc\r\n\r\n", Refusal::BadRequest},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n", Refusal::BadRequest},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: +5\r\n\r\n", Refusal::BadRequest},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0x10\r\n\r\n", Refusal::BadRequest},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5, 5\r\n\r\n", Refusal::BadRequest},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 99999999999999999999\r\n\r\n", Refusal::BadRequest},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", Refusal::BadRequest},
      {"POST / HTTP/1.1\r\nHost: h\r\ncontent-length: 5\r\nContent-Length: 6\r\n\r\n", Refusal::BadRequest},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\nContent-Length: "
       "6\r\n\r\n",
       Refusal::BadRequest},
      // Transfer-Encoding on 1.1.
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", Refusal::UnsupportedTE},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: identity\r\n\r\n", Refusal::UnsupportedTE},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", Refusal::UnsupportedTE},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding:\r\n\r\n", Refusal::UnsupportedTE},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       Refusal::UnsupportedTE},
      // Versions.
      {"GET / HTTP/2.0\r\nHost: h\r\n\r\n", Refusal::VersionNotSupported},
      {"GET / HTTP/3.0\r\nHost: h\r\n\r\n", Refusal::VersionNotSupported},
      {"GET / HTTP/0.9\r\nHost: h\r\n\r\n", Refusal::VersionNotSupported},
      {"PRI / HTTP/2.0\r\n\r\n", Refusal::VersionNotSupported},
      {"pri * HTTP/2.0\r\n\r\n", Refusal::VersionNotSupported},
      {"PRI * HTTP/2.1\r\n\r\n", Refusal::VersionNotSupported},
      // Host.
      {"GET / HTTP/1.1\r\n\r\n", Refusal::MissingHost},
      {"GET / HTTP/1.9\r\n\r\n", Refusal::MissingHost},
      {"PRI * HTTP/1.1\r\n\r\n", Refusal::MissingHost},
      {"GET http://h/ HTTP/1.1\r\n\r\n", Refusal::MissingHost},
      {"GET / HTTP/1.1\r\nX-Host: h\r\n\r\n", Refusal::MissingHost},
      {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", Refusal::MalformedHost},
      {"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", Refusal::MalformedHost},
      {"GET / HTTP/1.1\r\nHost: u@h\r\n\r\n", Refusal::MalformedHost},
      {"GET / HTTP/1.1\r\nHost: a\"b\r\n\r\n", Refusal::MalformedHost},
      {"GET / HTTP/1.1\r\nHost: h\xc3\xa9\r\n\r\n", Refusal::MalformedHost},
      {"GET / HTTP/1.0\r\nHost: a b\r\n\r\n", Refusal::MalformedHost},
      // Header names and values.
      {"GET / HTTP/1.1\r\nHost: h\r\nBad Name: x\r\n\r\n", Refusal::InvalidHeaderName},
      {"GET / HTTP/1.1\r\nHost: h\r\nX-A : x\r\n\r\n", Refusal::InvalidHeaderName},
      {"GET / HTTP/1.1\r\nHost: h\r\nX(: x\r\n\r\n", Refusal::InvalidHeaderName},
      {"GET / HTTP/1.1\r\nHost: h\r\n: x\r\n\r\n", Refusal::InvalidHeaderName},
      {"GET / HTTP/1.1\r\nHost: h\r\nN\xc3\xa9: x\r\n\r\n", Refusal::InvalidHeaderName},
      {"GET / HTTP/1.1\r\nHost: h\r\nX: a\x01z\r\n\r\n", Refusal::InvalidHeaderValue},
      {"GET / HTTP/1.1\r\nHost: h\r\nX: a\x1fz\r\n\r\n", Refusal::InvalidHeaderValue},
      {"GET / HTTP/1.1\r\nHost: h\r\nX: a\x7f\r\n\r\n", Refusal::InvalidHeaderValue},
      {"GET / HTTP/1.1\r\nHost: h\r\nX: a\rz\r\n\r\n", Refusal::InvalidHeaderValue},
      {"GET / HTTP/1.1\r\nHost: h\r\nX: a\r\r\n\r\n", Refusal::InvalidHeaderValue},
      {"GET / HTTP/1.1\r\nHost: h\r\nX: a\0z\r\n\r\n"s, Refusal::InvalidHeaderValue},
      {"GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n b\x01\r\n\r\n", Refusal::InvalidHeaderValue},
      // The same, sixteen bytes and more into a line with more to follow.
      {"GET / HTTP/1.1\r\nHost: h\r\nAbcdefghijklmnopq : x\r\nX-Pad: 0123456789abcdef\r\n\r\n",
       Refusal::InvalidHeaderName},
      {"GET / HTTP/1.1\r\nHost: h\r\nAbcdefghijklmnopq(r: x\r\nX-Pad: 0123456789abcdef\r\n\r\n",
       Refusal::InvalidHeaderName},
      {"GET / HTTP/1.1\r\nHost: h\r\nAbcdefghijklmnopq\xc3\xa9: x\r\nX-Pad: 0123456789abcdef\r\n\r\n",
       Refusal::InvalidHeaderName},
      {"GET / HTTP/1.1\r\nHost: h\r\nX: abcdefghijklmnopq\x01r\r\nX-Pad: 0123456789abcdef\r\n\r\n",
       Refusal::InvalidHeaderValue},
      {"GET / HTTP/1.1\r\nHost: h\r\nX: abcdefghijklmnopq\x7fr\r\nX-Pad: 0123456789abcdef\r\n\r\n",
       Refusal::InvalidHeaderValue},
      {"GET / HTTP/1.1\r\nHost: h\r\nX: abcdefghijklmnopq\trstuvwxyz0123456789\x1f\r\nX-Pad: "
       "0123456789abcdef\r\n\r\n",
       Refusal::InvalidHeaderValue},
      // Two faults: the earlier check decides. Parse failures (two Host
      // lines, a bad length, an unsupported coding) come before the version;
      // then version, missing Host, malformed Host, names and values.
      {"GET / HTTP/2.0\r\n\r\n", Refusal::VersionNotSupported},
      {"GET / HTTP/2.0\r\nHost: a b\r\n\r\n", Refusal::VersionNotSupported},
      {"GET / HTTP/3.0\r\nHost: h\r\nBad Name: x\r\n\r\n", Refusal::VersionNotSupported},
      {"GET / HTTP/2.0\r\nHost: h\r\nHost: h\r\n\r\n", Refusal::BadRequest},
      {"GET / HTTP/2.0\r\nHost: h\r\nContent-Length: x\r\n\r\n", Refusal::BadRequest},
      {"GET / HTTP/2.0\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", Refusal::UnsupportedTE},
      {"GET / HTTP/1.1\r\nHost: h\r\nHost: h\r\nBad Name: x\r\n\r\n", Refusal::BadRequest},
      {"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", Refusal::MissingHost},
      {"GET / HTTP/1.1\r\nX: \x01\r\n\r\n", Refusal::MissingHost},
      {"GET / HTTP/1.1\r\nHost : h\r\n\r\n", Refusal::MissingHost},
      {"GET / HTTP/1.1\r\nBad Name: x\r\nHost: a b\r\n\r\n", Refusal::MalformedHost},
      {"GET / HTTP/1.1\r\nHost: h\x01\r\n\r\n", Refusal::MalformedHost},
      {"GET / HTTP/1.0\r\nTransfer-Encoding: gzip\r\nBad Name: x\r\n\r\n", Refusal::InvalidHeaderName},
  };
  return cases;
}

struct FieldsCase {
  std::string head;
  Fields want;
};

// More header lines than the parser keeps inline, with a fold that
// continues a field across that boundary.
FieldsCase manyLines() {
  FieldsCase c{"GET / HTTP/1.1\r\nHost: h\r\n", {}};
  for (int i = 0; i < 20; ++i) {
    const std::string n = std::to_string(i);
    c.head += "x-n" + n + ": " + n + "\r\n";
    if (i == 14) c.head += " more\r\n\tstill more\r\n";
    c.want.header["X-N" + n] = {i == 14 ? n + " more still more" : n};
  }
  c.head += "\r\n";
  return c;
}

const std::vector<FieldsCase>& fieldsCases() {
  static const std::vector<FieldsCase> cases = {
      {"GET /a%20b?x=1&y HTTP/1.1\r\nHost: example.com\r\nx-request-id:  abc \r\nAccept: "
       "a\r\naccept:\tb\t\r\n\r\n",
       {.target = "/a%20b?x=1&y",
        .path = "/a b",
        .rawPath = "/a%20b",
        .rawQuery = "x=1&y",
        .host = "example.com",
        .header = {{"X-Request-Id", {"abc"}}, {"Accept", {"a", "b"}}}}},
      // Folded lines join with one space; empty values stay empty.
      {"POST /p? HTTP/1.1\r\nHost: h\r\nX-Fold: a \r\n  b\r\n\tc \r\nX-Empty:\r\nX-Empty-Fold:\r\n z\r\n\r\n",
       {.method = "POST",
        .target = "/p?",
        .path = "/p",
        .rawPath = "/p",
        .header = {{"X-Fold", {"a b c"}}, {"X-Empty", {""}}, {"X-Empty-Fold", {"z"}}}}},
      {"GET /q?a?b=%zz HTTP/1.1\r\nhost: h\r\ncontent-md5: m\r\nWWW-Authenticate: w\r\nx_y: 1\r\n"
       "a!#$%&'*+-.^_`|~z: t\r\nX-Bytes:  caf\xc3\xa9 \t au\tlait \r\n\r\n",
       {.target = "/q?a?b=%zz",
        .path = "/q",
        .rawPath = "/q",
        .rawQuery = "a?b=%zz",
        .header = {{"Content-Md5", {"m"}},
                   {"Www-Authenticate", {"w"}},
                   {"X_y", {"1"}},
                   {"A!#$%&'*+-.^_`|~z", {"t"}},
                   {"X-Bytes", {"caf\xc3\xa9 \t au\tlait"}}}}},
      // Long names and values, with bytes past the first sixteen that are
      // neither letters, digits nor "-".
      {"GET / HTTP/1.1\r\nHost: h\r\nx-abcdefghijklmnop_q.r: v \xc3\xa9\tw \x80xyz0123456789abcdef\r\n"
       "X-Pad: 0123456789abcdef\r\n\r\n",
       {.header = {{"X-Abcdefghijklmnop_q.r", {"v \xc3\xa9\tw \x80xyz0123456789abcdef"}},
                   {"X-Pad", {"0123456789abcdef"}}}}},
      // Chunked: the coding, the length and the trailer list are consumed.
      {"POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\nContent-Length: 5\r\nTrailer: X-T\r\n"
       "X-A: 1\r\n\r\n",
       {.method = "POST",
        .target = "/up",
        .path = "/up",
        .rawPath = "/up",
        .header = {{"X-A", {"1"}}},
        .contentLength = -1,
        .chunked = true}},
      // HTTP/1.0 has no chunked coding: the line is dropped, the length stands.
      {"POST /up HTTP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
       {.method = "POST",
        .target = "/up",
        .path = "/up",
        .rawPath = "/up",
        .host = "",
        .minor = 0,
        .header = {{"Content-Length", {"3"}}},
        .contentLength = 3}},
      {"PUT /x HTTP/1.1\r\nHost: h\r\nContent-Length: 12\r\nX-B: 2\r\nContent-Length:  12\r\n\r\n",
       {.method = "PUT",
        .target = "/x",
        .path = "/x",
        .rawPath = "/x",
        .header = {{"Content-Length", {"12"}}, {"X-B", {"2"}}},
        .contentLength = 12}},
      {"POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n",
       {.method = "POST",
        .target = "/x",
        .path = "/x",
        .rawPath = "/x",
        .header = {{"Content-Length", {"0"}}}}},
      // Leading zeros are still a decimal length.
      {"POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 0000000000000000000007\r\n\r\n",
       {.method = "POST",
        .target = "/x",
        .path = "/x",
        .rawPath = "/x",
        .header = {{"Content-Length", {"0000000000000000000007"}}},
        .contentLength = 7}},
      {"GET / HTTP/1.1\r\nHost: h\r\nPragma: no-cache\r\n\r\n",
       {.header = {{"Pragma", {"no-cache"}}, {"Cache-Control", {"no-cache"}}}}},
      {"GET / HTTP/1.1\r\nHost: h\r\nPragma: no-cache\r\nCache-Control: max-age=0\r\n\r\n",
       {.header = {{"Pragma", {"no-cache"}}, {"Cache-Control", {"max-age=0"}}}}},
      {"GET / HTTP/1.1\r\nHost: h\r\nPragma: x\r\nPragma: no-cache\r\nX: No-Cache\r\n\r\n",
       {.header = {{"Pragma", {"x", "no-cache"}}, {"X", {"No-Cache"}}}}},
      {"GET / HTTP/1.1\r\nHost: h\r\nPragma: No-Cache\r\n\r\n", {.header = {{"Pragma", {"No-Cache"}}}}},
      // Bare line feeds end lines as well as CRLF, mixed freely.
      {"GET /lf HTTP/1.1\nHost:  h \nX: 1\r\nY: 2\n\n",
       {.target = "/lf", .path = "/lf", .rawPath = "/lf", .header = {{"X", {"1"}}, {"Y", {"2"}}}}},
      // Absolute form: the authority stands in for Host.
      {"GET http://example.com:8080/a%2Fb?q=%zz HTTP/1.1\r\nHost: other\r\n\r\n",
       {.target = "http://example.com:8080/a%2Fb?q=%zz",
        .path = "/a/b",
        .rawPath = "/a%2Fb",
        .rawQuery = "q=%zz",
        .host = "example.com:8080"}},
      {"GET http://example.com HTTP/1.1\r\nHost: example.com\r\n\r\n",
       {.target = "http://example.com", .path = "", .rawPath = "", .host = "example.com"}},
      {"CONNECT example.com:443 HTTP/1.1\r\n\r\n",
       {.method = "CONNECT",
        .target = "example.com:443",
        .path = "",
        .rawPath = "",
        .host = "example.com:443"}},
      {"CONNECT /tunnel HTTP/1.1\r\n\r\n",
       {.method = "CONNECT", .target = "/tunnel", .path = "/tunnel", .rawPath = "/tunnel", .host = ""}},
      {"OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n",
       {.method = "OPTIONS", .target = "*", .path = "*", .rawPath = "*"}},
      {"PRI * HTTP/2.0\r\n\r\n",
       {.method = "PRI",
        .target = "*",
        .path = "*",
        .rawPath = "*",
        .host = "",
        .major = 2,
        .minor = 0,
        .preface = true}},
      // Any token is a method, in its own case; 1.0 needs no Host.
      {"get /x+y%2b HTTP/1.0\r\n\r\n",
       {.method = "get", .target = "/x+y%2b", .path = "/x+y+", .rawPath = "/x+y%2b", .host = "", .minor = 0}},
      {"M-SEARCH //evil/p HTTP/1.9\r\nHost:\r\n\r\n",
       {.method = "M-SEARCH",
        .target = "//evil/p",
        .path = "//evil/p",
        .rawPath = "//evil/p",
        .host = "",
        .minor = 9}},
      // The default row itself.
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", {}},
      manyLines(),
  };
  return cases;
}

TEST(RequestParser, RefusesBadHeads) {
  for (const auto& c : refusalCases()) {
    Outcome o = run(c.head);
    EXPECT_EQ(refusalName(o.refusal), std::string(refusalName(c.want))) << escaped(c.head);
  }
}

TEST(RequestParser, DeliversFields) {
  for (const auto& c : fieldsCases()) {
    const Outcome want{Status::Done, Refusal::None, c.head.size(), c.want};
    EXPECT_EQ(run(c.head), want) << escaped(c.head);
  }
}

// The head may arrive in any pieces: every split point, and one byte at a
// time, give the same outcome as the whole head at once.
TEST(RequestParser, SameOutcomeForEverySplit) {
  std::vector<std::string> heads;
  for (const auto& c : refusalCases()) heads.push_back(c.head);
  for (const auto& c : fieldsCases()) heads.push_back(c.head);
  for (const auto& head : heads) {
    const Outcome whole = run(head);
    for (size_t cut = 0; cut < head.size(); ++cut)
      ASSERT_EQ(run(head, {cut}), whole) << escaped(head) << " split at " << cut;
    std::vector<size_t> bytewise(head.size());
    for (size_t i = 0; i < head.size(); ++i) bytewise[i] = i + 1;
    ASSERT_EQ(run(head, bytewise), whole) << escaped(head) << " fed byte by byte";
  }
}

TEST(RequestParser, WaitsForTheEmptyLine) {
  const std::string_view incomplete[] = {
      "",
      "GET",
      "GET / HTTP/1.1",
      "GET / HTTP/1.1\r",
      "GET / HTTP/1.1\r\nHost: h\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\n\r",
  };
  for (std::string_view head : incomplete) EXPECT_EQ(run(head).status, Status::NeedMore) << escaped(head);
}

// A bad request line or header line is refused once that line is complete,
// without waiting for the end of the head.
TEST(RequestParser, RefusesABadLineBeforeTheHeadEnds) {
  const std::string_view partial[] = {
      "GET /\r\n",
      "GET / HTTP/9\r\n",
      "GET /%zz HTTP/1.1\r\n",
      "GET / HTTP/1.1\r\nNoColon\r\n",
      "GET / HTTP/1.1\r\n Folded: x\r\n",
  };
  for (std::string_view head : partial) {
    Outcome o = run(head);
    EXPECT_EQ(o.status, Status::Error) << escaped(head);
    EXPECT_EQ(o.refusal, Refusal::BadRequest) << escaped(head);
  }
}

// Bytes after the empty line belong to the body or the next request.
TEST(RequestParser, HeadEndsAtTheEmptyLine) {
  struct Case {
    std::string_view bytes;
    size_t headSize;
    HeaderMap header;
  };
  const Case cases[] = {
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nbody", 47, {{"Content-Length", {"4"}}}},
      {"POST / HTTP/1.1\nHost: h\nContent-Length: 9\n\nX: 1\r\n\r\n", 43, {{"Content-Length", {"9"}}}},
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 18, {}},
  };
  for (const auto& c : cases) {
    Outcome o = run(c.bytes);
    ASSERT_EQ(o.status, Status::Done) << escaped(c.bytes);
    EXPECT_EQ(o.refusal, Refusal::None) << escaped(c.bytes);
    EXPECT_EQ(o.headSize, c.headSize) << escaped(c.bytes);
    ASSERT_TRUE(o.fields) << escaped(c.bytes);
    EXPECT_EQ(o.fields->header, c.header) << escaped(c.bytes);
  }
}

}  // namespace
