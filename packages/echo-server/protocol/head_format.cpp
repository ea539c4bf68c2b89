// Formats a reply's header block: status line, the handler's fields, then
// the lines the server adds (Date, Content-Length, Connection,
// Transfer-Encoding), sized first and copied once.
#include "protocol/head_format.hpp"

#include <atomic>
#include <cassert>
#include <cstring>
#include <stdexcept>

#include "base/cursor.hpp"
#include "base/thread_cache.hpp"
#include "protocol/token.hpp"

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

// The fixed text of a head.
constexpr std::string_view kHttp11 = "HTTP/1.1 ";
constexpr std::string_view kHttp10 = "HTTP/1.0 ";
constexpr std::string_view kUnnamedStatus = "status code ";  // before the code, for one without a phrase
constexpr std::string_view kNameEnd = ": ";
constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kDateName = "Date: ";
constexpr std::string_view kContentLengthName = "Content-Length: ";
constexpr std::string_view kConnectionName = "Connection: ";
constexpr std::string_view kChunkedLine = "Transfer-Encoding: chunked\r\n";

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
    lines_.append(f.name).append(kNameEnd).append(f.value).append(kLineEnd);
  }
  starts_.push_back(lines_.size());
}

std::string_view reasonPhrase(int status) {
  for (const Reason& r : kReasons)
    if (r.status == status) return r.phrase;
  return {};
}

namespace {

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

// The status line, written to a Cursor or counted by a Tally.
template <class Out>
void statusLine(Out& out, bool http11, uint64_t code, std::string_view reason) {
  out.put(http11 ? kHttp11 : kHttp10);
  out.decimal(code);
  out.put(' ');
  if (reason.empty()) {
    out.put(kUnnamedStatus);
    out.decimal(code);
  } else {
    out.put(reason);
  }
  out.put(kLineEnd);
}

// The lines the server adds after the leading part, and the empty line.
template <class Out>
void addedLines(Out& out, const HeadParts& head, bool handlerDate, std::string_view connection) {
  if (!handlerDate) {
    out.put(kDateName);
    out.put(head.date);
    out.put(kLineEnd);
  }
  if (head.framing == Framing::ContentLength) {
    out.put(kContentLengthName);
    out.decimal(head.contentLength);
    out.put(kLineEnd);
  }
  if (!connection.empty()) {
    out.put(kConnectionName);
    out.put(connection);
    out.put(kLineEnd);
  }
  if (head.framing == Framing::Chunked) out.put(kChunkedLine);
  out.put(kLineEnd);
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
  bool handlerDate = false;
  base::Tally size;
  statusLine(size, head.http11, code, reason);
  for (const auto& f : head.fields) {
    if (skipped(f)) continue;
    handlerDate |= f.name == "Date";
    // The value as given: trimming makes it an upper bound.
    size.put(f.name);
    size.put(kNameEnd);
    size.put(f.value);
    size.put(kLineEnd);
  }
  // The block's lines whole: those a field replaces make it an upper bound.
  const std::span<const Header::Field> blockFields =
      head.block ? head.block->fields() : std::span<const Header::Field>();
  if (head.block) size.put(head.block->lines(0, blockFields.size()));

  out.resize(size.total());
  base::Cursor c(out.data(), out.size());
  statusLine(c, head.http11, code, reason);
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
    c.put(kNameEnd);
    if (f.literal) {
      c.put(f.value);
    } else {
      char* start = c.position();
      c.put(trimValue(f.value));
      for (char* q = start; q < c.position(); ++q)
        if (*q == '\r' || *q == '\n') *q = ' ';
    }
    c.put(kLineEnd);
  }
  if (written < blockFields.size()) c.put(head.block->lines(written, blockFields.size()));
  out.resize(static_cast<size_t>(c.position() - out.data()));
  return handlerDate;
}

// The memo behind formatHead: the leading part of the last head formatted
// on this thread, with copies of all it was made from, since a server sends
// the same status and fields reply after reply. A head is formatted from it
// only when every input of the leading part equals the copy (the fields
// compared byte by byte, never by address), so the memo changes what a head
// costs and never what it says.
struct LeadingMemo {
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
};

size_t memoBytes(const LeadingMemo& m) {
  return m.lines.capacity() + m.fieldBytes.capacity() + m.fields.capacity() * sizeof(Header::Field);
}

// A memo of a head with large fields is not kept.
constexpr size_t kMemoBytes = 12 << 10;
thread_local base::ThreadCache<LeadingMemo, base::CacheLimits{.most = kMemoBytes, .idleMost = kMemoBytes},
                               memoBytes>
    leadingMemo;

std::atomic<bool> memoOn{true};

}  // namespace

void setHeadMemo(bool on) { memoOn.store(on, std::memory_order_relaxed); }

void formatHead(const HeadParts& head, std::string& out) {
  const bool dropConnection =
      head.connection == ConnectionLine::Close || head.connection == ConnectionLine::Omit;
  auto leading = leadingMemo.borrow();
  if (!memoOn.load(std::memory_order_relaxed) || !leading->matches(head, dropConnection))
    leading->fill(head, dropConnection);

  std::string_view connection;
  if (head.connection == ConnectionLine::Close) connection = "close";
  if (head.connection == ConnectionLine::KeepAlive) connection = "keep-alive";

  base::Tally size;
  size.put(leading->lines);
  addedLines(size, head, leading->handlerDate, connection);
  out.resize(size.total());
  base::Cursor c(out.data(), out.size());
  c.put(leading->lines);
  addedLines(c, head, leading->handlerDate, connection);
  assert(c.room() == 0);
}

}  // namespace http
