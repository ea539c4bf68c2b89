// Fuzzes json::writeEscaped. The escaped text must be valid UTF-8 with
// no raw control byte, no raw < > &, U+2028/U+2029 only as escapes, and,
// read back by a strict JSON string decoder, must give exactly the input with
// each byte that does not start a well-formed UTF-8 sequence replaced by
// U+FFFD. Every implementation gives the same text, escapedLength gives
// its size, and the input escaped in two pieces cut before a byte that is not
// a continuation byte gives it too. The input also makes an echo record,
// whose document, written whole and in parts into heap blocks of exactly
// the room asked for (so AddressSanitizer sees a write past it), must be
// the line assembled here from the escaper's output.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "echo/document.hpp"
#include "fuzz_check.hpp"
#include "json/escape.hpp"

namespace {

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes one UTF-8 sequence (at most four bytes) at s[i] from first
// principles: lead byte gives the length, continuation bytes are 10xxxxxx,
// and the value must need that length, not be a surrogate and not exceed
// U+10FFFF. Returns the length, or 0 when s[i] does not start one.
size_t decodeUtf8(std::string_view s, size_t i, uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len;
  uint32_t v;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    v = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    v = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    v = b0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() - i < len) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b & 0x3F);
  }
  static constexpr uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < kMin[len]) return 0;               // overlong
  if (v >= 0xD800 && v <= 0xDFFF) return 0;  // surrogate
  if (v > 0x10FFFF) return 0;
  cp = v;
  return len;
}

// The input as the writer promises to represent it: valid sequences kept,
// every other byte replaced by U+FFFD, decoding resuming at the next byte.
std::string replaceInvalid(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    const size_t n = decodeUtf8(s, i, cp);
    if (n == 0) {
      appendUtf8(out, 0xFFFD);
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool isValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    const size_t n = decodeUtf8(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool readHex4(std::string_view s, size_t i, uint32_t& v) {
  if (s.size() - i < 4) return false;
  v = 0;
  for (size_t k = 0; k < 4; ++k) {
    const int d = hexDigit(s[i + k]);
    if (d < 0) return false;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  return true;
}

// Strict decoder of one complete JSON string literal (quotes included).
// Returns false on anything RFC 8259 does not allow, including lone
// surrogate escapes and text after the closing quote.
bool decodeJsonString(std::string_view lit, std::string& out) {
  if (lit.size() < 2 || lit.front() != '"') return false;
  size_t i = 1;
  for (;;) {
    if (i >= lit.size()) return false;  // no closing quote
    const auto c = static_cast<unsigned char>(lit[i]);
    if (c == '"') return i + 1 == lit.size();
    if (c < 0x20) return false;
    if (c != '\\') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (++i >= lit.size()) return false;
    const char e = lit[i++];
    switch (e) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        uint32_t v;
        if (!readHex4(lit, i, v)) return false;
        i += 4;
        if (v >= 0xDC00 && v <= 0xDFFF) return false;  // low half alone
        if (v >= 0xD800 && v <= 0xDBFF) {
          uint32_t lo;
          if (lit.size() - i < 6 || lit[i] != '\\' || lit[i + 1] != 'u' || !readHex4(lit, i + 2, lo) ||
              lo < 0xDC00 || lo > 0xDFFF)
            return false;
          i += 6;
          v = 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00);
        }
        appendUtf8(out, v);
        break;
      }
      default:
        return false;
    }
  }
}

// The escaped form of `s` through `write`, in a heap block of exactly the
// room it is promised.
std::string written(char* (*write)(char*, std::string_view), std::string_view s) {
  const std::unique_ptr<char[]> block(new char[json::escapedRoom(s.size())]);
  return std::string(block.get(), static_cast<size_t>(write(block.get(), s) - block.get()));
}

void checkEscaped(std::string_view input) {
  const std::string out = written(json::writeEscaped, input);
  const std::string_view esc = out;

  FUZZ_CHECK(isValidUtf8(esc), "escaped text is not valid UTF-8");
  for (size_t i = 0; i < esc.size(); ++i) {
    const auto c = static_cast<unsigned char>(esc[i]);
    FUZZ_CHECK(c >= 0x20, "raw control byte in the escaped text");
    FUZZ_CHECK(c != '<' && c != '>' && c != '&', "raw < > or & in the escaped text");
    if (c == 0xE2 && i + 2 < esc.size())
      FUZZ_CHECK(!(esc[i + 1] == '\x80' && (esc[i + 2] == '\xA8' || esc[i + 2] == '\xA9')),
                 "raw U+2028 or U+2029 in the escaped text");
  }

  std::string literal;
  literal.push_back('"');
  literal.append(esc);
  literal.push_back('"');
  std::string decoded;
  FUZZ_CHECK(decodeJsonString(literal, decoded), "escaped text is not a valid JSON string body");
  FUZZ_CHECK(decoded == replaceInvalid(input),
             "decoded text differs from the input with invalid bytes replaced");

  FUZZ_CHECK(json::escapedLength(input) == esc.size(), "escapedLength differs from the escaped size");
  for (const json::detail::Escaper& e : json::detail::escapers()) {
    FUZZ_CHECK(written(e.write, input) == esc, "implementations of the escaper differ");
    FUZZ_CHECK(e.length(input) == esc.size(), "a length implementation differs from the escaped size");
  }
  size_t cut = input.size() / 2;
  while (cut < input.size() && (static_cast<unsigned char>(input[cut]) & 0xC0) == 0x80) ++cut;
  const std::string pieces =
      written(json::writeEscaped, input.substr(0, cut)) + written(json::writeEscaped, input.substr(cut));
  FUZZ_CHECK(pieces == esc, "escaping in two pieces differs from escaping the whole");
}

// Runs `write` on a cursor over exactly `room` bytes of their own.
template <class Write>
std::string writeInRoom(size_t room, Write write) {
  const std::unique_ptr<char[]> block(new char[room]);
  base::Cursor out(block.get(), room);
  write(out);
  return std::string(block.get(), static_cast<size_t>(out.position() - block.get()));
}

std::string quoted(std::string_view s) { return "\"" + written(json::writeEscaped, s) + "\""; }

// A map member per run of equal names, its values joined with ", ".
std::string jsonMap(const std::vector<echo::EchoResponse::Entry>& entries) {
  std::string out = "{";
  for (size_t i = 0; i < entries.size();) {
    if (i) out += ",";
    std::string joined(entries[i].value);
    size_t j = i + 1;
    for (; j < entries.size() && entries[j].name == entries[i].name; ++j)
      joined.append(", ").append(entries[j].value);
    out += quoted(entries[i].name) + ":" + quoted(joined);
    i = j;
  }
  return out + "}";
}

// The record is made of the input's pieces between zero bytes: method, URL,
// path, body, client address, then entries "name:value" for the headers and
// the query in turn; the timestamp is the input's first eight bytes.
void checkDocument(std::string_view input) {
  std::vector<std::string_view> pieces;
  for (size_t at = 0;;) {
    const size_t end = std::min(input.find('\0', at), input.size());
    pieces.push_back(input.substr(at, end - at));
    if (end == input.size()) break;
    at = end + 1;
  }
  pieces.resize(std::max<size_t>(pieces.size(), 5));
  std::vector<echo::EchoResponse::Entry> maps[2];
  for (size_t i = 5; i < pieces.size(); ++i) {
    const size_t colon = std::min(pieces[i].find(':'), pieces[i].size());
    maps[i % 2].push_back(
        {pieces[i].substr(0, colon), pieces[i].substr(std::min(colon + 1, pieces[i].size()))});
  }
  for (auto& m : maps) std::stable_sort(m.begin(), m.end(), [](auto& a, auto& b) { return a.name < b.name; });
  echo::EchoResponse r{.Timestamp = 0,
                       .Method = pieces[0],
                       .URL = pieces[1],
                       .Path = pieces[2],
                       .Headers = maps[0],
                       .Query = maps[1],
                       .Body = pieces[3],
                       .ClientIP = pieces[4]};
  std::memcpy(&r.Timestamp, input.data(), std::min(input.size(), sizeof r.Timestamp));

  const std::string leading = "{\"timestamp\":" + std::to_string(r.Timestamp) +
                              ",\"method\":" + quoted(r.Method) + ",\"url\":" + quoted(r.URL) +
                              ",\"path\":" + quoted(r.Path) + ",\"headers\":" + jsonMap(maps[0]) +
                              ",\"query\":" + jsonMap(maps[1]);
  const std::string trailing = ",\"clientIp\":" + quoted(r.ClientIP) + "}\n";
  const std::string body = r.Body.empty() ? "" : ",\"body\":" + quoted(r.Body);

  const std::string whole =
      writeInRoom(echo::echoDocumentRoom(r), [&](base::Cursor& out) { echo::writeEchoDocument(out, r); });
  FUZZ_CHECK(whole == leading + body + trailing, "the echo document differs from the one assembled");
  const std::string parts =
      writeInRoom(echo::echoLeadingRoom(r), [&](base::Cursor& out) { echo::writeEchoLeading(out, r); }) +
      writeInRoom(echo::echoBodyRoom(r.Body.size()),
                  [&](base::Cursor& out) { echo::writeEchoBody(out, r.Body); }) +
      writeInRoom(echo::echoTrailingRoom(r), [&](base::Cursor& out) { echo::writeEchoTrailing(out, r); });
  FUZZ_CHECK(parts == leading + ",\"body\":" + quoted(r.Body) + trailing,
             "the echo document in parts differs from the one assembled");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkEscaped(input);
  checkDocument(input);
  // The escaper works in 8-, 16- and 32-byte blocks; shifting the start
  // moves every special byte to another lane and block.
  for (size_t shift = 1; shift < 8 && shift < size; shift += 3) checkEscaped(input.substr(shift));
  return 0;
}
