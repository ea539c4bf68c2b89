#pragma once
// The request body: the handler's stream (Body) and the reader behind it,
// which takes the body's bytes from the read buffer and the socket, decodes
// chunked coding, reads through the interim "100 Continue" (interim_reply.hpp),
// and drains what the handler leaves unread around the reply.
#include <cstdint>
#include <string>
#include <system_error>

#include "base/task.hpp"
#include "protocol/chunked.hpp"
#include "server/body_error.hpp"

namespace http {

class BodyReader;
class BodyStore;
class InterimReply;
class StoredBody;
class ReadBuffer;
class SocketIo;

// The request body as a handler reads it.
class Body {
 public:
  explicit Body(BodyReader* reader) : reader_(reader) {}

  // Reads up to `n` bytes into `dst`. Returns 0 with os::Net::EndOfStream at the
  // end of the body, or 0 with another error.
  base::Task<size_t> read(char* dst, size_t n, std::error_code& ec);

  // Reads the rest of the body into `out`, which holds it in memory while
  // the server's budget for held bodies allows and in a temporary file
  // beyond it. Returns {} at the end of the body, BodyError::TooLarge
  // (without reading on) when the body is longer than `limit`, or the error
  // that stopped reading; bytes read before an error stay in `out`.
  // Hitting the limit closes the connection after the reply, with a
  // linger, as a peer still sending must not be read as the next request.
  base::Task<std::error_code> readAll(StoredBody& out, size_t limit = SIZE_MAX);

  // Reads and throws away at most `limit` bytes (a chunked body: `limit` + 1,
  // to see whether it goes on). True when the body ended within them; a
  // longer body is treated as readAll() treats one over its limit.
  base::Task<bool> skip(size_t limit);

  void close();

  // Where readAll() holds a body: a StoredBody is made on it.
  BodyStore& store();

 private:
  BodyReader* reader_;
};

// Who reads and throws away a request body the handler leaves unread, and
// when. The limit is kDrainLimit. A body "overruns" when it is more than the
// server will read: the connection then ends by the lingering close, which
// throws the rest away as it comes (Ending::LingerClose, reply_plan.hpp).
//
// | When                           | Who                        | What                                     |
// |--------------------------------|----------------------------|------------------------------------------|
// | while the handler runs         | the handler, through       | readAll(limit): a declared length over   |
// |                                | Body::readAll() or         | the limit overruns unread, a chunked     |
// |                                | Body::skip()               | body one byte past it. skip(n): at       |
// |                                |                            | most n bytes (chunked: n + 1), a         |
// |                                |                            | longer body overruns                     |
// | before the head, when the plan | the exchange:              | a declared rest of the limit or more     |
// | would otherwise reuse the      | drainBeforeReply()         | overruns unread; otherwise at most       |
// | connection (drainFirst)        |                            | limit + 1 bytes, overrunning if the      |
// |                                |                            | body does not end within them            |
// | after the reply, when the body | the exchange:              | nothing if the interim reply was armed   |
// | has not ended                  | drainAfterReply()          | but not sent (the body is not on its     |
// |                                |                            | way), or if the request asked to close   |
// |                                |                            | and declared a length; a declared rest   |
// |                                |                            | over the limit overruns unread;          |
// |                                |                            | otherwise at most the limit,             |
// |                                |                            | overrunning if the body does not end     |
// | at the close, if the peer may  | the connection:            | whatever arrives, until the peer's end   |
// | have sent more than was read   | SocketIo::lingeringClose() | of stream, the linger delay of silence,  |
// | (Ending::DrainClose, and       |                            | 30 s or 1 GiB                            |
// | LingerClose after an overrun)  |                            |                                          |
class BodyReader {
 public:
  static constexpr size_t kDrainLimit = 256 << 10;  // bytes

  // The interim reply goes out, when due, before the first read.
  BodyReader(InterimReply& interim, SocketIo& io, ReadBuffer& buffer, BodyStore& store)
      : interim_(interim), io_(io), buffer_(buffer), store_(store) {}

  // The declared framing: a Content-Length (0: no body) or chunked (-1);
  // and whether the request asked to close the connection.
  void start(int64_t contentLength, bool closeAsked);

  base::Task<size_t> read(char* dst, size_t n, std::error_code& ec);
  base::Task<std::error_code> readAll(StoredBody& out, size_t limit);
  base::Task<bool> skip(size_t limit);
  void close() { closed_ = true; }
  BodyStore& store() { return store_; }

  // Just before the head goes out: reads and throws away an unread rest
  // small enough to drain, so the connection can serve the next request.
  base::Task<void> drainBeforeReply();
  // After the reply: looks a little further for the end of an unread body.
  base::Task<void> drainAfterReply();

  bool declared() const { return mode_ != Mode::None; }
  // Declared, not yet ended or failed, and not too large to drain.
  bool drainable() const { return mode_ != Mode::None && state_ == State::Open && !overrun_; }
  bool ended() const { return state_ == State::Ended; }
  bool failed() const { return state_ == State::Failed; }
  bool closedEarly() const { return declared() && closed_ && state_ != State::Ended; }
  // More body than the server would hold or drain: the peer may still be
  // sending, so the connection closes with a linger.
  bool overrun() const { return overrun_; }

 private:
  enum class Mode { None, Length, Chunked };
  enum class State { Open, Ended, Failed };

  // How much a drain reads: a declared rest longer than restAtMost
  // overruns unread; otherwise readAtMost bytes at most, and a body that
  // does not end within them overruns (with allReadOverruns, also one that
  // ends with the last of them).
  struct DrainPolicy {
    uint64_t restAtMost;
    size_t readAtMost;
    bool allReadOverruns = false;
  };
  base::Task<bool> drain(DrainPolicy policy);
  base::Task<size_t> readOpen(char* dst, size_t n, std::error_code& ec);
  static base::Task<size_t> refuseClosed(std::error_code& ec);
  base::Task<size_t> readChunked(char* dst, size_t n, std::error_code& ec);
  std::error_code end();
  std::error_code fail(std::error_code ec);
  std::error_code overrunLimit();

  InterimReply& interim_;
  SocketIo& io_;
  ReadBuffer& buffer_;
  BodyStore& store_;
  Mode mode_ = Mode::None;
  uint64_t remaining_ = 0;  // Length: bytes not yet read
  ChunkedDecoder decoder_;
  State state_ = State::Open;
  std::error_code error_;  // with State::Failed
  bool closed_ = false;    // the handler is done with it
  bool overrun_ = false;
  bool closeAsked_ = false;  // the request asked to close the connection
};

}  // namespace http
