// Request-head syntax: lines as they arrive, then the complete head turned
// into the request line's pieces, its fields and the verdict on them.
#include "protocol/request_parser.hpp"

#include <algorithm>
#include <cstring>

#include "protocol/head_scan.hpp"
#include "protocol/target.hpp"
#include "protocol/token.hpp"

namespace http {
namespace {

// A line runs to the next LF at or after `from`; its text ends before that
// LF and before a CR just ahead of it (not before `lineStart`). False while
// no LF has arrived.
struct LineEnd {
  size_t text;  // where the line's text ends
  size_t next;  // where the next line starts
};
bool findLineEnd(const char* data, size_t from, size_t size, size_t lineStart, LineEnd& out) {
  const void* nl = std::memchr(data + from, '\n', size - from);
  if (!nl) return false;
  const size_t end = static_cast<const char*>(nl) - data;
  out = {end > lineStart && data[end - 1] == '\r' ? end - 1 : end, end + 1};
  return true;
}

using Vector = base::simd::Native;

}  // namespace

RequestParser::Status RequestParser::parse(const char* data, size_t size) {
  if (error_ != Refusal::None) return Status::Error;
  if (!haveRequestLine_) {
    LineEnd line;
    if (!findLineEnd(data, scan_, size, 0, line)) {
      scan_ = size;
      return Status::NeedMore;
    }
    if (!parseRequestLine(data, line.text)) return Status::Error;
    haveRequestLine_ = true;
    scan_ = lineStart_ = line.next;
  }
  return parseFieldLines(data, size);
}

// One pass over each header line finds its colon and its end and notes any
// byte that its name or value may not hold; the scan resumes where it
// stopped when more bytes arrive. The state lives in locals while it runs.
RequestParser::Status RequestParser::parseFieldLines(const char* data, size_t size) {
  size_t i = scan_, lineStart = lineStart_, colon = colon_;
  Step step = step_;
  bool odd = oddBytes_;
  for (;;) {
    switch (step) {
      case Step::LineStart: {
        if (i >= size) break;
        const char c = data[i];
        if (c == '\r') {
          if (i + 1 >= size) break;
          if (data[i + 1] == '\n') {
            headEnd_ = scan_ = i + 2;
            oddBytes_ = odd;
            return Status::Done;
          }
        } else if (c == '\n') {
          headEnd_ = scan_ = i + 1;
          oddBytes_ = odd;
          return Status::Done;
        }
        lineStart = i;
        colon = 0;
        step = c == ' ' || c == '\t' ? Step::Value : Step::Name;
        continue;
      }
      case Step::Name:
        i = scan::skip<Vector, scan::NameStops>(data, i, size);
        while (i < size && isTokenChar(data[i])) ++i;
        if (i >= size) break;
        if (data[i] != ':') {
          odd = true;
          step = Step::OddName;
          continue;
        }
        odd |= i == lineStart;  // an empty name
        colon = i++;
        step = Step::Value;
        continue;
      case Step::Value: {
        i = scan::skip<Vector, scan::ValueStops>(data, i, size);
        while (i < size && isFieldValueChar(data[i])) ++i;
        if (i >= size) break;
        size_t next;
        if (data[i] == '\n') {
          next = i + 1;
        } else if (data[i] == '\r' && i + 1 < size && data[i + 1] == '\n') {
          next = i + 2;
        } else if (data[i] == '\r' && i + 1 >= size) {
          break;
        } else {
          odd = true;
          ++i;
          continue;
        }
        if (!addLine(
                {static_cast<uint32_t>(lineStart), static_cast<uint32_t>(i), static_cast<uint32_t>(colon)}))
          return Status::Error;
        i = next;
        step = Step::LineStart;
        continue;
      }
      case Step::OddName: {
        // A name with a byte no token holds: the line must still have a
        // colon somewhere.
        LineEnd line;
        if (!findLineEnd(data, i, size, lineStart, line)) {
          i = size;
          break;
        }
        const void* found = std::memchr(data + lineStart, ':', line.text - lineStart);
        if (!found) return fail(Refusal::BadRequest);
        colon = static_cast<const char*>(found) - data;
        if (!addLine({static_cast<uint32_t>(lineStart), static_cast<uint32_t>(line.text),
                      static_cast<uint32_t>(colon)}))
          return Status::Error;
        i = line.next;
        step = Step::LineStart;
        continue;
      }
    }
    scan_ = i;
    lineStart_ = lineStart;
    colon_ = colon;
    step_ = step;
    oddBytes_ = odd;
    return Status::NeedMore;
  }
}

bool RequestParser::addLine(Line line) {
  if (line.colon == 0 && lineCount_ == 0)
    return fail(Refusal::BadRequest), false;  // a fold needs a field to continue
  if (lineCount_ < kInlineLines)
    lines_[lineCount_] = line;
  else
    keepExtraLine(line);
  ++lineCount_;
  return true;
}

// method SP request-target SP HTTP-version, in one pass. Origin-form
// targets are split here; the other forms go to parseTarget().
bool RequestParser::parseRequestLine(const char* data, size_t end) {
  size_t i = 0;
  while (i < end && isTokenChar(data[i])) ++i;
  if (i == 0 || i == end || data[i] != ' ') return fail(Refusal::BadRequest), false;
  method_ = {0, static_cast<uint32_t>(i)};

  const size_t t = ++i;
  bool escaped = false;
  size_t q = 0;
  for (;;) {
    i = scan::skip<Vector, scan::PathStops>(data, i, end);
    while (i < end && isPlainPathChar(data[i])) ++i;
    if (i == end || data[i] != '%') break;
    escaped = true;
    ++i;
  }
  const size_t pathEnd = i;
  if (i < end && data[i] == '?') {
    q = i;
    i = scan::skip<Vector, scan::TargetStops>(data, i, end);
    while (i < end && isTargetChar(data[i])) ++i;
  }
  if (i == t || i == end || data[i] != ' ') return fail(Refusal::BadRequest), false;
  target_ = {static_cast<uint32_t>(t), static_cast<uint32_t>(i)};

  const std::string_view version(data + i + 1, end - i - 1);
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !isDigit(version[5]) || version[6] != '.' ||
      !isDigit(version[7]))
    return fail(Refusal::BadRequest), false;
  major_ = version[5] - '0';
  minor_ = version[7] - '0';
  const std::string_view method(data, method_.end);
  const std::string_view target(data + t, i - t);
  preface_ = target == "*" && method == "PRI" && version == "HTTP/2.0";

  if (data[t] != '/') return parseTarget(data, method, target);
  path_ = {static_cast<uint32_t>(t), static_cast<uint32_t>(pathEnd)};
  query_ = q ? Span{static_cast<uint32_t>(q + 1), target_.end} : Span{target_.end, target_.end};
  if (escaped && !hasValidEscapes(std::string_view(data + t, pathEnd - t)))
    return fail(Refusal::BadRequest), false;
  plainPath_ = !escaped;
  return true;
}

// The request-targets other than origin form: "*", absolute form, or for
// CONNECT an authority. parseRequestLine() has checked their bytes.
bool RequestParser::parseTarget(const char* data, std::string_view method, std::string_view target) {
  auto span = [&](std::string_view part) {
    uint32_t b = static_cast<uint32_t>(part.data() - data);
    return Span{b, static_cast<uint32_t>(b + part.size())};
  };
  if (target == "*") {
    path_ = target_;
    query_ = span(target.substr(1));
    plainPath_ = true;
    return true;
  }
  std::string_view rest = target;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query_ = span(rest.substr(q + 1));
    rest = rest.substr(0, q);
  } else {
    query_ = span(rest.substr(rest.size()));
  }

  bool authorityOnly = method == "CONNECT";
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
  if (!hasValidEscapes(rest)) return fail(Refusal::BadRequest), false;
  return true;
}

ParsedHead RequestParser::finish(char* data, RequestHead& req) const {
  fillRequestLine(data, req);
  return {.noted = addFields(data, req.header), .syntax = {.preface = preface_, .oddBytes = oddBytes_}};
}

void RequestParser::fillRequestLine(char* data, RequestHead& req) const {
  auto view = [&](Span s) { return std::string_view(data + s.begin, s.end - s.begin); };
  req.method = view(method_);
  req.target = view(target_);
  req.rawPath = view(path_);
  req.rawQuery = view(query_);
  req.protoMajor = major_;
  req.protoMinor = minor_;
  req.host = view(authority_);
  if (plainPath_) {
    req.path.assign(req.rawPath);
  } else {
    req.path.clear();
    unescapePath(req.rawPath, req.path);
  }
}

// Canonical names, trimmed values, folded lines joined with one space; the
// known fields are noted on the way, and those not for the handler kept out.
// Joining happens in place; the result is never longer than the lines it
// came from.
NotedFields RequestParser::addFields(char* data, Header& h) const {
  auto view = [&](uint32_t begin, uint32_t end) { return std::string_view(data + begin, end - begin); };
  NotedFields f;
  h.reserve(lineCount_ + 1);
  for (size_t i = 0; i < lineCount_;) {
    const Line& line = lineAt(i);
    char* name = data + line.begin;
    const size_t nameLen = line.colon - line.begin;
    canonicalizeHeaderName(name, nameLen, headEnd_ - line.begin);
    std::string_view value = trimOws(view(line.colon + 1, line.end));
    size_t j = i + 1;
    if (j < lineCount_ && lineAt(j).colon == 0) {
      char* dst = const_cast<char*>(value.data());
      size_t len = value.size();
      for (; j < lineCount_ && lineAt(j).colon == 0; ++j) {
        std::string_view more = trimOws(view(lineAt(j).begin, lineAt(j).end));
        dst[len++] = ' ';
        std::memmove(dst + len, more.data(), more.size());
        len += more.size();
      }
      value = trimOws(std::string_view(dst, len));
    }
    i = j;

    const std::string_view canonical(name, nameLen);
    if (const KnownField* known = findKnownField(canonical); known && !f.note(*known, value)) continue;
    h.addView(canonical, value);
  }
  return f;
}

}  // namespace http
