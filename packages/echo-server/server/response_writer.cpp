// Turns what a handler sets and writes into the reply on the wire, sending
// head and body with as few system calls as the plan's framing allows.
//
// The life of a reply. The handler sets fields and a status and writes body
// bytes, which collect in a buffer of kBodyBufferBytes (Collecting). If it
// returns with all of them there, the usual case, the exchange plans the
// reply (reply_plan.hpp) with the length known and has the writer format
// the head and send head and body in one system call (Exchange::finishNow).
// If a write does not fit, the head is due while the handler still runs:
// the writer asks the reply's planner for the plan (reply_planner.hpp), the head leaves
// with the first bytes that must go, and the body follows as it is
// written, chunked for HTTP/1.1 or ended by the close for HTTP/1.0
// (Streaming, and InChunk while the pieces of a write too large for the
// buffer go straight out); once the handler has returned, what the buffer
// holds leaves with the last chunk (Finishing, then Done). Either way the
// plan may ask, just before the head, for an unread request body to be
// drained first; the planner does so and plans again with what the drain
// found.
#include "server/response_writer.hpp"

#include <array>
#include <cassert>
#include <charconv>
#include <type_traits>

#include "base/thread_cache.hpp"
#include "protocol/head_format.hpp"
#include "protocol/request_head.hpp"
#include "protocol/token.hpp"
#include "server/date.hpp"
#include "server/reply_planner.hpp"
#include "server/socket_io.hpp"

namespace http {
namespace {

const Header::Field* findField(const std::vector<Header::Field>& fields, std::string_view name) {
  for (const auto& f : fields)
    if (f.name == name) return &f;
  return nullptr;
}

// The buffers of the writers before: on a keep-alive connection every reply
// would allocate them afresh. A writer holds them across waits, so they are
// taken out, not lent. A head of 8 KiB and a body buffer grown once are kept.
using BuffersHeld = std::unique_ptr<ResponseWriter::ReplyBuffers>;
size_t buffersBytes(const BuffersHeld& b) {
  return b ? sizeof(*b) + b->head.capacity() + b->body.capacity() : 0;
}
constexpr size_t kKeptBuffers =
    sizeof(ResponseWriter::ReplyBuffers) + (8 << 10) + 2 * ResponseWriter::kBodyBufferBytes;
thread_local base::ThreadCache<BuffersHeld, base::CacheLimits{.most = kKeptBuffers, .idleMost = kKeptBuffers},
                               buffersBytes>
    writerSpace;

}  // namespace

ResponseWriter::ResponseWriter(SocketIo& io, const RequestHead& request, ReplyPlanner& planner)
    : io_(io), request_(request), planner_(planner), buffers_(writerSpace.take()) {
  if (!buffers_) buffers_ = std::make_unique<ReplyBuffers>();
}

ResponseWriter::~ResponseWriter() {
  buffers_->body.clear();
  writerSpace.give(std::move(buffers_));
}

void ResponseWriter::writeHeader(int status) {
  if (status_ != 0) return;
  status_ = status;
  header_.freeze();
}

void ResponseWriter::startWrite(size_t size) {
  if (status_ == 0) writeHeader(200);
  assert(writeLeft_ == 0 || error_);  // the last write's pieces added up
  if (!statusAllowsBody(status_) || error_) return;
  writeLeft_ = size;
}

bool ResponseWriter::writeNow(std::string_view piece) {
  if (status_ == 0) writeHeader(200);
  const size_t left = writeLeft_ != 0 ? writeLeft_ : piece.size();
  if (!statusAllowsBody(status_) || error_ || state_ == State::InChunk ||
      left > kBodyBufferBytes - buffers_->body.size())
    return false;
  assert(piece.size() <= left);
  buffers_->body.append(piece);
  writeLeft_ = left - piece.size();
  return true;
}

base::Task<std::error_code> ResponseWriter::write(std::string_view piece) {
  if (status_ == 0) writeHeader(200);
  if (!statusAllowsBody(status_)) co_return std::make_error_code(std::errc::operation_not_permitted);
  if (error_) co_return error_;
  if (writeLeft_ == 0) startWrite(piece.size());
  assert(piece.size() <= writeLeft_);
  while (!piece.empty()) {
    const size_t room = kBodyBufferBytes - buffers_->body.size();
    // What is left of a write that does not fit an empty buffer leaves at
    // once, as one chunk.
    if (state_ == State::InChunk || (writeLeft_ > room && buffers_->body.empty())) {
      const size_t opens = state_ == State::InChunk ? 0 : writeLeft_;
      writeLeft_ -= piece.size();
      const std::error_code ec = co_await send(piece, opens, writeLeft_ == 0);
      if (ec) co_return ec;
      state_ = writeLeft_ == 0 ? State::Streaming : State::InChunk;
      break;
    }
    // The rest joins the buffer as far as it fits. A write that does not
    // fit fills it, and the full buffer leaves before the rest goes on.
    const size_t take = std::min(piece.size(), room);
    buffers_->body.append(piece.substr(0, take));
    piece.remove_prefix(take);
    writeLeft_ -= take;
    if (writeLeft_ > 0 && buffers_->body.size() == kBodyBufferBytes) {
      const std::error_code ec = co_await send(buffers_->body, buffers_->body.size(), true);
      if (ec) co_return ec;
      buffers_->body.clear();
    }
  }
  co_return std::error_code{};
}

std::string_view ResponseWriter::chunkSizeLine(size_t size) {
  auto r = std::to_chars(sizeLine_.data(), sizeLine_.data() + 16, size, 16);
  *r.ptr++ = '\r';
  *r.ptr++ = '\n';
  return std::string_view(sizeLine_.data(), static_cast<size_t>(r.ptr - sizeLine_.data()));
}

// Every byte that leaves while the handler runs goes through here: `data`,
// the next bytes of the body, behind the head the first time; when the
// body is chunked, a size line for a chunk of `opensChunk` bytes in front
// of them (0: none) and the chunk's end after them when `closesChunk`.
base::Task<std::error_code> ResponseWriter::send(std::string_view data, size_t opensChunk, bool closesChunk) {
  std::string_view head;
  if (state_ == State::Collecting) {
    plan_ = planner_.planHead(handlerFacts(false));
    if (plan_.drainFirst) plan_ = co_await planner_.drainThenPlan();
    formatPlannedHead();
    head = buffers_->head;
    state_ = State::Streaming;
  }
  const bool chunked = plan_.framing == Framing::Chunked;
  if (!plan_.sendBody) data = {};
  error_ = co_await io_.send({head, chunked && opensChunk ? chunkSizeLine(opensChunk) : std::string_view(),
                              data, chunked && closesChunk ? std::string_view("\r\n") : std::string_view()});
  co_return error_;
}

HandlerFacts ResponseWriter::returned() {
  if (status_ == 0) writeHeader(200);
  return handlerFacts(true);
}

bool ResponseWriter::sendWholeNow(const ReplyPlan& plan) {
  assert(writeLeft_ == 0 || error_);  // the last write's pieces added up
  plan_ = plan;
  formatPlannedHead();
  pending_ = {buffers_->head, plan_.sendBody ? std::string_view(buffers_->body) : std::string_view()};
  return sendLastNow();
}

// What the buffer holds and the last chunk, unless a write failed.
bool ResponseWriter::sendEndNow() {
  assert(writeLeft_ == 0 || error_);  // the last write's pieces added up
  const std::string_view body =
      plan_.sendBody && !error_ ? std::string_view(buffers_->body) : std::string_view();
  const bool chunked = plan_.framing == Framing::Chunked && !error_;
  std::string_view end;
  if (chunked) end = body.empty() ? "0\r\n\r\n" : "\r\n0\r\n\r\n";
  pending_ = {chunked && !body.empty() ? chunkSizeLine(body.size()) : std::string_view(), body, end};
  return sendLastNow();
}

bool ResponseWriter::sendLastNow() {
  state_ = State::Finishing;
  if (!io_.sendNow(pending_, error_)) return false;
  state_ = State::Done;
  return true;
}

base::Task<void> ResponseWriter::sendLast() {
  error_ = co_await io_.send(pending_);
  state_ = State::Done;
}

HandlerFacts ResponseWriter::handlerFacts(bool returned) {
  const auto& fields = header_.frozenFields();
  const Header::Field* connection = findField(fields, "Connection");
  return {
      .status = status_,
      .returned = returned,
      .bodyBuffered = !buffers_->body.empty(),
      .setLength = findField(fields, "Content-Length") != nullptr,
      .setTransferEncoding = findField(fields, "Transfer-Encoding") != nullptr,
      .setConnection = connection != nullptr,
      .setClose = connection && hasToken(connection->value, "close"),
  };
}

void ResponseWriter::formatPlannedHead() {
  static_assert(std::is_same_v<decltype(pending_), SocketIo::Parts>);
  // Sorting the sent fields in place is harmless: order has no meaning in
  // the map itself.
  auto& fields = header_.frozenFields();
  sortByName(fields.begin(), fields.end());
  formatHead(
      {
          .http11 = request_.atLeast11(),
          .status = status_,
          .fields = fields,
          .block = block_,
          .dropHandlerFraming = plan_.dropHandlerFraming,
          .framing = plan_.framing,
          .contentLength = buffers_->body.size(),
          .connection = plan_.connection,
          .date = httpDate(),
      },
      buffers_->head);
}

}  // namespace http
