// Fuzzes http::ChunkedDecoder. The same body is decoded fed whole and fed in
// pieces (cut by the first input byte); both must end with the same status,
// the same data bytes and the same number of bytes consumed. The data is never
// longer than the input, and Done needs a last-chunk size line ("0") in the
// consumed bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "protocol/chunked.hpp"

namespace {

using Status = http::ChunkedDecoder::Status;

struct Outcome {
  Status last = Status::NeedMore;
  std::string data;
  size_t consumed = 0;
  bool done = false;
  bool failed = false;
};

// Feeds `in` in pieces of the lengths `nextLength` gives, keeping unconsumed
// bytes in a buffer and calling again with them plus the next piece, the way
// a connection reading from a socket does.
template <class NextLength>
Outcome decode(std::string_view in, NextLength nextLength) {
  http::ChunkedDecoder dec;
  Outcome o;
  std::string pending;
  size_t pos = 0;
  bool stop = false;
  while (!stop && pos < in.size()) {
    const size_t n = std::min(nextLength(), in.size() - pos);
    pending.append(in.substr(pos, n));
    pos += n;
    for (;;) {
      // A fresh copy each time, so a step that kept a pointer into the
      // previous buffer would be caught by the address checks.
      const std::string buf = pending;
      const auto step = dec.feed(buf);
      FUZZ_CHECK(step.consumed <= buf.size(), "consumed more than was given");
      o.consumed += step.consumed;
      o.last = step.status;
      if (step.status == Status::Data) {
        FUZZ_CHECK(step.dataLength > 0, "Data step with no data");
        FUZZ_CHECK(step.dataOffset + step.dataLength == step.consumed, "Data run does not end the step");
        o.data.append(buf, step.dataOffset, step.dataLength);
      } else if (step.status == Status::NeedMore) {
        FUZZ_CHECK(step.consumed == buf.size(), "NeedMore without using all input");
      }
      pending.erase(0, step.consumed);
      if (step.status == Status::Done || step.status == Status::Error) {
        stop = true;
        break;
      }
      if (step.status == Status::NeedMore || pending.empty()) break;
    }
  }
  o.done = dec.done();
  o.failed = dec.failed();
  // Once finished, the decoder stays finished and takes nothing.
  if (o.done || o.failed) {
    const auto again = dec.feed("0\r\n\r\n");
    FUZZ_CHECK(again.status == (o.done ? Status::Done : Status::Error) && again.consumed == 0,
               "finished decoder changed state or consumed input");
  }
  return o;
}

// True when `consumed` holds a line made of one or more "0" digits and then
// a line end, whitespace or ";": the last-chunk size line.
bool hasLastChunkLine(std::string_view consumed) {
  for (size_t i = 0; i < consumed.size(); ++i) {
    if (i > 0 && consumed[i - 1] != '\n') continue;
    size_t j = i;
    while (j < consumed.size() && consumed[j] == '0') ++j;
    if (j == i || j == consumed.size()) continue;
    const char c = consumed[j];
    if (c == '\r' || c == '\n' || c == ';' || c == ' ' || c == '\t') return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);

  const Outcome whole = decode(in, [&] { return in.size(); });
  fuzz::Splitter split(data[0]);
  const Outcome parts = decode(in, [&] { return split.next(); });

  FUZZ_CHECK(whole.last == parts.last, "final status differs between whole and split input");
  FUZZ_CHECK(whole.done == parts.done && whole.failed == parts.failed,
             "decoder state differs between whole and split");
  FUZZ_CHECK(whole.data == parts.data, "data bytes differ between whole and split input");
  FUZZ_CHECK(whole.consumed == parts.consumed, "bytes consumed differ between whole and split input");
  FUZZ_CHECK(whole.data.size() <= in.size(), "more data than input");
  FUZZ_CHECK(whole.consumed <= in.size(), "consumed more than the input");
  if (whole.last == Status::Done) {
    FUZZ_CHECK(whole.done, "Done reported but done() is false");
    FUZZ_CHECK(hasLastChunkLine(in.substr(0, whole.consumed)), "Done without a 0 size line");
  }
  return 0;
}
