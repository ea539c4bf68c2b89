#pragma once
// Path rules for routing: cleaning a path and matching it against a route's
// pattern segment by segment.
#include <string>
#include <string_view>

namespace http {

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

}  // namespace http
