#pragma once
// Request-target pieces: percent-decoding, authorities, the query parser, path cleaning,
// segment-wise route matching and the escapes used by redirects.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// Decodes every "%XX" (hex digits of either case) into its byte; "+" stays
// "+". Appends to `out`. Returns false on a "%" not followed by two hex
// digits (the contents of `out` are then unspecified).
bool unescapePath(std::string_view in, std::string& out);

// Whether every "%" in `s` is followed by two hex digits: what unescapePath()
// accepts, checked without decoding.
bool hasValidEscapes(std::string_view s);

struct QueryParam {
  std::string_view name;
  std::string_view value;
};

// authority = [userinfo "@"] host [":" port], as a request target may carry
// it: the host's escapes may stand only for bytes above 127, or be "%25".
bool isValidAuthority(std::string_view authority);

// Parses a raw query ("a=1&b=2", no leading "?") into decoded name/value
// pairs in order of appearance. Decoded bytes are stored in `storage`, which
// is cleared and reserved to in.size() first, so the views stay valid as long
// as `storage` is neither modified nor destroyed. Rules:
//  1. more than 10,000 segments ("&" count + 1) -> nothing parsed;
//  2. "&" is the only separator; 3. empty segments skipped;
//  4. a segment holding ";" skipped; 5. cut at the first "=" (no "=" -> empty
//  value); 6. "+" -> space and %XX decoded in name and value, a bad escape
//  in either skips the whole segment; 7. pairs kept in order.
void parseQuery(std::string_view raw, std::vector<QueryParam>& out, std::string& storage);

// Cleans an escaped path: empty -> "/", leading "/" added, runs of "/"
// collapsed, "." segments removed, ".." removes itself and the segment before
// it (alone at the root), trailing "/" kept only if the input ended in "/".
// Escapes such as %2e are ordinary text.
std::string cleanPath(std::string_view path);

// True when cleanPath() would return `path` unchanged: it starts with "/",
// has no empty segment except the one after a trailing "/", and no "." or
// ".." segment.
bool isCleanPath(std::string_view path);

// True when the escaped `path`, split at "/" with each segment
// percent-decoded (a segment with an invalid escape compared as it stands),
// equals the segments of `pattern` (a plain path like "/api/echo").
bool pathMatchesExactly(std::string_view path, std::string_view pattern);

// HTML-escapes & < > " ' as &amp; &lt; &gt; &#34; &#39;.
std::string htmlEscape(std::string_view s);

// Writes every byte above 127 as "%" and two lower-case hex digits.
std::string hexEscapeNonAscii(std::string_view s);

}  // namespace http
