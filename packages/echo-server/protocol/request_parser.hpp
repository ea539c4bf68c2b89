#pragma once
// Request-head parser. It is fed the growing bytes of one head and checks
// each line as soon as it is complete, so a bad request line is refused
// without waiting for the rest. Positions are kept as offsets because the
// buffer may move while the head is still arriving; views are made only
// once the head is complete. It judges the lines' syntax alone and notes
// whether any field holds a byte it may not: what the head and its fields
// mean is request_rules' to decide, and which fields it knows, the table
// there, which the parser only looks names up in.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/refusal.hpp"
#include "protocol/request_head.hpp"
#include "protocol/request_rules.hpp"

namespace http {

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
  // the request line and every field but those of kNotForHandler, as
  // received. Returns the known fields noted and what it saw of the fields'
  // syntax; the request rules make the rest of `req` from them.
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
  NotedFields addFields(char* data, Header& h) const;

  size_t scan_ = 0;  // next byte to look at
  size_t lineStart_ = 0;
  size_t colon_ = 0;  // of the header line being scanned; 0 while folded
  size_t headEnd_ = 0;
  Step step_ = Step::LineStart;
  bool haveRequestLine_ = false;
  // Some header line holds a byte its name or value may not: the rules then
  // judge every field in full.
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
