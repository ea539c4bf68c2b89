#pragma once
// Request-head parser. It is fed the growing bytes of one head and checks
// each line as soon as it is complete, so a bad request line is refused
// without waiting for the rest. Positions are kept as offsets because the
// buffer may move while the head is still arriving; views are made only
// once the head is complete.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/replies.hpp"
#include "http/request.hpp"

namespace http {

class RequestParser {
 public:
  enum class Status { NeedMore, Done, Error };

  void reset();

  // Parses what [data, data + size) adds to the head. `data` always starts
  // at the first byte of the head; earlier lines are not looked at again.
  Status parse(const char* data, size_t size);

  Refusal error() const { return error_; }
  size_t headSize() const { return headEnd_; }  // valid once Done

  // Fills `req` from the complete head held in `data` (which may be
  // modified: names are canonicalised and folded values joined in place)
  // and runs the checks that need the whole head. Returns the refusal, or
  // Refusal::None.
  Refusal finish(char* data, Request& req);

  // The request line was the HTTP/2 preface's "PRI * HTTP/2.0".
  bool isPreface() const { return preface_; }

 private:
  struct Span {
    uint32_t begin, end;
  };
  struct Line {
    Span text;          // line without its terminator
    uint32_t colon;     // offset of ":" (header lines)
    bool continuation;  // starts with space or tab
  };

  // The fields that frame the request, found in one pass.
  struct FramingFields {
    size_t hosts = 0, codings = 0, lengths = 0;
    bool differentLengths = false, pragmaSeen = false, cacheControl = false;
    std::string_view host, coding, length, pragma;
  };

  Status fail(Refusal r) {
    error_ = r;
    return Status::Error;
  }
  bool parseRequestLine(const char* data, Span line);
  bool parseTarget(const char* data, std::string_view method, std::string_view target);

  // The steps of finish(), in order.
  void fillRequestLine(char* data, Request& req) const;
  void joinFields(char* data, Header& h) const;
  static FramingFields findFramingFields(const Header& h);
  static Refusal settleFraming(const FramingFields& f, Request& req);
  Refusal checkVersionAndHost(const FramingFields& f, const Request& req) const;
  static Refusal keepHandlerFields(Header& h, bool chunked);
  static void addCacheControlFromPragma(const FramingFields& f, Header& h);

  size_t scan_ = 0;  // next byte to look at for a line end
  size_t lineStart_ = 0;
  size_t headEnd_ = 0;
  bool haveRequestLine_ = false;
  Refusal error_ = Refusal::None;

  Span method_{}, target_{}, path_{}, query_{}, authority_{};
  bool hasQuery_ = false;
  int major_ = 0, minor_ = 0;
  bool preface_ = false;
  std::vector<Line> lines_;
};

}  // namespace http
