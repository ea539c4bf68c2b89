#include "http/request_parser.hpp"

#include <algorithm>
#include <cstring>

#include "http/token.hpp"
#include "http/url.hpp"

namespace http {
namespace {

#define REFUSAL(status, body) \
  "HTTP/1.1 " status "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" body

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Characters that may stand unescaped in a host name or IP literal.
bool isHostChar(unsigned char c) {
  if (c >= 0x80 || isAlpha(c) || isDigit(c)) return true;
  return std::string_view("-._~!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isUserinfoChar(unsigned char c) {
  if (isAlpha(c) || isDigit(c)) return true;
  return std::string_view("-._:~!$&'()*+,;=%@").find(static_cast<char>(c)) != std::string_view::npos;
}

// Host escapes may only stand for non-ASCII bytes, or be "%25".
bool validHost(std::string_view h) {
  for (size_t i = 0; i < h.size(); ++i) {
    unsigned char c = h[i];
    if (c == '%') {
      if (i + 2 >= h.size() || !isHexDigit(h[i + 1]) || !isHexDigit(h[i + 2])) return false;
      bool nonAscii = (h[i + 1] >= '8' && h[i + 1] <= '9') || isAlpha(h[i + 1]);
      if (!nonAscii && h.substr(i, 3) != "%25") return false;
      i += 2;
    } else if (!isHostChar(c)) {
      return false;
    }
  }
  return true;
}

bool validPort(std::string_view p) { return std::all_of(p.begin(), p.end(), isDigit); }

// authority = [userinfo "@"] host [":" port]
bool validAuthority(std::string_view a) {
  size_t at = a.rfind('@');
  if (at != std::string_view::npos) {
    if (!std::all_of(a.begin(), a.begin() + at, [](char c) { return isUserinfoChar(c); })) return false;
    a.remove_prefix(at + 1);
  }
  if (!a.empty() && a[0] == '[') {
    size_t close = a.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = a.substr(close + 1);
    if (!rest.empty() && (rest[0] != ':' || !validPort(rest.substr(1)))) return false;
    return validHost(a.substr(0, close + 1));
  }
  size_t colon = a.rfind(':');
  if (colon != std::string_view::npos) {
    if (!validPort(a.substr(colon + 1))) return false;
    a = a.substr(0, colon);
  }
  return validHost(a);
}

}  // namespace

std::string_view refusalReply(Refusal r) {
  switch (r) {
    case Refusal::None:
      return {};
    case Refusal::BadRequest:
      return REFUSAL("400 Bad Request", "400 Bad Request");
    case Refusal::HeadTooLarge:
      return REFUSAL("431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
    case Refusal::UnsupportedTE:
      return REFUSAL("501 Not Implemented", "Unsupported transfer encoding");
    case Refusal::VersionNotSupported:
      return REFUSAL("505 HTTP Version Not Supported: unsupported protocol version",
                     "505 HTTP Version Not Supported: unsupported protocol version");
    case Refusal::MissingHost:
      return REFUSAL("400 Bad Request: missing required Host header",
                     "400 Bad Request: missing required Host header");
    case Refusal::MalformedHost:
      return REFUSAL("400 Bad Request: malformed Host header", "400 Bad Request: malformed Host header");
    case Refusal::InvalidHeaderName:
      return REFUSAL("400 Bad Request: invalid header name", "400 Bad Request: invalid header name");
    case Refusal::InvalidHeaderValue:
      return REFUSAL("400 Bad Request: invalid header value", "400 Bad Request: invalid header value");
  }
  return {};
}

void RequestParser::reset() {
  std::vector<Line> lines = std::move(lines_);
  lines.clear();
  *this = RequestParser();
  lines_ = std::move(lines);
}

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
    if (first == ' ' || first == '\t') {
      if (lines_.empty()) return fail(Refusal::BadRequest);  // a fold needs a field to continue
      lines_.push_back({text, 0, true});
      continue;
    }
    const void* colon = std::memchr(data + text.begin, ':', text.end - text.begin);
    if (!colon) return fail(Refusal::BadRequest);
    lines_.push_back({text, static_cast<uint32_t>(static_cast<const char*>(colon) - data), false});
  }
  return Status::NeedMore;
}

bool RequestParser::parseRequestLine(const char* data, Span line) {
  std::string_view l(data + line.begin, line.end - line.begin);
  size_t sp1 = l.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : l.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return fail(Refusal::BadRequest), false;
  std::string_view method = l.substr(0, sp1);
  std::string_view target = l.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = l.substr(sp2 + 1);
  if (!isToken(method)) return fail(Refusal::BadRequest), false;

  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !isDigit(version[5]) || version[6] != '.' ||
      !isDigit(version[7]))
    return fail(Refusal::BadRequest), false;
  major_ = version[5] - '0';
  minor_ = version[7] - '0';
  preface_ = method == "PRI" && target == "*" && version == "HTTP/2.0";

  auto span = [&](std::string_view part) {
    uint32_t b = static_cast<uint32_t>(part.data() - data);
    return Span{b, static_cast<uint32_t>(b + part.size())};
  };
  method_ = span(method);
  target_ = span(target);

  // The request-target: "*", origin form, absolute form, or for CONNECT an
  // authority.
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
    query_ = span(rest.substr(rest.size()));
  }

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
    if (!validAuthority(authority)) return fail(Refusal::BadRequest), false;
    authority_ = span(authority);
    rest = rest.substr(authority.size());
  }
  path_ = span(rest);
  std::string scratch;
  if (!unescapePath(rest, scratch)) return fail(Refusal::BadRequest), false;
  return true;
}

Refusal RequestParser::finish(char* data, Request& req) {
  auto view = [&](Span s) { return std::string_view(data + s.begin, s.end - s.begin); };
  req.method = view(method_);
  req.target = view(target_);
  req.rawPath = view(path_);
  req.rawQuery = view(query_);
  req.protoMajor = major_;
  req.protoMinor = minor_;
  req.path.clear();
  unescapePath(req.rawPath, req.path);

  // Fields: canonical names, trimmed values, folded lines joined with one
  // space. Joining happens in place; the result is never longer than the
  // lines it came from.
  Header& h = req.header;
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
        dst[len++] = ' ';
        std::memmove(dst + len, more.data(), more.size());
        len += more.size();
      }
      value = trimOws(std::string_view(dst, len));
    }
    h.addView(std::string_view(name, nameLen), value);
    i = j;
  }

  // One pass finds the fields that frame the request; the checks below then
  // run in their fixed order.
  auto& fields = h.fields();
  size_t hosts = 0, codings = 0, lengths = 0;
  bool differentLengths = false, pragmaSeen = false, cacheControl = false;
  std::string_view host, coding, length, pragma;
  for (const auto& f : fields) {
    switch (f.name.size()) {
      case 4:
        if (f.name == "Host" && hosts++ == 0) host = f.value;
        break;
      case 6:
        if (f.name == "Pragma" && !pragmaSeen) {
          pragmaSeen = true;
          pragma = f.value;
        }
        break;
      case 13:
        cacheControl |= f.name == "Cache-Control";
        break;
      case 14:
        if (f.name == "Content-Length") {
          if (lengths++ == 0)
            length = f.value;
          else
            differentLengths |= f.value != length;
        }
        break;
      case 17:
        if (f.name == "Transfer-Encoding" && codings++ == 0) coding = f.value;
        break;
    }
  }
  if (hosts > 1) return Refusal::BadRequest;
  // Transfer-Encoding is consumed here; HTTP/1.0 peers may not use it.
  if (codings > 0 && req.atLeast11()) {
    if (codings != 1 || !equalFoldAscii(coding, "chunked")) return Refusal::UnsupportedTE;
    chunked_ = true;
  }
  if (differentLengths) return Refusal::BadRequest;
  req.contentLength = 0;
  if (chunked_) {
    req.contentLength = -1;
  } else if (lengths > 0) {
    if (length.empty() || !std::all_of(length.begin(), length.end(), isDigit)) return Refusal::BadRequest;
    int64_t n = 0;
    for (char c : length) {
      if (n > (INT64_MAX - (c - '0')) / 10) return Refusal::BadRequest;  // no length is that long
      n = n * 10 + (c - '0');
    }
    req.contentLength = n;
  }

  if (major_ != 1 && !preface_) return Refusal::VersionNotSupported;
  if (req.atLeast11() && hosts == 0 && req.method != "CONNECT" && !preface_) return Refusal::MissingHost;
  if (hosts == 1 && !isValidHostValue(host)) return Refusal::MalformedHost;

  // Host, Transfer-Encoding, a second Content-Length, and for a chunked body
  // Content-Length and Trailer never reach the handler; the rest must be
  // well-formed.
  bool lengthKept = false;
  auto dropped = [&](const Header::Field& f) {
    switch (f.name.size()) {
      case 4:
        return f.name == "Host";
      case 7:
        return chunked_ && f.name == "Trailer";
      case 14:
        if (f.name != "Content-Length") return false;
        if (chunked_ || lengthKept) return true;
        lengthKept = true;
        return false;
      case 17:
        return f.name == "Transfer-Encoding";
    }
    return false;
  };
  size_t kept = 0;
  for (size_t i = 0; i < fields.size(); ++i) {
    const Header::Field f = fields[i];
    bool isHost = f.name == "Host";
    if (dropped(f) && !isHost) continue;
    if (!isToken(f.name)) return Refusal::InvalidHeaderName;
    if (!isValidFieldValue(f.value)) return Refusal::InvalidHeaderValue;
    if (!isHost) fields[kept++] = f;
  }
  fields.resize(kept);
  if (pragma == "no-cache" && !cacheControl) h.addView("Cache-Control", "no-cache");
  req.host = authority_.end > authority_.begin ? view(authority_) : host;
  return Refusal::None;
}

}  // namespace http
