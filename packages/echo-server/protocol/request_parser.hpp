#pragma once
// Request-head parser. It is fed the growing bytes of one head and checks
// each line as soon as it is complete, so a bad request line is refused
// without waiting for the rest. Positions are kept as offsets because the
// buffer may move while the head is still arriving; views are made only
// once the head is complete. It judges syntax alone: what the head means
// is request_rules' to decide.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/refusal.hpp"
#include "protocol/request_head.hpp"

namespace http {

// The fields that frame a request, noted as the parser adds each field.
struct FramingFields {
  size_t hosts = 0, codings = 0, lengths = 0;
  bool differentLengths = false, pragmaSeen = false, cacheControl = false;
  std::string_view host, coding, length, pragma;

  // Notes one field (canonical name, trimmed value). False for Host, which
  // the handler's fields never hold: the request rules alone judge it.
  bool note(std::string_view name, std::string_view value) {
    switch (name.size()) {
      case 4:
        if (std::memcmp(name.data(), "Host", 4) == 0) {
          if (hosts++ == 0) host = value;
          return false;
        }
        break;
      case 6:
        if (std::memcmp(name.data(), "Pragma", 6) == 0 && !pragmaSeen) {
          pragmaSeen = true;
          pragma = value;
        }
        break;
      case 13:
        cacheControl |= std::memcmp(name.data(), "Cache-Control", 13) == 0;
        break;
      case 14:
        if (std::memcmp(name.data(), "Content-Length", 14) == 0) {
          if (lengths++ == 0)
            length = value;
          else
            differentLengths |= value != length;
        }
        break;
      case 17:
        if (std::memcmp(name.data(), "Transfer-Encoding", 17) == 0 && codings++ == 0) coding = value;
        break;
    }
    return true;
  }
};

// The syntax verdict on the fields of a complete head, whose lines parse()
// has already found sound. A bad field is the first, in arrival order, whose
// name is not a token (Refusal::InvalidHeaderName) or whose value holds a
// control byte other than HTAB, or DEL (Refusal::InvalidHeaderValue).
// Transfer-Encoding and Content-Length are left to the framing rules, which
// refuse a bad one or take it out unread; Trailer is taken out unread
// beside a chunked body, hence the second verdict.
struct HeadSyntax {
  bool preface = false;  // the request line was HTTP/2's "PRI * HTTP/2.0"
  Refusal badField = Refusal::None;
  Refusal badFieldBesidesTrailer = Refusal::None;
};

// A complete head as the parser leaves it, besides the RequestHead it fills.
struct ParsedHead {
  FramingFields framing;
  HeadSyntax syntax;
};

class RequestParser {
 public:
  enum class Status { NeedMore, Done, Error };

  // Parses what [data, data + size) adds to the head. `data` always starts
  // at the first byte of the head; earlier lines are not looked at again.
  Status parse(const char* data, size_t size);

  Refusal error() const { return error_; }
  size_t headSize() const { return headEnd_; }  // valid once Done

  // Fills `req` from the complete head held in `data` (which may be
  // modified: names are canonicalised and folded values joined in place):
  // the request line and every field but Host, as received. Returns the
  // framing fields and the verdict on the fields' syntax; the request rules
  // make the rest of `req` from them.
  ParsedHead finish(char* data, RequestHead& req) const;

 private:
  struct Span {
    uint32_t begin, end;
  };
  // A header line without its terminator; `colon` is 0 for a folded line
  // (no real colon can sit at offset 0, where the request line starts).
  struct Line {
    uint32_t begin, end, colon;
  };
  // Where the scan of the current header line stands.
  enum class Step : uint8_t { LineStart, Name, Value, OddName };

  Status fail(Refusal r) {
    error_ = r;
    return Status::Error;
  }
  bool parseRequestLine(const char* data, size_t end);
  bool parseTarget(const char* data, std::string_view method, std::string_view target);
  Status parseFieldLines(const char* data, size_t size);
  bool addLine(Line line);
  [[gnu::noinline]] void keepExtraLine(Line line) { moreLines_.push_back(line); }

  // The header lines, the first few held inline so a usual head needs no
  // allocation.
  static constexpr size_t kInlineLines = 16;
  const Line& lineAt(size_t i) const { return i < kInlineLines ? lines_[i] : moreLines_[i - kInlineLines]; }

  // The steps of finish().
  void fillRequestLine(char* data, RequestHead& req) const;
  FramingFields addFields(char* data, Header& h) const;
  [[gnu::noinline]] static void judgeFields(const Header& h, HeadSyntax& syntax);

  size_t scan_ = 0;  // next byte to look at
  size_t lineStart_ = 0;
  size_t colon_ = 0;  // of the header line being scanned; 0 while folded
  size_t headEnd_ = 0;
  Step step_ = Step::LineStart;
  bool haveRequestLine_ = false;
  // Some header line holds a byte its name or value may not: finish() then
  // judges every field in full.
  bool oddBytes_ = false;
  Refusal error_ = Refusal::None;

  Span method_{}, target_{}, path_{}, query_{}, authority_{};
  bool plainPath_ = false;  // the path holds no escape, so decoding copies it
  int major_ = 0, minor_ = 0;
  bool preface_ = false;
  uint32_t lineCount_ = 0;
  Line lines_[kInlineLines];
  std::vector<Line> moreLines_;
};

}  // namespace http
