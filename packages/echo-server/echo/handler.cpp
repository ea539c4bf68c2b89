// The echo handler: the request as one line of JSON, with its body held
// whole and escaped as the reply goes out.
#include "echo/handler.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/cursor.hpp"
#include "base/thread_cache.hpp"
#include "echo/document.hpp"
#include "json/escape.hpp"
#include "os/os.hpp"
#include "protocol/query.hpp"
#include "server/body_store.hpp"
#include "server/handler.hpp"
#include "server/replies.hpp"

namespace echo {
namespace {

// A body up to this size is echoed from one document built in memory;
// a larger one is escaped slice by slice as the reply goes out.
constexpr size_t kWholeDocumentBody = 16 << 10;
// Body bytes escaped per slice, and the reply bytes gathered before a send.
constexpr size_t kSliceBytes = 8 << 10;
constexpr size_t kSendBytes = 128 << 10;

// Consecutive slices of a body, each of which can be escaped on its own:
// each ends where json::pieceEnd() says.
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
    slice = window.substr(0, json::pieceEnd(window, kSliceBytes));
    at_ += slice.size();
    return true;
  }

 private:
  const http::StoredBody& body_;
  size_t at_ = 0;
  std::string scratch_;  // a slice read from the file
};

// What a request's record is made of, lent per thread so its vectors and
// strings are allocated once. The record points into it, so a document is
// written from the record before the borrower's first wait.
struct Scratch {
  std::vector<EchoResponse::Entry> headers;
  std::vector<EchoResponse::Entry> query;
  std::vector<http::QueryParam> params;
  std::string decoded;
};

size_t scratchBytes(const Scratch& s) {
  return (s.headers.capacity() + s.query.capacity()) * sizeof(EchoResponse::Entry) +
         s.params.capacity() * sizeof(http::QueryParam) + s.decoded.capacity();
}

thread_local base::ThreadCache<Scratch, base::CacheLimits{.most = 64 << 10, .idleMost = 16 << 10},
                               scratchBytes>
    echoScratch;

// Raw space a document is written in, or a large echo's sends gathered in:
// fresh pages for it on every echo would cost more than the escaping. It
// is lent while a document is built and handed to the writer, and moved
// out of the cache while a send waits for the socket.
struct Space {
  std::unique_ptr<char[]> data;
  size_t size = 0;
};

size_t spaceBytes(const Space& s) { return s.data ? s.size : 0; }

thread_local base::ThreadCache<Space, base::CacheLimits{.most = 256 << 10, .idleMost = 16 << 10}, spaceBytes>
    documentSpace;

void makeRoom(Space& s, size_t need) {
  if (s.size < need || !s.data) s = {std::unique_ptr<char[]>(new char[need]), need};
}

// Fills `record` from the request, its maps in `scratch`.
void describe(const http::Request& r, Scratch& scratch, EchoResponse& record) {
  scratch.headers.clear();
  for (const auto& f : r.header.fields()) scratch.headers.push_back({f.name, f.value});
  http::sortByName(scratch.headers.begin(), scratch.headers.end());
  http::parseQuery(r.rawQuery, scratch.params, scratch.decoded);
  scratch.query.clear();
  for (const auto& p : scratch.params) scratch.query.push_back({p.name, p.value});
  http::sortByName(scratch.query.begin(), scratch.query.end());

  record.Timestamp = os::unixMillis();
  record.Method = r.method;
  record.URL = r.target;
  record.Path = r.path;
  record.Headers = scratch.headers;
  record.Query = scratch.query;
  record.ClientIP = r.remoteAddr;
}

void startReply(http::ResponseWriter& w) {
  w.header().setLiteral("Content-Type", "application/json");
  w.writeHeader(200);
}

// Writes the whole document into `space`; returns its size.
size_t buildDocument(const http::Request& r, std::string_view body, Space& space) {
  auto scratch = echoScratch.borrow();
  EchoResponse record;
  describe(r, *scratch, record);
  record.Body = body;
  makeRoom(space, echoDocumentRoom(record));
  base::Cursor out(space.data.get(), space.size);
  writeEchoDocument(out, record);
  return static_cast<size_t>(out.position() - space.data.get());
}

// A document the writer's buffer had no room for, in space of its own.
struct Unsent {
  Space space;
  size_t size = 0;
};

// Builds the whole document and copies it into the writer's buffer (true).
// When it does not fit, its space moves out of the cache into `unsent` for
// a send that waits (false).
bool bufferDocument(http::ResponseWriter& w, const http::Request& r, std::string_view body, Unsent& unsent) {
  auto space = documentSpace.borrow();
  const size_t size = buildDocument(r, body, *space);
  if (w.writeNow(std::string_view(space->data.get(), size))) return true;
  unsent = {std::move(*space), size};
  return false;
}

base::Task<void> sendUnsent(http::ResponseWriter& w, Unsent unsent) {
  co_await w.write(std::string_view(unsent.space.data.get(), unsent.size));
  documentSpace.give(std::move(unsent.space));
}

// The document for a large or spilled body: sized first, then sent piece
// after piece as the body is escaped into the space a slice at a time, so
// only a slice of the escaped body is held at any time.
base::Task<void> echoInSlices(http::ResponseWriter& w, const http::Request& r, const http::StoredBody& body) {
  std::string tail;
  Space space;
  size_t leadingSize = 0;
  {
    auto scratch = echoScratch.borrow();
    EchoResponse record;
    describe(r, *scratch, record);
    tail.resize(echoTrailingRoom(record));
    base::Cursor tailOut(tail.data(), tail.size());
    writeEchoTrailing(tailOut, record);
    tail.resize(static_cast<size_t>(tailOut.position() - tail.data()));
    space = documentSpace.take();
    makeRoom(space, std::max(kSendBytes, echoLeadingRoom(record)) + echoBodyRoom(kSliceBytes));
    base::Cursor out(space.data.get(), space.size);
    writeEchoLeading(out, record);
    leadingSize = static_cast<size_t>(out.position() - space.data.get());
  }
  char* const start = space.data.get();
  base::Cursor out(start + leadingSize, space.size - leadingSize);
  auto gathered = [&] { return std::string_view(start, static_cast<size_t>(out.position() - start)); };

  size_t length = leadingSize + tail.size();
  std::string_view slice;
  for (BodySlices slices(body); slices.next(slice);) length += echoBodyLength(slice);
  w.startWrite(length);
  std::error_code ec;
  for (BodySlices slices(body); !ec && slices.next(slice);) {
    writeEchoBody(out, slice);
    if (gathered().size() >= kSendBytes) {
      ec = co_await w.write(gathered());
      out = base::Cursor(start, space.size);
    }
  }
  if (!ec && tail.size() > out.room()) {
    ec = co_await w.write(gathered());
    out = base::Cursor(start, space.size);
  }
  if (!ec) {
    out.put(tail);
    co_await w.write(gathered());
  }
  documentSpace.give(std::move(space));
}

// 413 for a request body longer than `limit` bytes; the connection closes.
base::Task<void> replyBodyTooLarge(http::ResponseWriter& w, size_t limit) {
  w.header().setLiteral("Connection", "close");
  w.header().setLiteral("Content-Type", "application/json");
  w.writeHeader(413);
  co_await w.write("{\"error\":\"request body exceeds " + std::to_string(limit) + " bytes\"}\n");
}

// A request with a body: it is read whole first.
base::Task<void> echoWithBody(http::ResponseWriter& w, http::Request& r) {
  http::StoredBody body(r.body.store());
  const std::error_code readError = co_await r.body.readAll(body, kMaxBodyBytes);
  if (readError == http::BodyError::TooLarge) {
    co_await replyBodyTooLarge(w, kMaxBodyBytes);
    r.body.close();
    co_return;
  }

  startReply(w);
  if (!body.inFile() && body.size() <= kWholeDocumentBody) {
    Unsent unsent;
    if (!bufferDocument(w, r, body.memory(), unsent)) co_await sendUnsent(w, std::move(unsent));
  } else {
    co_await echoInSlices(w, r, body);
  }
  r.body.close();
}

}  // namespace

// A plain function: without a body to read the document is built and
// buffered at once, and no coroutine is needed unless it is too large.
base::Task<void> handleEcho(http::ResponseWriter& w, http::Request& r) {
  if (r.contentLength != 0) return echoWithBody(w, r);
  startReply(w);
  r.body.close();
  Unsent unsent;
  if (bufferDocument(w, r, {}, unsent)) return http::answered();
  return sendUnsent(w, std::move(unsent));
}

}  // namespace echo
