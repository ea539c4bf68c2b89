// Turns what a handler sets and writes into the reply on the wire, sending
// head and body with as few system calls as the plan's framing allows.
//
// The life of a reply. The handler sets fields and a status and writes body
// bytes, which collect in a buffer of kBufferSize bytes (Collecting). If it
// returns with all of them there, the usual case, finishNow() has the
// exchange plan the reply (reply_plan.hpp) with the length known, formats the
// head and sends head and body in one system call. If a write does not fit,
// the reply is planned while the handler still runs: the head leaves with the
// first bytes that must go, and the body follows as it is written, chunked
// for HTTP/1.1 or ended by the close for HTTP/1.0 (Streaming, and InChunk
// while the pieces of a write too large for the buffer go straight out); once
// the handler has returned, what the buffer holds leaves with the last chunk
// (Finishing, then Done). Either way the plan may ask, just before the head,
// for an unread request body to be drained first; the writer does so and
// plans again with what the drain found. After the last byte the connection
// has the body reader look on for the end of a body still unread (body.hpp
// says who drains when), and the exchange plans once more with what is known
// then: whether the connection serves another request, and if not, how it
// closes.
#include "server/response_writer.hpp"

#include <array>
#include <cassert>
#include <charconv>
#include <type_traits>

#include "base/thread_cache.hpp"
#include "protocol/head_format.hpp"
#include "protocol/token.hpp"
#include "server/date.hpp"
#include "server/exchange.hpp"
#include "server/socket_io.hpp"

namespace http {
namespace {

const Header::Field* findField(const std::vector<Header::Field>& fields, std::string_view name) {
  for (const auto& f : fields)
    if (f.name == name) return &f;
  return nullptr;
}

// The space of the writers before: on a keep-alive connection every reply
// would allocate it afresh. A writer holds it across waits, so it is taken
// out, not lent. A head of 8 KiB and a buffer grown once are kept.
using SpaceHeld = std::unique_ptr<ResponseWriter::Space>;
size_t spaceBytes(const SpaceHeld& s) {
  return s ? sizeof(*s) + s->head.capacity() + s->buffer.capacity() : 0;
}
constexpr size_t kKeptSpace = sizeof(ResponseWriter::Space) + (8 << 10) + 2 * ResponseWriter::kBufferSize;
thread_local base::ThreadCache<SpaceHeld, base::CacheLimits{.most = kKeptSpace, .idleMost = kKeptSpace},
                               spaceBytes>
    writerSpace;

}  // namespace

ResponseWriter::ResponseWriter(Exchange& exchange) : exchange_(exchange), space_(writerSpace.take()) {
  if (!space_) space_ = std::make_unique<Space>();
}

ResponseWriter::~ResponseWriter() {
  space_->buffer.clear();
  writerSpace.give(std::move(space_));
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
      left > kBufferSize - space_->buffer.size())
    return false;
  assert(piece.size() <= left);
  space_->buffer.append(piece);
  writeLeft_ = left - piece.size();
  return true;
}

asio::awaitable<std::error_code> ResponseWriter::write(std::string_view piece) {
  if (status_ == 0) writeHeader(200);
  if (!statusAllowsBody(status_)) co_return std::make_error_code(std::errc::operation_not_permitted);
  if (error_) co_return error_;
  if (writeLeft_ == 0) startWrite(piece.size());
  assert(piece.size() <= writeLeft_);
  while (!piece.empty()) {
    const size_t room = kBufferSize - space_->buffer.size();
    // What is left of a write that does not fit an empty buffer leaves at
    // once, as one chunk.
    if (state_ == State::InChunk || (writeLeft_ > room && space_->buffer.empty())) {
      const size_t opens = state_ == State::InChunk ? 0 : writeLeft_;
      writeLeft_ -= piece.size();
      if (auto ec = co_await send(piece, opens, writeLeft_ == 0)) co_return ec;
      state_ = writeLeft_ == 0 ? State::Streaming : State::InChunk;
      break;
    }
    // The rest joins the buffer as far as it fits. A write that does not
    // fit fills it, and the full buffer leaves before the rest goes on.
    const size_t take = std::min(piece.size(), room);
    space_->buffer.append(piece.substr(0, take));
    piece.remove_prefix(take);
    writeLeft_ -= take;
    if (writeLeft_ > 0 && space_->buffer.size() == kBufferSize) {
      if (auto ec = co_await send(space_->buffer, space_->buffer.size(), true)) co_return ec;
      space_->buffer.clear();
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
asio::awaitable<std::error_code> ResponseWriter::send(std::string_view data, size_t opensChunk,
                                                      bool closesChunk) {
  std::string_view head;
  if (state_ == State::Collecting) {
    plan(false);
    if (plan_.drainFirst) {
      co_await exchange_.body.drainBeforeReply();
      plan(false);
    }
    formatPlannedHead();
    head = space_->head;
    state_ = State::Streaming;
  }
  const bool chunked = plan_.framing == Framing::Chunked;
  if (!plan_.sendBody) data = {};
  error_ = co_await exchange_.io().send(
      {head, chunked && opensChunk ? chunkSizeLine(opensChunk) : std::string_view(), data,
       chunked && closesChunk ? std::string_view("\r\n") : std::string_view()});
  co_return error_;
}

bool ResponseWriter::finishNow() {
  if (status_ == 0) writeHeader(200);
  assert(writeLeft_ == 0 || error_);  // the last write's pieces added up
  if (state_ == State::Done) return true;
  if (state_ != State::Finishing && !prepareLast()) return false;
  state_ = State::Finishing;
  if (!exchange_.io().sendNow(pending_, error_)) return false;
  state_ = State::Done;
  return true;
}

// Puts the reply's last bytes in pending_: the planned head and the body
// for a reply still collecting; for one streaming, what the buffer holds
// and the last chunk. False when the plan asks for the unread request body
// to be drained first.
bool ResponseWriter::prepareLast() {
  if (state_ == State::Collecting) {
    plan(true);
    if (plan_.drainFirst) return false;
    formatPlannedHead();
    pending_ = {space_->head, plan_.sendBody ? std::string_view(space_->buffer) : std::string_view()};
    return true;
  }
  const std::string_view body =
      plan_.sendBody && !error_ ? std::string_view(space_->buffer) : std::string_view();
  const bool chunked = plan_.framing == Framing::Chunked && !error_;
  std::string_view end;
  if (chunked) end = body.empty() ? "0\r\n\r\n" : "\r\n0\r\n\r\n";
  pending_ = {chunked && !body.empty() ? chunkSizeLine(body.size()) : std::string_view(), body, end};
  return true;
}

asio::awaitable<void> ResponseWriter::finish() {
  if (finishNow()) co_return;
  if (state_ == State::Collecting) {
    co_await exchange_.body.drainBeforeReply();
    const bool sent = finishNow();
    assert(state_ != State::Collecting);  // drained, the body asks for no second drain
    if (sent) co_return;
  }
  error_ = co_await exchange_.io().send(pending_);
  state_ = State::Done;
}

void ResponseWriter::plan(bool returned) {
  const auto& fields = header_.frozenFields();
  const Header::Field* connection = findField(fields, "Connection");
  plan_ = exchange_.planReply({
      .status = status_,
      .returned = returned,
      .bodyBuffered = !space_->buffer.empty(),
      .setLength = findField(fields, "Content-Length") != nullptr,
      .setTransferEncoding = findField(fields, "Transfer-Encoding") != nullptr,
      .setConnection = connection != nullptr,
      .setClose = connection && hasToken(connection->value, "close"),
  });
}

void ResponseWriter::formatPlannedHead() {
  static_assert(std::is_same_v<decltype(pending_), SocketIo::Parts>);
  // Sorting the sent fields in place is harmless: order has no meaning in
  // the map itself.
  auto& fields = header_.frozenFields();
  sortByName(fields.begin(), fields.end());
  formatHead(
      {
          .http11 = exchange_.request.atLeast11(),
          .status = status_,
          .fields = fields,
          .block = block_,
          .dropHandlerFraming = plan_.dropHandlerFraming,
          .framing = plan_.framing,
          .contentLength = space_->buffer.size(),
          .connection = plan_.connection,
          .date = httpDate(),
      },
      space_->head);
}

}  // namespace http
