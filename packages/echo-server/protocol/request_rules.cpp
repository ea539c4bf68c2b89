// The rules a sound request head must meet, and what they make of it.
#include "protocol/request_rules.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "protocol/token.hpp"

namespace http {
namespace {

// The parser looks names up once it has canonicalised them, so an entry in
// any other form would never be found.
constexpr bool allCanonical() {
  for (const KnownField& f : kKnownFields) {
    bool up = true;
    for (char c : f.name) {
      if (!isTokenChar(static_cast<unsigned char>(c)) || (up && c >= 'a' && c <= 'z') ||
          (!up && c >= 'A' && c <= 'Z'))
        return false;
      up = c == '-';
    }
  }
  return true;
}
static_assert(allCanonical(), "every known field's name in canonical form");

// One Host at most; the body's framing from Transfer-Encoding (which
// HTTP/1.0 peers may not use) or Content-Length.
Refusal settleFraming(const NotedFields& f, RequestHead& req) {
  if (f.hosts > 1) return Refusal::BadRequest;
  const bool chunked = f.codings > 0 && req.atLeast11();
  if (chunked && (f.codings != 1 || !equalFoldAscii(f.coding, "chunked"))) return Refusal::UnsupportedTE;
  if (f.differentLengths) return Refusal::BadRequest;
  req.contentLength = 0;
  if (chunked) {
    req.contentLength = -1;
  } else if (f.lengths > 0) {
    if (f.length.empty() || !std::all_of(f.length.begin(), f.length.end(), isDigit))
      return Refusal::BadRequest;
    int64_t n = 0;
    for (char c : f.length) {
      if (n > (INT64_MAX - (c - '0')) / 10) return Refusal::BadRequest;  // no length is that long
      n = n * 10 + (c - '0');
    }
    req.contentLength = n;
  }
  return Refusal::None;
}

// The first bad field in arrival order: a name that is not a token
// (Refusal::InvalidHeaderName) or a value with a control byte other than
// HTAB, or DEL (Refusal::InvalidHeaderValue). The fields of kFramingSyntax
// are the framing rules' to judge, and beside a chunked body those of
// kUnreadBesideChunked go unread.
[[gnu::noinline]] Refusal judgeFields(const Header& h, bool chunked) {
  const uint8_t unjudged = chunked ? kFramingSyntax | kUnreadBesideChunked : kFramingSyntax;
  for (const Header::Field& f : h.fields()) {
    const KnownField* known = findKnownField(f.name);
    if (known && (known->use & unjudged)) continue;
    if (!isToken(f.name)) return Refusal::InvalidHeaderName;
    if (!isValidFieldValue(f.value)) return Refusal::InvalidHeaderValue;
  }
  return Refusal::None;
}

Refusal checkVersionAndHost(const NotedFields& f, bool preface, const RequestHead& req) {
  if (req.protoMajor != 1 && !preface) return Refusal::VersionNotSupported;
  if (req.atLeast11() && f.hosts == 0 && req.method != "CONNECT" && !preface) return Refusal::MissingHost;
  if (f.hosts == 1 && !isValidHostHeader(f.host)) return Refusal::MalformedHost;
  return Refusal::None;
}

// The known fields the handler does not see: those the rules consume, those
// unread beside a chunked body, and the repeats of those kept once.
static_assert(std::size(kKnownFields) <= 8, "one bit of `seen` per known field");
void keepHandlerFields(Header& h, bool chunked) {
  uint8_t seen = 0;  // the kFirstOnly fields met so far, by their bit in kKnownFields
  auto dropped = [&](const Header::Field& f) {
    const KnownField* known = findKnownField(f.name);
    if (!known) return false;
    if ((known->use & kConsumed) || (chunked && (known->use & kUnreadBesideChunked))) return true;
    if (!(known->use & kFirstOnly)) return false;
    const uint8_t bit = static_cast<uint8_t>(1u << (known - kKnownFields));
    if (seen & bit) return true;
    seen |= bit;
    return false;
  };
  auto& fields = h.fields();
  size_t kept = 0;
  for (size_t i = 0; i < fields.size(); ++i) {
    const Header::Field f = fields[i];
    if (!dropped(f)) fields[kept++] = f;
  }
  fields.resize(kept);
}

void addCacheControlFromPragma(const NotedFields& f, Header& h) {
  if (f.pragma == "no-cache" && !f.cacheControl) h.addView("Cache-Control", "no-cache");
}

}  // namespace

Refusal applyRequestRules(const ParsedHead& head, RequestHead& req) {
  const NotedFields& f = head.noted;
  if (Refusal r = settleFraming(f, req); r != Refusal::None) return r;
  if (Refusal r = checkVersionAndHost(f, head.syntax.preface, req); r != Refusal::None) return r;
  const bool chunked = req.contentLength < 0;
  // Without odd bytes every name is a token and every value clean.
  if (head.syntax.oddBytes) {
    if (Refusal r = judgeFields(req.header, chunked); r != Refusal::None) return r;
  }
  // Without a Transfer-Encoding or a second Content-Length every field stays.
  if (f.codings > 0 || f.lengths > 1) keepHandlerFields(req.header, chunked);
  addCacheControlFromPragma(f, req.header);
  if (req.host.empty()) req.host = f.host;
  return Refusal::None;
}

}  // namespace http
