#pragma once
// The interim "100 Continue", kept in one place: armed when the head asks
// for it, sent before the first read of the body unless the final reply
// has begun by then, and asked afterwards whether the body was ever on its
// way. The body reader holds it and reads through it.
#include <cstdint>
#include <string_view>
#include <system_error>

#include "base/task.hpp"
#include "server/response_writer.hpp"
#include "server/socket_io.hpp"

namespace http {

class InterimReply {
 public:
  explicit InterimReply(const ResponseWriter& reply) : reply_(reply) {}
  InterimReply(const InterimReply&) = delete;
  InterimReply& operator=(const InterimReply&) = delete;

  // An HTTP/1.1 request declared a body and expects "100-continue".
  void arm() { state_ = State::Armed; }

  // Due before a read of the body: armed and not sent, and the final
  // reply has not begun (a status set makes it pointless).
  bool due() const { return state_ == State::Armed && !reply_.statusSet(); }
  // Not a coroutine: the socket's send is the one awaited.
  base::Task<std::error_code> send(SocketIo& io) {
    state_ = State::Sent;
    return io.send({kBytes});
  }

  // The request asked for one, sent or not: until its body ends, the
  // connection cannot be sure what the peer sends next.
  bool asked() const { return state_ != State::None; }
  // Asked for and never sent: the peer still waits, its body is not on its way.
  bool withheld() const { return state_ == State::Armed; }

 private:
  static constexpr std::string_view kBytes = "HTTP/1.1 100 Continue\r\n\r\n";
  enum class State : uint8_t { None, Armed, Sent };

  const ResponseWriter& reply_;
  State state_ = State::None;
};

}  // namespace http
