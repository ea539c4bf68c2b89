// The exchange's decisions: what the request asks of the connection, and
// whether the connection outlives the reply.
#include "http/exchange.hpp"

#include <algorithm>

#include "http/socket_io.hpp"
#include "http/token.hpp"

namespace http {

namespace {

// Exchanges in progress at once on a thread are its connections in the
// middle of a request; this many blocks cover a busy thread's usual share.
constexpr size_t kKeptBlocks = 64;

struct KeptBlocks {
  ~KeptBlocks() {
    for (size_t i = 0; i < count; ++i) ::operator delete(blocks[i]);
  }
  void* blocks[kKeptBlocks];
  size_t count = 0;
};

thread_local KeptBlocks kept;

}  // namespace

void* Exchange::operator new(size_t size) {
  if (size == sizeof(Exchange) && kept.count > 0) return kept.blocks[--kept.count];
  return ::operator new(size);
}

void Exchange::operator delete(void* p) {
  if (kept.count < kKeptBlocks)
    kept.blocks[kept.count++] = p;
  else
    ::operator delete(p);
}

Exchange::Exchange(SocketIo& io, ReadBuffer& buffer, BodyStore& store)
    : body(*this, io, buffer, store), request(&body), reply(*this), io_(io) {}

bool Exchange::begin(bool preface) {
  preface_ = preface;
  body.start(request.contentLength);
  bool first = true;
  for (const auto& f : request.header.fields()) {
    if (f.name != "Connection") continue;
    if (first) keepAliveToken_ = hasToken(f.value, "keep-alive");
    first = false;
    closeToken_ |= hasToken(f.value, "close");
  }
  std::string_view expect = request.header.get("Expect");
  if (expect.empty()) return true;
  if (!hasToken(expect, "100-continue")) return false;
  if (request.atLeast11() && body.declared()) interim = Interim::Armed;
  return true;
}

bool Exchange::requestAskedClose() const { return closeToken_ || (!request.atLeast11() && !keepAliveToken_); }

// The one place that decides reuse. HTTP/1.1 keeps the connection unless
// something asks to close it; HTTP/1.0 only on request, and only when the
// reply's end is known without a close.
Ending Exchange::decide() const {
  if (body.overrun()) return Ending::LingerClose;
  const bool requestCloses =
      preface_ || (request.atLeast11() ? closeToken_ : !(keepAliveToken_ && reply_.delimited));
  const bool bodyUnsettled =
      body.failed() || body.closedEarly() || (interim != Interim::None && !body.ended());
  if (requestCloses || bodyUnsettled || reply_.handlerClose || reply_.untilClose || io_.writeFailed())
    return Ending::Close;
  return Ending::Reuse;
}

ConnectionLine Exchange::connectionLine() {
  ending_ = std::max(ending_, decide());
  if (reply_.handlerClose) return ConnectionLine::AsHandler;
  if (ending_ == Ending::Reuse)
    return request.atLeast11() || reply_.handlerConnection ? ConnectionLine::AsHandler
                                                           : ConnectionLine::KeepAlive;
  // A body too large to drain is announced to HTTP/1.0 peers as well.
  return request.atLeast11() || ending_ == Ending::LingerClose ? ConnectionLine::Close : ConnectionLine::Omit;
}

Ending Exchange::ending() {
  ending_ = std::max(ending_, decide());
  return ending_;
}

}  // namespace http
