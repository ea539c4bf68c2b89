// Request-head parsing: lines as they arrive, then the whole head checked
// and turned into the handler's view of the request.
#include "http/request_parser.hpp"

#include <algorithm>
#include <cstring>

#include "http/token.hpp"
#include "http/url.hpp"

namespace http {
namespace {

// Plain ASCII ranges: the locale plays no part, and bytes above 0x7f, which may be negative as
// char, simply fail.
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// Everything returns to its default except the line vector, which is emptied but keeps its
// capacity, so the next head need not allocate again.
void RequestParser::reset() {
  std::vector<Line> lines = std::move(lines_);
  lines.clear();
  *this = RequestParser();
  lines_ = std::move(lines);
}

// Each call passes the head from its first byte, with more bytes at the end. Scanning resumes at
// scan_, so earlier bytes are not searched twice. Positions are kept as offsets, so the buffer may
// move between calls. Once error_ is set, every later call reports Error until reset.
RequestParser::Status RequestParser::parse(const char* data, size_t size) {
  if (error_ != Refusal::None) return Status::Error;
  while (scan_ < size) {
    const void* nl = std::memchr(data + scan_, '\n', size - scan_);
    if (!nl) {
      scan_ = size;
      return Status::NeedMore;
    }
    size_t end = static_cast<const char*>(nl) - data;
    scan_ = end + 1;
    size_t textEnd = end;
    // A bare newline ends a line too. The first test keeps an empty line from looking at the byte
    // before its start. "GET / HTTP/1.1" with CR LF has its newline at 15 and gives the text 0 to
    // 14.
    if (textEnd > lineStart_ && data[textEnd - 1] == '\r') --textEnd;
    Span text{static_cast<uint32_t>(lineStart_), static_cast<uint32_t>(textEnd)};
    lineStart_ = scan_;

    if (!haveRequestLine_) {
      if (!parseRequestLine(data, text)) return Status::Error;
      haveRequestLine_ = true;
      lines_.reserve(16);  // most heads fit, so one allocation
      continue;
    }
    if (text.begin == text.end) {
      headEnd_ = scan_;
      return Status::Done;
    }
    char first = data[text.begin];
    // A folded line is recorded without looking for a colon; joinFields later appends its text to
    // the field above it.
    if (first == ' ' || first == '\t') {
      if (lines_.empty()) return fail(Refusal::BadRequest);  // a fold needs a field to continue
      lines_.push_back({text, 0, true});
      continue;
    }
    // The first colon ends the name, so "Host: a:80" keeps "a:80" as its value.
    const void* colon = std::memchr(data + text.begin, ':', text.end - text.begin);
    if (!colon) return fail(Refusal::BadRequest);
    lines_.push_back({text, static_cast<uint32_t>(static_cast<const char*>(colon) - data), false});
  }
  return Status::NeedMore;
}

// Splits at the first two spaces and leaves everything after them as the version. "GET /a b
// HTTP/1.1" therefore has the version "b HTTP/1.1", which is 10 characters instead of 8 and is
// refused.
bool RequestParser::parseRequestLine(const char* data, Span line) {
  std::string_view l(data + line.begin, line.end - line.begin);
  size_t sp1 = l.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : l.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return fail(Refusal::BadRequest), false;
  std::string_view method = l.substr(0, sp1);
  std::string_view target = l.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = l.substr(sp2 + 1);
  if (!isToken(method)) return fail(Refusal::BadRequest), false;

  // Only the shape is checked here, so HTTP/2.0 passes and is left to checkVersionAndHost.
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !isDigit(version[5]) || version[6] != '.' ||
      !isDigit(version[7]))
    return fail(Refusal::BadRequest), false;
  major_ = version[5] - '0';
  minor_ = version[7] - '0';
  // The opening line of an HTTP/2 connection; the flag lets it past the version and Host checks.
  preface_ = method == "PRI" && target == "*" && version == "HTTP/2.0";

  auto span = [&](std::string_view part) {
    uint32_t b = static_cast<uint32_t>(part.data() - data);
    return Span{b, static_cast<uint32_t>(b + part.size())};
  };
  method_ = span(method);
  target_ = span(target);
  return parseTarget(data, method, target);
}

// The request-target: "*", origin form, absolute form, or for CONNECT an
// authority.
bool RequestParser::parseTarget(const char* data, std::string_view method, std::string_view target) {
  auto span = [&](std::string_view part) {
    uint32_t b = static_cast<uint32_t>(part.data() - data);
    return Span{b, static_cast<uint32_t>(b + part.size())};
  };
  if (target.empty()) return fail(Refusal::BadRequest), false;
  for (unsigned char c : target)
    if (c < 0x20 || c == 0x7f) return fail(Refusal::BadRequest), false;
  if (target == "*") {
    path_ = target_;
    query_ = span(target.substr(1));
    return true;
  }
  std::string_view rest = target;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query_ = span(rest.substr(q + 1));
    hasQuery_ = true;
    rest = rest.substr(0, q);
  } else {
    // An empty view at the end of the target, not a default one, because span subtracts data from
    // the view's pointer.
    query_ = span(rest.substr(rest.size()));
  }

  // CONNECT with "host:443" names only an authority, while a target starting with a slash is read
  // as a path.
  bool authorityOnly = method == "CONNECT" && target[0] != '/';
  bool hasAuthority = authorityOnly;
  if (!authorityOnly) {
    // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
    size_t i = 0;
    while (i < rest.size() && (isAlpha(rest[i]) || (i > 0 && (isDigit(rest[i]) || rest[i] == '+' ||
                                                              rest[i] == '-' || rest[i] == '.'))))
      ++i;
    if (i < rest.size() && rest[i] == ':') {
      if (i == 0) return fail(Refusal::BadRequest), false;
      rest = rest.substr(i + 1);
      if (rest.substr(0, 2) == "//") {
        rest = rest.substr(2);
        hasAuthority = true;
      } else if (rest.empty() || rest[0] != '/') {
        // Opaque form ("scheme:text"): no path.
        path_ = span(rest.substr(rest.size()));
        authority_ = path_;
        return true;
      }
    } else if (rest.empty() || rest[0] != '/') {
      return fail(Refusal::BadRequest), false;
    }
  }
  if (hasAuthority) {
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    if (!isValidAuthority(authority)) return fail(Refusal::BadRequest), false;
    authority_ = span(authority);
    rest = rest.substr(authority.size());
  }
  path_ = span(rest);
  // The decoded text is thrown away; this only proves the escapes are valid, so fillRequestLine
  // can decode again without checking the result.
  std::string scratch;
  if (!unescapePath(rest, scratch)) return fail(Refusal::BadRequest), false;
  return true;
}

// Call after parse has returned Done, with an empty req.header, since joinFields appends to it.
// The steps depend on order: names must be canonical before the framing fields are looked up, and
// contentLength must be settled before its sign says whether the body is chunked. The first check
// to fail chooses the refusal.
Refusal RequestParser::finish(char* data, Request& req) {
  fillRequestLine(data, req);
  joinFields(data, req.header);
  const FramingFields f = findFramingFields(req.header);
  if (Refusal r = settleFraming(f, req); r != Refusal::None) return r;
  if (Refusal r = checkVersionAndHost(f, req); r != Refusal::None) return r;
  if (Refusal r = keepHandlerFields(req.header, req.contentLength < 0); r != Refusal::None) return r;
  addCacheControlFromPragma(f, req.header);
  req.host = authority_.end > authority_.begin
                 ? std::string_view(data + authority_.begin, authority_.end - authority_.begin)
                 : f.host;
  return Refusal::None;
}

void RequestParser::fillRequestLine(char* data, Request& req) const {
  auto view = [&](Span s) { return std::string_view(data + s.begin, s.end - s.begin); };
  req.method = view(method_);
  req.target = view(target_);
  req.rawPath = view(path_);
  req.rawQuery = view(query_);
  req.protoMajor = major_;
  req.protoMinor = minor_;
  req.path.clear();
  unescapePath(req.rawPath, req.path);
}

// Canonical names, trimmed values, folded lines joined with one space.
// Joining happens in place; the result is never longer than the lines it
// came from.
void RequestParser::joinFields(char* data, Header& h) const {
  auto view = [&](Span s) { return std::string_view(data + s.begin, s.end - s.begin); };
  h.reserve(lines_.size() + 1);
  for (size_t i = 0; i < lines_.size();) {
    const Line& line = lines_[i];
    char* name = data + line.text.begin;
    size_t nameLen = line.colon - line.text.begin;
    canonicalizeHeaderName(name, nameLen);
    std::string_view value = trimOws(view({line.colon + 1, line.text.end}));
    size_t j = i + 1;
    if (j < lines_.size() && lines_[j].continuation) {
      char* dst = const_cast<char*>(value.data());
      size_t len = value.size();
      for (; j < lines_.size() && lines_[j].continuation; ++j) {
        std::string_view more = trimOws(view(lines_[j].text));
        // The space goes where the line ending stood, so "a", CR LF and an indented "b" become "a
        // b". Source and target can overlap, hence memmove.
        dst[len++] = ' ';
        std::memmove(dst + len, more.data(), more.size());
        len += more.size();
      }
      // An empty first or last line leaves a space at that end, so the joined value is trimmed
      // again.
      value = trimOws(std::string_view(dst, len));
    }
    h.addView(std::string_view(name, nameLen), value);
    i = j;
  }
}

// Comparing lengths first spares most names a string comparison. The first value of a field is
// kept, while the counters let settleFraming judge repeats. The name test stands before each
// increment, so other names of equal length are not counted.
RequestParser::FramingFields RequestParser::findFramingFields(const Header& h) {
  FramingFields f;
  for (const auto& field : h.fields()) {
    switch (field.name.size()) {
      case 4:
        if (field.name == "Host" && f.hosts++ == 0) f.host = field.value;
        break;
      case 6:
        if (field.name == "Pragma" && !f.pragmaSeen) {
          f.pragmaSeen = true;
          f.pragma = field.value;
        }
        break;
      case 13:
        f.cacheControl |= field.name == "Cache-Control";
        break;
      case 14:
        if (field.name == "Content-Length") {
          if (f.lengths++ == 0)
            f.length = field.value;
          else
            f.differentLengths |= field.value != f.length;
        }
        break;
      case 17:
        if (field.name == "Transfer-Encoding" && f.codings++ == 0) f.coding = field.value;
        break;
    }
  }
  return f;
}

// One Host at most; the body's framing from Transfer-Encoding (which
// HTTP/1.0 peers may not use) or Content-Length.
Refusal RequestParser::settleFraming(const FramingFields& f, Request& req) {
  if (f.hosts > 1) return Refusal::BadRequest;
  // For HTTP/1.0 the Transfer-Encoding field has no say, and Content-Length alone sets the
  // framing.
  const bool chunked = f.codings > 0 && req.atLeast11();
  if (chunked && (f.codings != 1 || !equalFoldAscii(f.coding, "chunked"))) return Refusal::UnsupportedTE;
  if (f.differentLengths) return Refusal::BadRequest;
  req.contentLength = 0;
  if (chunked) {
    req.contentLength = -1;
  } else if (f.lengths > 0) {
    // The empty test is needed because all_of is true for an empty range. Signs are refused,
    // leading zeros are not.
    if (f.length.empty() || !std::all_of(f.length.begin(), f.length.end(), isDigit))
      return Refusal::BadRequest;
    int64_t n = 0;
    for (char c : f.length) {
      // Tests before multiplying, so n cannot overflow: after 922337203685477580 a final 7 gives
      // exactly INT64_MAX, while an 8 is refused.
      if (n > (INT64_MAX - (c - '0')) / 10) return Refusal::BadRequest;  // no length is that long
      n = n * 10 + (c - '0');
    }
    req.contentLength = n;
  }
  return Refusal::None;
}

Refusal RequestParser::checkVersionAndHost(const FramingFields& f, const Request& req) const {
  if (major_ != 1 && !preface_) return Refusal::VersionNotSupported;
  // HTTP/1.0 may leave Host out, and CONNECT may too. An empty Host value still counts as present.
  if (req.atLeast11() && f.hosts == 0 && req.method != "CONNECT" && !preface_) return Refusal::MissingHost;
  if (f.hosts == 1 && !isValidHostHeader(f.host)) return Refusal::MalformedHost;
  return Refusal::None;
}

// Host, Transfer-Encoding, a second Content-Length, and for a chunked body
// Content-Length and Trailer never reach the handler; every field, Host
// included, must be well-formed.
Refusal RequestParser::keepHandlerFields(Header& h, bool chunked) {
  bool lengthKept = false;
  // Has a side effect, as the first Content-Length sets lengthKept, so it must run once per field
  // and in order.
  auto dropped = [&](const Header::Field& f) {
    switch (f.name.size()) {
      case 7:
        return chunked && f.name == "Trailer";
      case 14:
        if (f.name != "Content-Length") return false;
        if (chunked || lengthKept) return true;
        lengthKept = true;
        return false;
      case 17:
        return f.name == "Transfer-Encoding";
    }
    return false;
  };
  auto& fields = h.fields();
  // Fields are packed in place in arrival order; kept never passes i, so no unread field is
  // overwritten. An early return leaves the list half packed, which is why finish stops there.
  size_t kept = 0;
  for (size_t i = 0; i < fields.size(); ++i) {
    const Header::Field f = fields[i];
    const bool isHost = f.name == "Host";
    if (!isHost && dropped(f)) continue;
    if (!isToken(f.name)) return Refusal::InvalidHeaderName;
    if (!isValidFieldValue(f.value)) return Refusal::InvalidHeaderValue;
    if (!isHost) fields[kept++] = f;
  }
  fields.resize(kept);
  return Refusal::None;
}

void RequestParser::addCacheControlFromPragma(const FramingFields& f, Header& h) {
  if (f.pragma == "no-cache" && !f.cacheControl) h.addView("Cache-Control", "no-cache");
}

}  // namespace http
