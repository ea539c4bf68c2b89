#pragma once
// The handler's side of a reply. Body bytes collect in a small buffer so a
// reply that fits goes out with a Content-Length, head and body in one
// system call; a larger one is sent as it is written, chunked for HTTP/1.1
// and close-delimited for HTTP/1.0.
#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "http/head_format.hpp"
#include "http/header.hpp"

namespace http {

class Exchange;

class ResponseWriter {
 public:
  static constexpr size_t kBufferSize = 2048;

  explicit ResponseWriter(Exchange& exchange);
  ~ResponseWriter();
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  Header& header() { return header_; }

  // Sends the block's fields too, as if each were set on header(), except
  // that a field of the header with the same name wins whenever it is set.
  // The block must outlive the writer; a second call replaces the first, and
  // one after writeHeader() is ignored.
  void setFields(const FieldBlock& block) {
    if (status_ == 0) block_ = &block;
  }

  // Sets the status; later calls are ignored. The header map is
  // snapshotted here: changes after this call are not sent.
  void writeHeader(int status);

  // Writes body bytes (status 200 if none was set). Errors are returned and
  // remembered; a failed write marks the connection unusable.
  asio::awaitable<std::error_code> write(std::string_view data);

  // write() for bytes that fit in the buffer, without a coroutine: true
  // when they were taken, false when write() must be used instead (they do
  // not fit, the status allows no body, or a write failed).
  bool writeBuffered(std::string_view data);

  // One write of `size` bytes handed over in pieces: on the wire exactly
  // what write() of all of them at once would give (one chunk when
  // chunked), without the writer or the caller holding them together.
  // Nothing may be buffered yet; the pieces must add up to `size`.
  asio::awaitable<std::error_code> beginWrite(size_t size);
  asio::awaitable<std::error_code> writePiece(std::string_view piece);

  // Completes the reply once the handler has returned: finishNow() where
  // nothing has to wait (the usual reply, sent whole at once), finish()
  // for the rest, including whatever finishNow() had to leave.
  bool finishNow();
  asio::awaitable<void> finish();

  bool statusSet() const { return status_ != 0; }

 private:
  asio::awaitable<std::error_code> emit(std::string_view data);
  std::string_view chunkSizeLine(size_t size);
  asio::awaitable<void> writeHeadBlock(bool final);
  void planHead(bool final);
  void formatPlannedHead();
  bool sendFinal();

  Exchange& exchange_;
  Header header_;
  const FieldBlock* block_ = nullptr;
  int status_ = 0;
  bool headWritten_ = false;
  Framing framing_ = Framing::None;
  bool discardBody_ = false;  // HEAD, or a status without a body
  // What finish() still owes a final head that finishNow() planned: an
  // unread body to drain before it, or bytes the socket did not take.
  enum class Owed : uint8_t { Nothing, Drain, Send } owed_ = Owed::Nothing;
  std::string buffer_;  // body bytes not yet sent (at most kBufferSize)
  std::string head_;    // formatted header block
  std::error_code error_;
  // A write in pieces: what the next piece still carries in front of it,
  // and the bytes still to come.
  bool piecesBuffered_ = false;
  bool headPending_ = false;
  std::string_view sizeLinePending_;
  size_t pieceRemaining_ = 0;
  std::array<char, 24> sizeLine_;
};

}  // namespace http
