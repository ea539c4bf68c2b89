#pragma once
// The handler's side of a reply. Body bytes collect in a small buffer so a
// reply that fits goes out with a Content-Length, head and body in one
// system call; a larger one is sent as it is written, chunked for HTTP/1.1
// and close-delimited for HTTP/1.0.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "base/task.hpp"
#include "protocol/field_block.hpp"
#include "protocol/header.hpp"
#include "protocol/reply_plan.hpp"

namespace http {

struct RequestHead;
class ReplyPlanner;
class SocketIo;

class ResponseWriter {
 public:
  // Body bytes collected before any leave: a reply this large or smaller
  // goes out whole, with its length.
  static constexpr size_t kBodyBufferBytes = 2048;

  // What a writer allocates, handed on to the next writer of the thread
  // (held by pointer, so handing it on moves no strings).
  struct ReplyBuffers {
    std::string head;  // the formatted header block
    std::string body;  // body bytes not yet sent (at most kBodyBufferBytes)
  };

  // The reply to `request`, sent on `io`.
  ResponseWriter(SocketIo& io, const RequestHead& request, ReplyPlanner& planner);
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

  // Body bytes (status 200 if none was set) go out as writes, each given in
  // one piece or more. startWrite(n) announces a write of n bytes whose
  // pieces follow; without it a piece is a whole write. On the wire a write
  // in pieces is exactly a write of all of them at once: bytes that fit the
  // buffer's free space join it; a write that does not fit fills the buffer
  // if it holds anything, and the full buffer leaves; a rest larger than
  // the buffer leaves at once, as one chunk when chunked. The pieces must
  // add up to the announced size (checked in builds with assertions) unless
  // a write fails first.
  void startWrite(size_t size);
  // Takes the next piece when it only has to be buffered, without a
  // coroutine: true. False, with nothing taken, when it has to go through
  // write(): it does not fit, the status allows no body, or a write failed.
  bool writeNow(std::string_view piece);
  // The next piece. Errors are returned and remembered; a failed write
  // marks the connection unusable.
  base::Task<std::error_code> write(std::string_view piece);

  bool statusSet() const { return status_ != 0; }

  // The end of the reply, in the exchange's steps once the handler has
  // returned (Exchange::finishNow). While the head is due, returned() sets
  // status 200 if none was set and says what the handler did, for the
  // plan, and sendWholeNow() sends the planned head with the whole body;
  // sendEndNow() instead sends what is left of a reply whose head has
  // gone. Each sends what the socket takes at once; when it returns false,
  // sendLast() sends the rest.
  bool headDue() const { return state_ == State::Collecting; }
  HandlerFacts returned();
  bool sendWholeNow(const ReplyPlan& plan);
  bool sendEndNow();
  base::Task<void> sendLast();

 private:
  // Where the reply stands.
  enum class State : uint8_t {
    Collecting,  // no head sent: body bytes collect in the buffer
    Streaming,   // the head has left while the handler runs; body bytes follow
    InChunk,     // ... and a write is going straight out as one chunk, its pieces still to come
    Finishing,   // the handler has returned; the last bytes are in pending_
    Done,        // all sent, or given up after a failed write
  };

  base::Task<std::error_code> send(std::string_view data, size_t opensChunk, bool closesChunk);
  HandlerFacts handlerFacts(bool returned);
  void formatPlannedHead();
  bool sendLastNow();
  std::string_view chunkSizeLine(size_t size);

  SocketIo& io_;
  const RequestHead& request_;
  ReplyPlanner& planner_;
  Header header_;
  const FieldBlock* block_ = nullptr;
  int status_ = 0;
  State state_ = State::Collecting;
  ReplyPlan plan_;  // the head's, once it is planned
  std::error_code error_;
  std::unique_ptr<ReplyBuffers> buffers_;
  size_t writeLeft_ = 0;                     // bytes of the write in progress still to come
  std::array<std::string_view, 4> pending_;  // what finishing still has to send
  std::array<char, 24> sizeLine_;
};

}  // namespace http
