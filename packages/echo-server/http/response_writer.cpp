// Turns what a handler sets and writes into the reply on the wire: decides
// the framing, has the exchange settle the request body and the connection
// line, formats the head and sends head and body with as few system calls
// as the framing allows.
#include "http/response_writer.hpp"

#include <array>
#include <charconv>

#include "http/date.hpp"
#include "http/exchange.hpp"
#include "http/socket_io.hpp"
#include "http/token.hpp"

namespace http {
namespace {

bool bodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

const Header::Field* findField(const std::vector<Header::Field>& fields, std::string_view name) {
  for (const auto& f : fields)
    if (f.name == name) return &f;
  return nullptr;
}

// What a writer allocates, handed from one writer to the next on the same
// thread: on a keep-alive connection every reply would allocate it afresh.
struct Spare {
  std::string head;
  std::string buffer;
};
thread_local Spare spare;

// Larger ones are not kept.
constexpr size_t kKeptHead = 8 << 10;

}  // namespace

ResponseWriter::ResponseWriter(Exchange& exchange) : exchange_(exchange) {
  Spare& s = spare;
  head_ = std::move(s.head);
  buffer_ = std::move(s.buffer);
}

ResponseWriter::~ResponseWriter() {
  Spare& s = spare;
  if (head_.capacity() <= kKeptHead) s.head = std::move(head_);
  if (buffer_.capacity() <= 2 * kBufferSize) {
    buffer_.clear();
    s.buffer = std::move(buffer_);
  }
}

void ResponseWriter::writeHeader(int status) {
  if (status_ != 0) return;
  status_ = status;
  header_.freeze();
}

asio::awaitable<std::error_code> ResponseWriter::write(std::string_view data) {
  if (status_ == 0) writeHeader(200);
  if (!bodyAllowed(status_)) co_return std::make_error_code(std::errc::operation_not_permitted);
  if (error_) co_return error_;
  // Like a buffered writer: a write that does not fit leaves at once,
  // straight from the caller's bytes when nothing is buffered.
  while (data.size() > kBufferSize - buffer_.size()) {
    if (buffer_.empty()) {
      if (auto ec = co_await emit(data)) co_return ec;
      co_return std::error_code{};
    }
    size_t take = kBufferSize - buffer_.size();
    buffer_.append(data.substr(0, take));
    data.remove_prefix(take);
    if (auto ec = co_await emit(buffer_)) co_return ec;
    buffer_.clear();
  }
  buffer_.append(data);
  co_return std::error_code{};
}

bool ResponseWriter::writeBuffered(std::string_view data) {
  if (status_ == 0) writeHeader(200);
  if (!bodyAllowed(status_) || error_ || data.size() > kBufferSize - buffer_.size()) return false;
  buffer_.append(data);
  return true;
}

std::string_view ResponseWriter::chunkSizeLine(size_t size) {
  auto r = std::to_chars(sizeLine_.data(), sizeLine_.data() + 16, size, 16);
  *r.ptr++ = '\r';
  *r.ptr++ = '\n';
  return std::string_view(sizeLine_.data(), static_cast<size_t>(r.ptr - sizeLine_.data()));
}

asio::awaitable<std::error_code> ResponseWriter::emit(std::string_view data) {
  bool first = !headWritten_;
  if (first) co_await writeHeadBlock(false);
  SocketIo& io = exchange_.io();
  if (discardBody_) {
    if (first) error_ = co_await io.send({head_});
    co_return error_;
  }
  const bool chunked = framing_ == Framing::Chunked;
  error_ = co_await io.send({first ? std::string_view(head_) : std::string_view(),
                             chunked ? chunkSizeLine(data.size()) : std::string_view(), data,
                             chunked ? std::string_view("\r\n") : std::string_view()});
  co_return error_;
}

asio::awaitable<std::error_code> ResponseWriter::beginWrite(size_t size) {
  if (status_ == 0) writeHeader(200);
  if (!bodyAllowed(status_)) co_return std::make_error_code(std::errc::operation_not_permitted);
  if (error_) co_return error_;
  pieceRemaining_ = size;
  // A small write goes through the buffer like any other.
  piecesBuffered_ = size <= kBufferSize - buffer_.size();
  if (piecesBuffered_) co_return std::error_code{};
  if (!buffer_.empty()) {
    if (auto ec = co_await emit(buffer_)) co_return ec;
    buffer_.clear();
  }
  headPending_ = !headWritten_;
  if (headPending_) co_await writeHeadBlock(false);
  sizeLinePending_ = framing_ == Framing::Chunked && !discardBody_ ? chunkSizeLine(size) : std::string_view();
  co_return std::error_code{};
}

asio::awaitable<std::error_code> ResponseWriter::writePiece(std::string_view piece) {
  if (error_) co_return error_;
  if (piecesBuffered_) {
    buffer_.append(piece);
    co_return std::error_code{};
  }
  pieceRemaining_ -= std::min(piece.size(), pieceRemaining_);
  if (discardBody_) piece = {};
  const bool last = pieceRemaining_ == 0 && framing_ == Framing::Chunked && !discardBody_;
  error_ = co_await exchange_.io().send({headPending_ ? std::string_view(head_) : std::string_view(),
                                         sizeLinePending_, piece,
                                         last ? std::string_view("\r\n") : std::string_view()});
  headPending_ = false;
  sizeLinePending_ = {};
  co_return error_;
}

// The usual reply: head and body in one system call. What is left unsent
// stays in head_ and buffer_ for finish().
bool ResponseWriter::finishNow() {
  if (status_ == 0) writeHeader(200);
  if (headWritten_) return false;
  planHead(true);
  if (exchange_.drainsBeforeReply()) {
    owed_ = Owed::Drain;
    return false;
  }
  formatPlannedHead();
  return sendFinal();
}

bool ResponseWriter::sendFinal() {
  SocketIo::Parts parts{head_, discardBody_ ? std::string_view() : std::string_view(buffer_)};
  if (exchange_.io().sendNow(parts, error_)) return true;
  head_.assign(parts[0]);
  buffer_.assign(parts[1]);
  owed_ = Owed::Send;
  return false;
}

asio::awaitable<void> ResponseWriter::finish() {
  if (finishNow()) co_return;
  if (owed_ == Owed::Drain) {
    co_await exchange_.body.drainBeforeReply();
    formatPlannedHead();
    owed_ = Owed::Nothing;
    if (sendFinal()) co_return;
  }
  if (owed_ == Owed::Send) {
    owed_ = Owed::Nothing;
    error_ = co_await exchange_.io().send({head_, buffer_});
    co_return;
  }
  if (error_) co_return;
  if (!buffer_.empty() && !discardBody_) {
    co_await emit(buffer_);
    buffer_.clear();
  }
  if (framing_ == Framing::Chunked && !error_) error_ = co_await exchange_.io().send({"0\r\n\r\n"});
}

asio::awaitable<void> ResponseWriter::writeHeadBlock(bool final) {
  planHead(final);
  if (exchange_.drainsBeforeReply()) co_await exchange_.body.drainBeforeReply();
  formatPlannedHead();
}

// The header block is built in two synchronous halves around the one step
// that may wait: draining an unread request body.
void ResponseWriter::planHead(bool final) {
  headWritten_ = true;
  const bool isHead = exchange_.request.method == "HEAD";
  const bool allowed = bodyAllowed(status_);
  discardBody_ = isHead || !allowed;

  const auto& fields = header_.frozenFields();
  const bool handlerLength = findField(fields, "Content-Length");
  const bool handlerFramed = handlerLength || findField(fields, "Transfer-Encoding");
  if (!allowed)
    framing_ = Framing::None;
  else if (handlerFramed)
    framing_ = Framing::Handler;
  else if (final)
    framing_ = isHead && buffer_.empty() ? Framing::None : Framing::ContentLength;
  else if (isHead)
    framing_ = Framing::None;
  else
    framing_ = exchange_.request.atLeast11() ? Framing::Chunked : Framing::UntilClose;

  const Header::Field* connection = findField(fields, "Connection");
  exchange_.recordReply({
      .delimited = isHead || !allowed || framing_ == Framing::ContentLength || handlerLength,
      .untilClose = framing_ == Framing::UntilClose,
      .handlerConnection = connection != nullptr,
      .handlerClose = connection && hasToken(connection->value, "close"),
  });
}

void ResponseWriter::formatPlannedHead() {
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
          .framing = framing_,
          .contentLength = buffer_.size(),
          .connection = exchange_.connectionLine(),
          .date = httpDate(),
      },
      head_);
}

}  // namespace http
