#pragma once
// The query parser: a raw query string into decoded name/value pairs.
#include <string>
#include <string_view>
#include <vector>

namespace http {

struct QueryParam {
  std::string_view name;
  std::string_view value;
};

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

}  // namespace http
