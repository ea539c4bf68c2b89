#pragma once
// Escapes for a redirect: its Location value and the link in its HTML body.
#include <string>
#include <string_view>

namespace http {

// HTML-escapes & < > " ' as &amp; &lt; &gt; &#34; &#39;.
std::string htmlEscape(std::string_view s);

// Writes every byte above 127 as "%" and two lower-case hex digits.
std::string hexEscapeNonAscii(std::string_view s);

}  // namespace http
