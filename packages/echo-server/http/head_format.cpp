// Formats a reply's header block: status line, the handler's fields, then
// the lines the server adds (Date, Content-Length, Connection,
// Transfer-Encoding), sized first and copied once.
#include "http/head_format.hpp"

#include <atomic>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include "http/token.hpp"

namespace http {
namespace {

struct Reason {
  int status;
  std::string_view phrase;
};
constexpr Reason kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {408, "Request Timeout"},
    {411, "Length Required"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {426, "Upgrade Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {505, "HTTP Version Not Supported"},
};

size_t decimalDigits(uint64_t n) {
  size_t digits = 1;
  for (; n >= 10; n /= 10) ++digits;
  return digits;
}

char* putDecimal(char* p, uint64_t n) { return std::to_chars(p, p + 20, n).ptr; }

// Copies n bytes to d and returns their end. Most pieces of a head are
// short: up to 32 bytes they take two loads and two stores, which costs less
// than a call to memcpy.
inline char* copyBytes(char* d, const char* s, size_t n) {
  if (n > 32) {
    std::memcpy(d, s, n);
  } else if (n >= 16) {
    std::memcpy(d, s, 16);
    std::memcpy(d + n - 16, s + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(d, s, 8);
    std::memcpy(d + n - 8, s + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(d, s, 4);
    std::memcpy(d + n - 4, s + n - 4, 4);
  } else if (n != 0) {
    d[0] = s[0];
    d[n / 2] = s[n / 2];
    d[n - 1] = s[n - 1];
  }
  return d + n;
}

// Line ends inside a handler's value become spaces; whitespace at the ends goes.
std::string_view trimValue(std::string_view v) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!v.empty() && ws(v.front())) v.remove_prefix(1);
  while (!v.empty() && ws(v.back())) v.remove_suffix(1);
  return v;
}

}  // namespace

FieldBlock::FieldBlock(std::initializer_list<Header::Field> fields) {
  static std::atomic<uint64_t> lastId{0};
  id_ = ++lastId;
  for (const Header::Field& f : fields) {
    if (f.name == "Connection" || f.name == "Content-Length" || f.name == "Date" ||
        f.name == "Transfer-Encoding") {
      throw std::invalid_argument("a field block cannot hold " + std::string(f.name));
    }
    std::erase_if(fields_, [&](const Header::Field& g) { return g.name == f.name; });
    fields_.push_back({f.name, f.value, true});
  }
  sortByName(fields_.begin(), fields_.end());
  for (const Header::Field& f : fields_) {
    starts_.push_back(lines_.size());
    lines_.append(f.name).append(": ").append(f.value).append("\r\n");
  }
  starts_.push_back(lines_.size());
}

std::string_view reasonPhrase(int status) {
  for (const Reason& r : kReasons)
    if (r.status == status) return r.phrase;
  return {};
}

namespace {

// The write position in a head's space, made beforehand.
struct Cursor {
  char* p;
  void put(std::string_view s) { p = copyBytes(p, s.data(), s.size()); }
  template <size_t N>
  void literal(const char (&text)[N]) {
    std::memcpy(p, text, N - 1);
    p += N - 1;
  }
};

// Equal bytes, for the short names and values of a head: up to sixteen
// bytes take two loads a side instead of a call to memcmp.
inline bool sameBytes(const char* a, const char* b, size_t n) {
  auto same = [&]<size_t N>(size_t at) {
    return std::memcmp(a + at, b + at, N) == 0;  // one load a side, at a size known when compiled
  };
  if (n > 16) return std::memcmp(a, b, n) == 0;
  if (n >= 8) return same.operator()<8>(0) && same.operator()<8>(n - 8);
  if (n >= 4) return same.operator()<4>(0) && same.operator()<4>(n - 4);
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// The status line and the field lines of a head: all but the lines the
// server adds, which change from reply to reply. Returns whether the
// handler set Date.
bool formatLeading(const HeadParts& head, bool dropConnection, std::string& out) {
  const bool noFraming = head.dropHandlerFraming;
  auto skipped = [&](const Header::Field& f) {
    return (!f.literal && !isToken(f.name)) || (dropConnection && f.name == "Connection") ||
           (noFraming && (f.name == "Content-Length" || f.name == "Transfer-Encoding"));
  };
  const std::string_view reason = reasonPhrase(head.status);
  const auto code = static_cast<uint64_t>(head.status);
  const size_t codeDigits = decimalDigits(code);
  bool handlerDate = false;
  size_t size = 9 + codeDigits + 1 + (reason.empty() ? 12 + codeDigits : reason.size()) + 2;
  for (const auto& f : head.fields) {
    if (skipped(f)) continue;
    handlerDate |= f.name == "Date";
    size += f.name.size() + 2 + f.value.size() + 2;
  }
  // The block's lines whole: those a field replaces make it an upper bound.
  const std::span<const Header::Field> blockFields =
      head.block ? head.block->fields() : std::span<const Header::Field>();
  if (head.block) size += head.block->lines(0, blockFields.size()).size();

  out.resize(size);
  Cursor c{out.data()};
  c.put(std::string_view(head.http11 ? "HTTP/1.1 " : "HTTP/1.0 ", 9));
  c.p = putDecimal(c.p, code);
  c.literal(" ");
  if (reason.empty()) {
    c.literal("status code ");
    c.p = putDecimal(c.p, code);
  } else {
    c.put(reason);
  }
  c.literal("\r\n");
  // Block fields before `written` are written or replaced.
  size_t written = 0;
  auto putBlockBefore = [&](std::string_view name) {
    size_t to = written;
    if (to < blockFields.size() && blockFields.back().name < name) {
      to = blockFields.size();
    } else {
      while (to < blockFields.size() && blockFields[to].name < name) ++to;
    }
    if (to != written) c.put(head.block->lines(written, to));
    while (to < blockFields.size() && blockFields[to].name == name) ++to;
    written = to;
  };
  for (const auto& f : head.fields) {
    if (skipped(f)) continue;
    if (written < blockFields.size()) putBlockBefore(f.name);
    c.put(f.name);
    c.literal(": ");
    if (f.literal) {
      c.put(f.value);
    } else {
      char* start = c.p;
      c.put(trimValue(f.value));
      for (char* q = start; q < c.p; ++q)
        if (*q == '\r' || *q == '\n') *q = ' ';
    }
    c.literal("\r\n");
  }
  if (written < blockFields.size()) c.put(head.block->lines(written, blockFields.size()));
  out.resize(static_cast<size_t>(c.p - out.data()));
  return handlerDate;
}

// The leading part of the last head formatted on this thread, with all it
// was made from: a server sends the same status and fields reply after
// reply. The handler's fields are kept as copies, so a match never rests
// on bytes that may have changed since.
struct LeadingCache {
  bool valid = false;
  bool http11 = false;
  bool dropConnection = false;
  bool dropFraming = false;
  bool handlerDate = false;
  int status = 0;
  uint64_t block = 0;
  std::vector<Header::Field> fields;  // views into fieldBytes
  std::string fieldBytes;
  std::string lines;

  bool matches(const HeadParts& head, bool drop) const {
    if (!valid || head.http11 != http11 || head.status != status || drop != dropConnection ||
        head.dropHandlerFraming != dropFraming || (head.block ? head.block->id() : 0) != block ||
        head.fields.size() != fields.size())
      return false;
    for (size_t i = 0; i < fields.size(); ++i) {
      const Header::Field& f = head.fields[i];
      const Header::Field& k = fields[i];
      if (f.literal != k.literal || f.name.size() != k.name.size() || f.value.size() != k.value.size() ||
          !sameBytes(f.name.data(), k.name.data(), k.name.size()) ||
          !sameBytes(f.value.data(), k.value.data(), k.value.size()))
        return false;
    }
    return true;
  }

  void fill(const HeadParts& head, bool drop) {
    handlerDate = formatLeading(head, drop, lines);
    http11 = head.http11;
    status = head.status;
    dropConnection = drop;
    dropFraming = head.dropHandlerFraming;
    block = head.block ? head.block->id() : 0;
    fieldBytes.clear();
    for (const auto& f : head.fields) fieldBytes.append(f.name).append(f.value);
    fields.clear();
    const char* p = fieldBytes.data();
    for (const auto& f : head.fields) {
      fields.push_back({{p, f.name.size()}, {p + f.name.size(), f.value.size()}, f.literal});
      p += f.name.size() + f.value.size();
    }
    valid = true;
  }

  // A head with large fields is not kept.
  void trim() {
    constexpr size_t kKept = 4096;
    if (lines.capacity() <= kKept && fieldBytes.capacity() <= kKept && fields.capacity() <= 64) return;
    *this = LeadingCache();
  }
};

thread_local LeadingCache leadingCache;

}  // namespace

void formatHead(const HeadParts& head, std::string& out) {
  const bool dropConnection =
      head.connection == ConnectionLine::Close || head.connection == ConnectionLine::Omit;
  LeadingCache& leading = leadingCache;
  if (!leading.matches(head, dropConnection)) leading.fill(head, dropConnection);

  std::string_view added;
  if (head.connection == ConnectionLine::Close) added = "close";
  if (head.connection == ConnectionLine::KeepAlive) added = "keep-alive";
  const bool addLength = head.framing == Framing::ContentLength;
  const bool chunked = head.framing == Framing::Chunked;

  size_t size = leading.lines.size() + 2;
  if (!leading.handlerDate) size += 6 + head.date.size() + 2;
  if (addLength) size += 16 + decimalDigits(head.contentLength) + 2;
  if (!added.empty()) size += 12 + added.size() + 2;
  if (chunked) size += 28;

  out.resize(size);
  Cursor c{out.data()};
  c.put(leading.lines);
  if (!leading.handlerDate) {
    c.literal("Date: ");
    c.put(head.date);
    c.literal("\r\n");
  }
  if (addLength) {
    c.literal("Content-Length: ");
    c.p = putDecimal(c.p, head.contentLength);
    c.literal("\r\n");
  }
  if (!added.empty()) {
    c.literal("Connection: ");
    c.put(added);
    c.literal("\r\n");
  }
  if (chunked) c.literal("Transfer-Encoding: chunked\r\n");
  c.literal("\r\n");
  out.resize(static_cast<size_t>(c.p - out.data()));
  leading.trim();
}

}  // namespace http
