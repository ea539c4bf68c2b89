#pragma once
// Incremental decoder for the chunked transfer coding of a request body.
// Allocation-free and linear: it walks the input once and hands back runs of
// body data as offsets into the caller's buffer, so nothing is copied.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace http {

class ChunkedDecoder {
 public:
  enum class Status { NeedMore, Data, Done, Error };
  struct Step {
    Status status;
    size_t consumed;    // bytes of the input used by this step
    size_t dataOffset;  // with Status::Data: the run of body bytes is
    size_t dataLength;  // in[dataOffset, dataOffset + dataLength)
  };

  // Decodes from `in`. Returns at the first run of body data (Data), at the
  // end of the trailer section (Done), when the input is used up (NeedMore,
  // consumed == in.size()) or on malformed input (Error). Call again with
  // the unconsumed rest plus any new bytes.
  Step feed(std::string_view in);

  bool done() const { return state_ == State::Done; }
  bool failed() const { return state_ == State::Error; }

 private:
  enum class State {
    Size,     // hex digits of the chunk size
    SizeWs,   // whitespace after the digits, before ";" or the line end
    SizeExt,  // chunk extension, skipped up to the line end
    SizeLf,   // CR seen on the size line, LF must follow
    Data,     // chunk data, remaining_ bytes left
    DataCr,   // CRLF after the chunk data
    DataLf,
    TrailerStart,  // start of a trailer field line or of the final empty line
    TrailerName,   // a trailer field's name, up to its ":"
    TrailerValue,  // a trailer field's value, up to the line end
    TrailerLf,     // CR at the end of a trailer field line, LF must follow
    TrailerEndLf,  // CR of the final empty line seen, LF must follow
    Done,
    Error
  };

  Step fail(size_t consumed);
  void endSizeLine();

  State state_ = State::Size;
  uint64_t remaining_ = 0;   // chunk size while parsing it, then data bytes left
  unsigned digits_ = 0;      // hex digits seen in the current size line
  size_t lineLength_ = 0;    // bytes of the current size line
  size_t trailerBytes_ = 0;  // bytes of the trailer section so far
};

}  // namespace http
