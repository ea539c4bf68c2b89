// The echo handler: the request as one line of JSON, with its body held
// whole and escaped as the reply goes out.
#include "echo_handler.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/body_store.hpp"
#include "http/handler.hpp"
#include "http/platform.hpp"
#include "http/replies.hpp"
#include "http/url.hpp"
#include "json_writer.hpp"

namespace echo {
namespace {

// Copies a literal piece of the document (its size known when compiled).
template <size_t N>
char* put(char* d, const char (&literal)[N]) {
  std::memcpy(d, literal, N - 1);
  return d + N - 1;
}

char* putString(char* d, std::string_view s) {
  *d++ = '"';
  d = writeJsonEscaped(d, s);
  *d++ = '"';
  return d;
}

// Room for a map: per entry its quotes, colon and comma (or the ", " that
// joins it to the one before), and its escaped bytes.
size_t mapRoom(std::span<const EchoResponse::Entry> entries) {
  size_t bytes = 0;
  for (const auto& e : entries) bytes += e.name.size() + e.value.size();
  return 2 + 6 * entries.size() + 6 * bytes;
}

char* writeMap(char* d, std::span<const EchoResponse::Entry> entries) {
  *d++ = '{';
  for (size_t i = 0; i < entries.size();) {
    if (i) *d++ = ',';
    d = putString(d, entries[i].name);
    d = put(d, ":\"");
    d = writeJsonEscaped(d, entries[i].value);
    size_t j = i + 1;
    for (; j < entries.size() && entries[j].name == entries[i].name; ++j) {
      d = put(d, ", ");
      d = writeJsonEscaped(d, entries[j].value);
    }
    *d++ = '"';
    i = j;
  }
  *d++ = '}';
  return d;
}

// A body up to this size is echoed from one document built in memory;
// a larger one is escaped slice by slice as the reply goes out.
constexpr size_t kWholeDocumentBody = 16 << 10;
// Body bytes escaped per slice, and the reply bytes gathered before a send.
constexpr size_t kSliceBytes = 8 << 10;
constexpr size_t kSendBytes = 128 << 10;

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
// Room for both, with the body's escaped bytes left out: the literal
// text, the timestamp's digits, and six bytes per byte of every string.
size_t partsRoom(const EchoResponse& r) {
  constexpr size_t kLiterals =
      sizeof R"({"timestamp":,"method":"","url":"","path":"","headers":,"query":,"body":"","clientIp":""})" +
      1;
  const size_t strings = r.Method.size() + r.URL.size() + r.Path.size() + r.ClientIP.size();
  return kLiterals + 20 + 6 * strings + mapRoom(r.Headers) + mapRoom(r.Query) + jsonEscapedRoom(0);
}

char* writeParts(char* d, const EchoResponse& r, bool withBody) {
  d = put(d, "{\"timestamp\":");
  d = std::to_chars(d, d + 20, r.Timestamp).ptr;
  d = put(d, ",\"method\":");
  d = putString(d, r.Method);
  d = put(d, ",\"url\":");
  d = putString(d, r.URL);
  d = put(d, ",\"path\":");
  d = putString(d, r.Path);
  d = put(d, ",\"headers\":");
  d = writeMap(d, r.Headers);
  d = put(d, ",\"query\":");
  d = writeMap(d, r.Query);
  if (withBody) d = put(d, ",\"body\":\"");
  return d;
}

char* writeTail(char* d, const EchoResponse& r, bool withBody) {
  if (withBody) *d++ = '"';
  d = put(d, ",\"clientIp\":");
  d = putString(d, r.ClientIP);
  return put(d, "}\n");
}

// The tail in a string of its own, for the sliced path.
void writeEchoTail(std::string& out, const EchoResponse& r) {
  constexpr size_t kLiterals = sizeof R"(","clientIp":""})" + 1;
  out.resize(kLiterals + 6 * r.ClientIP.size() + jsonEscapedRoom(0));
  out.resize(static_cast<size_t>(writeTail(out.data(), r, true) - out.data()));
}

// What a request's document is built from, kept per thread so its
// vectors and strings are allocated once. Used only between two waits.
struct Scratch {
  std::vector<EchoResponse::Entry> headers;
  std::vector<EchoResponse::Entry> query;
  std::vector<http::QueryParam> params;
  std::string decoded;
  std::string document;  // raw space, its size kept at its largest
};

thread_local Scratch scratch;

// A document larger than this is not kept for the next request.
constexpr size_t kKeptDocument = 256 << 10;

// Fills `record` from the request, its maps in `scratch`.
void describe(const http::Request& r, Scratch& scratch, EchoResponse& record) {
  scratch.headers.clear();
  for (const auto& f : r.header.fields()) scratch.headers.push_back({f.name, f.value});
  http::sortByName(scratch.headers.begin(), scratch.headers.end());
  http::parseQuery(r.rawQuery, scratch.params, scratch.decoded);
  scratch.query.clear();
  for (const auto& p : scratch.params) scratch.query.push_back({p.name, p.value});
  http::sortByName(scratch.query.begin(), scratch.query.end());

  record.Timestamp = http::platform::unixMillis();
  record.Method = r.method;
  record.URL = r.target;
  record.Path = r.path;
  record.Headers = scratch.headers;
  record.Query = scratch.query;
  record.ClientIP = r.remoteAddr;
}

// The most bytes writeEchoJson can write for `r`.
size_t echoJsonRoom(const EchoResponse& r) { return partsRoom(r) + 6 * r.Body.size(); }

// Writes the record as one JSON line (with its line feed) at `out`, which has
// echoJsonRoom(r) bytes of room, and returns its end.
char* writeEchoJson(char* out, const EchoResponse& r) {
  out = writeParts(out, r, !r.Body.empty());
  out = writeJsonEscaped(out, r.Body);
  return writeTail(out, r, !r.Body.empty());
}

void startReply(http::ResponseWriter& w) {
  w.header().setLiteral("Content-Type", "application/json");
  w.writeHeader(200);
}

// Writes the whole document into the thread's scratch; returns its size.
size_t buildDocument(const EchoResponse& record) {
  std::string& doc = scratch.document;
  const size_t room = echoJsonRoom(record);
  if (doc.size() < room) doc.resize(room);
  return static_cast<size_t>(writeEchoJson(doc.data(), record) - doc.data());
}

// Sends a document too large for the writer's buffer. The write may wait
// while another request on the thread builds its own, so the document
// leaves the scratch until it is sent.
asio::awaitable<void> sendDocument(http::ResponseWriter& w, std::string doc, size_t size) {
  co_await w.write(std::string_view(doc.data(), size));
  if (doc.size() <= kKeptDocument) scratch.document = std::move(doc);
}

// Raw space for the sliced path's sends, kept per thread: fresh pages for
// it on every echo would cost more than the escaping. A buffer leaves the
// thread's slot while an echo uses it, since the echo waits for the socket.
struct SendBuffer {
  std::unique_ptr<char[]> data;
  size_t size = 0;
};

thread_local SendBuffer keptSendBuffer;

SendBuffer takeSendBuffer(size_t need) {
  SendBuffer b = std::exchange(keptSendBuffer, {});
  if (b.size < need) b = {std::unique_ptr<char[]>(new char[need]), need};
  return b;
}

void keepSendBuffer(SendBuffer b) {
  if (b.size <= kKeptDocument && b.size > keptSendBuffer.size) keptSendBuffer = std::move(b);
}

// The document for a large or spilled body: sized first, then sent piece
// after piece as the body is escaped into the buffer a slice at a time, so
// only a slice of the escaped body is held at any time. `record` is used
// before the first wait only.
asio::awaitable<void> echoInSlices(http::ResponseWriter& w, const EchoResponse& record,
                                   const http::StoredBody& body) {
  std::string tail;
  writeEchoTail(tail, record);
  SendBuffer buffer = takeSendBuffer(std::max(kSendBytes, partsRoom(record)) + jsonEscapedRoom(kSliceBytes));
  char* const start = buffer.data.get();
  char* d = writeParts(start, record, true);
  size_t length = static_cast<size_t>(d - start) + tail.size();
  std::string_view slice;
  for (BodySlices slices(body); slices.next(slice);) length += jsonEscapedLength(slice);
  std::error_code ec = co_await w.beginWrite(length);
  for (BodySlices slices(body); !ec && slices.next(slice);) {
    d = writeJsonEscaped(d, slice);
    if (static_cast<size_t>(d - start) >= kSendBytes) {
      ec = co_await w.writePiece(std::string_view(start, static_cast<size_t>(d - start)));
      d = start;
    }
  }
  if (!ec && tail.size() > buffer.size - static_cast<size_t>(d - start)) {
    ec = co_await w.writePiece(std::string_view(start, static_cast<size_t>(d - start)));
    d = start;
  }
  if (!ec) {
    d = std::copy(tail.begin(), tail.end(), d);
    co_await w.writePiece(std::string_view(start, static_cast<size_t>(d - start)));
  }
  keepSendBuffer(std::move(buffer));
}

// A request with a body: it is read whole first.
asio::awaitable<void> echoWithBody(http::ResponseWriter& w, http::Request& r) {
  http::StoredBody body;
  const std::error_code readError = co_await r.body.readAll(body, kMaxBodyBytes);
  if (readError == http::BodyError::TooLarge) {
    co_await http::replyBodyTooLarge(w, kMaxBodyBytes);
    r.body.close();
    co_return;
  }

  startReply(w);
  EchoResponse record;
  describe(r, scratch, record);

  if (!body.inFile() && body.size() <= kWholeDocumentBody) {
    record.Body = body.memory();
    const size_t size = buildDocument(record);
    if (!w.writeBuffered(std::string_view(scratch.document.data(), size))) {
      co_await sendDocument(w, std::move(scratch.document), size);
    }
  } else {
    co_await echoInSlices(w, record, body);
  }
  r.body.close();
}

}  // namespace

// A plain function: without a body to read the document is built and
// buffered at once, and no coroutine is needed unless it is too large.
asio::awaitable<void> handleEcho(http::ResponseWriter& w, http::Request& r) {
  if (r.contentLength != 0) return echoWithBody(w, r);
  startReply(w);
  EchoResponse record;
  describe(r, scratch, record);
  const size_t size = buildDocument(record);
  r.body.close();
  if (w.writeBuffered(std::string_view(scratch.document.data(), size))) return http::answered();
  return sendDocument(w, std::move(scratch.document), size);
}

}  // namespace echo
