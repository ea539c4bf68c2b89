// Fuzzes http::RequestParser and the request rules applied after it, as the
// connection runs them. The head is parsed fed whole and fed in pieces (cut by
// the first input byte, each call on a fresh copy of the bytes so far, as the
// read buffer may move); both must agree on the status, the refusal and the
// request finish() and the rules build. An accepted request must also be clean: token
// method and field names, field values without control bytes, no Host or
// Transfer-Encoding field left, no Content-Length beside chunked framing and
// at most one Content-Length.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "protocol/request_parser.hpp"
#include "protocol/request_rules.hpp"
#include "protocol/token.hpp"

namespace {

using Status = http::RequestParser::Status;
using http::Refusal;

struct Result {
  Status status = Status::NeedMore;
  Refusal error = Refusal::None;
  size_t headSize = 0;
  // Filled when the head is complete.
  Refusal finished = Refusal::None;
  bool chunked = false;
  bool preface = false;
  std::string method, target, path, rawPath, rawQuery, host;
  int major = 0, minor = 0;
  int64_t contentLength = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  bool operator==(const Result&) const = default;
};

bool isCtlOrDel(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// Runs finish() and the rules on a private copy of the head and checks the
// accepted request.
void finishAndCheck(http::RequestParser& p, std::string_view in, Result& r) {
  r.headSize = p.headSize();
  FUZZ_CHECK(r.headSize > 0 && r.headSize <= in.size(), "head size outside the input");
  // The parser only ever saw the head; a copy of exactly that proves finish()
  // reads nothing past it.
  auto head = std::make_unique<char[]>(r.headSize);
  std::copy(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(r.headSize), head.get());
  http::RequestHead req;
  const http::ParsedHead parsed = p.finish(head.get(), req);
  r.finished = http::applyRequestRules(parsed, req);
  if (r.finished != Refusal::None) return;

  r.chunked = req.contentLength < 0;
  r.preface = parsed.syntax.preface;
  r.method = req.method;
  r.target = req.target;
  r.path = req.path;
  r.rawPath = req.rawPath;
  r.rawQuery = req.rawQuery;
  r.host = req.host;
  r.major = req.protoMajor;
  r.minor = req.protoMinor;
  r.contentLength = req.contentLength;

  FUZZ_CHECK(http::isToken(req.method), "accepted method is not a token");
  size_t lengths = 0;
  for (const auto& f : req.header.fields()) {
    FUZZ_CHECK(http::isToken(f.name), "accepted header name is not a token");
    for (unsigned char c : f.value)
      FUZZ_CHECK(!isCtlOrDel(c), "accepted header value holds a control byte or DEL");
    FUZZ_CHECK(f.name != "Host", "Host field left in the header");
    FUZZ_CHECK(f.name != "Transfer-Encoding", "Transfer-Encoding field left in the header");
    if (f.name == "Content-Length") ++lengths;
    r.fields.emplace_back(f.name, f.value);
  }
  FUZZ_CHECK(lengths <= 1, "more than one Content-Length left");
  if (r.chunked) {
    FUZZ_CHECK(lengths == 0, "Content-Length left beside chunked framing");
    FUZZ_CHECK(req.contentLength == -1, "chunked request without length -1");
  } else {
    FUZZ_CHECK(req.contentLength >= 0, "negative length without chunked framing");
  }
}

Result parseWhole(std::string_view in) {
  http::RequestParser p;
  Result r;
  std::string buf(in);
  r.status = p.parse(buf.data(), buf.size());
  r.error = p.error();
  if (r.status == Status::Done) finishAndCheck(p, in, r);
  return r;
}

Result parseSplit(std::string_view in, uint8_t seed) {
  http::RequestParser p;
  fuzz::Splitter split(seed);
  Result r;
  size_t have = 0;
  while (have < in.size()) {
    have = std::min(in.size(), have + split.next());
    // Exactly the bytes so far, in a new allocation each time.
    auto buf = std::make_unique<char[]>(have);
    std::copy(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(have), buf.get());
    r.status = p.parse(buf.get(), have);
    if (r.status != Status::NeedMore) break;
  }
  r.error = p.error();
  if (r.status == Status::Done) finishAndCheck(p, in, r);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  const Result whole = parseWhole(in);
  const Result parts = parseSplit(in, data[0]);
  FUZZ_CHECK(whole.status == parts.status, "status differs between whole and split head");
  FUZZ_CHECK(whole.error == parts.error, "refusal differs between whole and split head");
  FUZZ_CHECK(whole == parts, "request differs between whole and split head");
  if (whole.status == Status::Error) FUZZ_CHECK(whole.error != Refusal::None, "Error without a refusal");
  if (whole.status != Status::Error) FUZZ_CHECK(whole.error == Refusal::None, "refusal without Error");
  return 0;
}
