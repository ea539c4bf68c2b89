// The chunked decoder's state machine: sizes, extensions, data runs and trailer lines.
#include "protocol/chunked.hpp"

#include <algorithm>

#include "protocol/token.hpp"

namespace http {
namespace {

// 16 hex digits fill a uint64_t, so the size cannot overflow.
constexpr unsigned kMaxSizeDigits = 16;
// A size line, its line end included, may not exceed this; only a long
// extension or long whitespace can get there.
constexpr size_t kMaxSizeLine = 4096;
// Trailer fields are checked and skipped, so they are bounded only to stop a
// client from keeping the connection busy with an endless trailer section.
constexpr size_t kMaxTrailerBytes = 16 * 1024;

}  // namespace

ChunkedDecoder::Step ChunkedDecoder::fail(size_t consumed) {
  state_ = State::Error;
  return {Status::Error, consumed, 0, 0};
}

void ChunkedDecoder::endSizeLine() {
  lineLength_ = 0;
  digits_ = 0;
  state_ = remaining_ == 0 ? State::TrailerStart : State::Data;
}

ChunkedDecoder::Step ChunkedDecoder::feed(std::string_view in) {
  if (state_ == State::Done) return {Status::Done, 0, 0, 0};
  if (state_ == State::Error) return {Status::Error, 0, 0, 0};

  size_t pos = 0;
  while (pos < in.size()) {
    if (state_ == State::Data) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, in.size() - pos));
      remaining_ -= n;
      if (remaining_ == 0) state_ = State::DataCr;
      return {Status::Data, pos + n, pos, n};
    }

    const char c = in[pos];
    switch (state_) {
      case State::Size:
      case State::SizeWs:
      case State::SizeExt:
      case State::SizeLf:
        if (++lineLength_ > kMaxSizeLine) return fail(pos);
        break;
      case State::TrailerStart:
      case State::TrailerName:
      case State::TrailerValue:
      case State::TrailerLf:
      case State::TrailerEndLf:
        if (++trailerBytes_ > kMaxTrailerBytes) return fail(pos);
        break;
      default:
        break;
    }

    switch (state_) {
      case State::Size: {
        const int v = hexDigitValue(c);
        if (v >= 0) {
          if (++digits_ > kMaxSizeDigits) return fail(pos);
          remaining_ = (remaining_ << 4) | static_cast<unsigned>(v);
          break;
        }
        if (digits_ == 0) return fail(pos);
        if (c == ' ' || c == '\t') {
          state_ = State::SizeWs;
        } else if (c == ';') {
          state_ = State::SizeExt;
        } else if (c == '\r') {
          state_ = State::SizeLf;
        } else if (c == '\n') {
          endSizeLine();
        } else {
          return fail(pos);
        }
        break;
      }
      case State::SizeWs:
        if (c == ';') {
          state_ = State::SizeExt;
        } else if (c == '\r') {
          state_ = State::SizeLf;
        } else if (c == '\n') {
          endSizeLine();
        } else if (c != ' ' && c != '\t') {
          return fail(pos);
        }
        break;
      case State::SizeExt:
        if (c == '\r') {
          state_ = State::SizeLf;
        } else if (c == '\n') {
          endSizeLine();
        }
        break;
      case State::SizeLf:
        if (c != '\n') return fail(pos);
        endSizeLine();
        break;
      case State::DataCr:
        if (c != '\r') return fail(pos);
        state_ = State::DataLf;
        break;
      case State::DataLf:
        if (c != '\n') return fail(pos);
        state_ = State::Size;
        break;
      // A trailer line must be a header field: anything else means the
      // framing is lost, and what follows must not be read as the body's end.
      case State::TrailerStart:
        if (c == '\n') {
          state_ = State::Done;
          return {Status::Done, pos + 1, 0, 0};
        }
        if (c == '\r') {
          state_ = State::TrailerEndLf;
        } else if (isTokenChar(c)) {
          state_ = State::TrailerName;
        } else {
          return fail(pos);
        }
        break;
      case State::TrailerName:
        if (c == ':') {
          state_ = State::TrailerValue;
        } else if (!isTokenChar(c)) {
          return fail(pos);
        }
        break;
      case State::TrailerValue:
        if (c == '\n') {
          state_ = State::TrailerStart;
        } else if (c == '\r') {
          state_ = State::TrailerLf;
        } else if (!isFieldValueChar(c)) {
          return fail(pos);
        }
        break;
      case State::TrailerLf:
        if (c != '\n') return fail(pos);
        state_ = State::TrailerStart;
        break;
      case State::TrailerEndLf:
        if (c != '\n') return fail(pos);
        state_ = State::Done;
        return {Status::Done, pos + 1, 0, 0};
      case State::Data:
      case State::Done:
      case State::Error:
        break;
    }
    ++pos;
  }
  return {Status::NeedMore, in.size(), 0, 0};
}

}  // namespace http
