// The echo handler: the request as one line of JSON, with its body held
// whole and escaped as the reply goes out.
#include "echo_handler.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "http/body_store.hpp"
#include "http/replies.hpp"
#include "http/url.hpp"
#include "json_writer.hpp"

namespace echo {
namespace {

using Entries = std::vector<EchoResponse::Entry>;

void appendMap(std::string& out, const Entries& entries) {
  out.push_back('{');
  for (size_t i = 0; i < entries.size();) {
    if (i) out.push_back(',');
    appendJsonString(out, entries[i].name);
    out.append(":\"");
    appendJsonEscaped(out, entries[i].value);
    size_t j = i + 1;
    for (; j < entries.size() && entries[j].name == entries[i].name; ++j) {
      out.append(", ");
      appendJsonEscaped(out, entries[j].value);
    }
    out.push_back('"');
    i = j;
  }
  out.push_back('}');
}

int64_t unixMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// A body up to this size is echoed from one document built in memory;
// a larger one is escaped slice by slice as the reply goes out.
constexpr size_t kWholeDocumentBody = 16 << 10;
// Body bytes escaped per slice, and the reply bytes gathered before a send.
constexpr size_t kSliceBytes = 8 << 10;
constexpr size_t kSendBytes = 32 << 10;

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Where to end a slice of `window` of about `want` bytes so that escaping
// the slices one by one gives what escaping the whole gives: never before a
// UTF-8 continuation byte that could belong to a sequence begun in the
// slice. A sequence is at most four bytes long, so a cut after three
// continuation bytes is safe too.
size_t sliceEnd(std::string_view window, size_t want) {
  if (window.size() <= want) return window.size();
  size_t end = want;
  for (int i = 0; i < 3 && isContinuationByte(window[end]); ++i) --end;
  return isContinuationByte(window[end]) ? want : end;
}

// Consecutive slices of a body, each of which can be escaped on its own.
class BodySlices {
 public:
  explicit BodySlices(const http::StoredBody& body) : body_(body) {}

  bool next(std::string_view& slice) {
    if (at_ >= body_.size()) return false;
    std::string_view window;
    if (body_.inFile()) {
      scratch_.resize(kSliceBytes + 3);
      window = std::string_view(scratch_.data(), body_.read(at_, scratch_.data(), scratch_.size()));
      if (window.empty()) return false;
    } else {
      window = body_.memory().substr(at_, kSliceBytes + 3);
    }
    slice = window.substr(0, sliceEnd(window, kSliceBytes));
    at_ += slice.size();
    return true;
  }

 private:
  const http::StoredBody& body_;
  size_t at_ = 0;
  std::string scratch_;  // a slice read from the file
};

// The echo line in parts, for a body escaped apart from the rest:
// everything before the body's escaped bytes, and everything after them.
void writeEchoHead(std::string& out, const EchoResponse& r, bool withBody) {
  out.append("{\"timestamp\":");
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, r.Timestamp).ptr;
  out.append(digits, end);
  out.append(",\"method\":");
  appendJsonString(out, r.Method);
  out.append(",\"url\":");
  appendJsonString(out, r.URL);
  out.append(",\"path\":");
  appendJsonString(out, r.Path);
  out.append(",\"headers\":");
  appendMap(out, r.Headers);
  out.append(",\"query\":");
  appendMap(out, r.Query);
  if (withBody) out.append(",\"body\":\"");
}

void writeEchoTail(std::string& out, const EchoResponse& r, bool withBody) {
  if (withBody) out.push_back('"');
  out.append(",\"clientIp\":");
  appendJsonString(out, r.ClientIP);
  out.append("}\n");
}

}  // namespace

void writeEchoJson(std::string& out, const EchoResponse& r) {
  writeEchoHead(out, r, !r.Body.empty());
  appendJsonEscaped(out, r.Body);
  writeEchoTail(out, r, !r.Body.empty());
}

asio::awaitable<void> handleEcho(http::ResponseWriter& w, http::Request& r) {
  EchoResponse record;
  record.Headers.reserve(r.header.fields().size());
  for (const auto& f : r.header.fields()) record.Headers.push_back({f.name, f.value});
  http::sortByName(record.Headers.begin(), record.Headers.end());

  std::vector<http::QueryParam> params;
  std::string decoded;
  http::parseQuery(r.rawQuery, params, decoded);
  record.Query.reserve(params.size());
  for (const auto& p : params) record.Query.push_back({p.name, p.value});
  http::sortByName(record.Query.begin(), record.Query.end());

  http::StoredBody body;
  std::error_code readError;
  if (r.contentLength != 0) readError = co_await r.body.readAll(body, kMaxBodyBytes);
  if (readError == http::BodyError::TooLarge) {
    co_await http::replyBodyTooLarge(w, kMaxBodyBytes);
    r.body.close();
    co_return;
  }

  record.Timestamp = unixMillis();
  record.Method = r.method;
  record.URL = r.target;
  record.Path = r.path;
  record.ClientIP = r.remoteAddr;
  w.header().setLiteral("Content-Type", "application/json");
  w.writeHeader(200);

  if (!body.inFile() && body.size() <= kWholeDocumentBody) {
    record.Body = body.memory();
    std::string doc;
    // Room for a mostly plain body plus a few escapes, so encoding rarely
    // has to grow the string.
    doc.reserve(256 + r.target.size() * 2 + body.size() + body.size() / 8 + r.header.fields().size() * 48);
    writeEchoJson(doc, record);
    co_await w.write(doc);
  } else {
    // The document is sized first, then written piece after piece: only a
    // slice of the escaped body is held at any time.
    // The send buffer is kept per thread: it is small, and fresh pages
    // for it on every echo would cost more than the escaping.
    thread_local std::string sendBuffer;
    std::string out = std::move(sendBuffer), tail;
    out.clear();
    writeEchoHead(out, record, true);
    writeEchoTail(tail, record, true);
    size_t length = out.size() + tail.size();
    std::string_view slice;
    for (BodySlices slices(body); slices.next(slice);) length += jsonEscapedLength(slice);
    std::error_code ec = co_await w.beginWrite(length);
    out.reserve(kSendBytes + 6 * kSliceBytes);
    for (BodySlices slices(body); !ec && slices.next(slice);) {
      appendJsonEscaped(out, slice);
      if (out.size() >= kSendBytes) {
        ec = co_await w.writePiece(out);
        out.clear();
      }
    }
    out += tail;
    if (!ec) co_await w.writePiece(out);
    if (out.capacity() <= 2 * (kSendBytes + 6 * kSliceBytes)) sendBuffer = std::move(out);
  }
  r.body.close();
}

}  // namespace echo
