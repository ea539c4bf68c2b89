// Formats a reply's header block: status line, the handler's fields merged
// with its field block, then the lines the server adds (Date,
// Content-Length, Connection, Transfer-Encoding). Each part is one template
// run twice, through a Tally that sizes it and a Cursor that writes it, so
// the room made always fits what is written.
#include "protocol/head_format.hpp"

#include <cassert>
#include <cstring>

#include "base/cursor.hpp"
#include "base/thread_cache.hpp"
#include "protocol/field_block.hpp"
#include "protocol/status.hpp"
#include "protocol/token.hpp"

namespace http {
namespace {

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

bool dropsConnection(ConnectionLine line) {
  return line == ConnectionLine::Close || line == ConnectionLine::Omit;
}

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

// Everything below writes to a base::Cursor or counts to a base::Tally.

template <class Out>
void statusLine(Out& out, bool http11, int status) {
  const std::string_view reason = reasonPhrase(status);
  const auto code = static_cast<uint64_t>(status);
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

// A handler's value: whitespace at the ends goes, and line ends inside
// become spaces.
template <class Out>
void handlerValue(Out& out, std::string_view v) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!v.empty() && ws(v.front())) v.remove_prefix(1);
  while (!v.empty() && ws(v.back())) v.remove_suffix(1);
  size_t from = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\r' || v[i] == '\n') {
      out.put(v.substr(from, i - from));
      out.put(' ');
      from = i + 1;
    }
  }
  out.put(v.substr(from));
}

// The status line and the field lines: all but the lines the server adds,
// which change from reply to reply. Returns whether the handler set Date.
template <class Out>
bool leadingPart(Out& out, const HeadParts& head, bool dropConnection) {
  statusLine(out, head.http11, head.status);
  const std::span<const Header::Field> blockFields =
      head.block ? head.block->fields() : std::span<const Header::Field>();
  // Block fields before `written` are written or replaced.
  size_t written = 0;
  auto putBlockBefore = [&](std::string_view name) {
    size_t to = written;
    if (blockFields.back().name < name) {
      to = blockFields.size();
    } else {
      while (to < blockFields.size() && blockFields[to].name < name) ++to;
    }
    if (to != written) out.put(head.block->lines(written, to));
    while (to < blockFields.size() && blockFields[to].name == name) ++to;
    written = to;
  };
  bool handlerDate = false;
  for (const auto& f : head.fields) {
    if ((!f.literal && !isToken(f.name)) || (dropConnection && f.name == "Connection") ||
        (head.dropHandlerFraming && (f.name == "Content-Length" || f.name == "Transfer-Encoding")))
      continue;
    handlerDate |= f.name == "Date";
    if (written < blockFields.size()) putBlockBefore(f.name);
    out.put(f.name);
    out.put(kNameEnd);
    if (f.literal) {
      out.put(f.value);
    } else {
      handlerValue(out, f.value);
    }
    out.put(kLineEnd);
  }
  if (written < blockFields.size()) out.put(head.block->lines(written, blockFields.size()));
  return handlerDate;
}

// The lines the server adds after the leading part, and the empty line.
template <class Out>
void addedLines(Out& out, const HeadParts& head, bool handlerDate) {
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
  if (head.connection == ConnectionLine::Close || head.connection == ConnectionLine::KeepAlive) {
    out.put(kConnectionName);
    out.put(head.connection == ConnectionLine::Close ? std::string_view("close")
                                                     : std::string_view("keep-alive"));
    out.put(kLineEnd);
  }
  if (head.framing == Framing::Chunked) out.put(kChunkedLine);
  out.put(kLineEnd);
}

// The whole head: the leading part as the memo keeps it, then the lines
// the server adds.
template <class Out>
void wholeHead(Out& out, const HeadParts& head, std::string_view leading, bool handlerDate) {
  out.put(leading);
  addedLines(out, head, handlerDate);
}

}  // namespace

bool HeadFormatter::memoMatches(const HeadParts& head, bool dropConnection) const {
  if (!valid_ || head.http11 != http11_ || head.status != status_ || dropConnection != dropConnection_ ||
      head.dropHandlerFraming != dropFraming_ || (head.block ? head.block->id() : 0) != block_ ||
      head.fields.size() != fields_.size())
    return false;
  const char* kept = fieldBytes_.data();
  const Header::Field* field = head.fields.data();
  for (const KeptField& k : fields_) {
    const Header::Field& f = *field++;
    if (f.literal != k.literal || f.name.size() != k.nameSize || f.value.size() != k.valueSize ||
        !sameBytes(f.name.data(), kept, k.nameSize) ||
        !sameBytes(f.value.data(), kept + k.nameSize, k.valueSize))
      return false;
    kept += k.nameSize + k.valueSize;
  }
  return true;
}

// Out of line, as it runs only when the memo misses.
[[gnu::noinline]] void HeadFormatter::fillMemo(const HeadParts& head, bool dropConnection) {
  base::Tally size;
  handlerDate_ = leadingPart(size, head, dropConnection);
  lines_.resize(size.total());
  base::Cursor c(lines_.data(), lines_.size());
  leadingPart(c, head, dropConnection);
  assert(c.room() == 0);

  http11_ = head.http11;
  status_ = head.status;
  dropConnection_ = dropConnection;
  dropFraming_ = head.dropHandlerFraming;
  block_ = head.block ? head.block->id() : 0;
  fieldBytes_.clear();
  fields_.clear();
  for (const auto& f : head.fields) {
    fieldBytes_.append(f.name).append(f.value);
    fields_.push_back({f.name.size(), f.value.size(), f.literal});
  }
  valid_ = true;
}

void HeadFormatter::format(const HeadParts& head, std::string& out) {
  const bool dropConnection = dropsConnection(head.connection);
  if (!memoMatches(head, dropConnection)) fillMemo(head, dropConnection);
  base::Tally size;
  wholeHead(size, head, lines_, handlerDate_);
  out.resize(size.total());
  base::Cursor c(out.data(), out.size());
  wholeHead(c, head, lines_, handlerDate_);
  assert(c.room() == 0);
}

size_t HeadFormatter::memoBytes() const {
  return lines_.capacity() + fieldBytes_.capacity() + fields_.capacity() * sizeof(KeptField);
}

namespace {

size_t formatterBytes(const HeadFormatter& f) { return f.memoBytes(); }

// This thread's formatter, since a server sends the same status and fields
// reply after reply. A memo of a head with large fields is not kept.
constexpr size_t kMemoBytes = 12 << 10;
thread_local base::ThreadCache<HeadFormatter, base::CacheLimits{.most = kMemoBytes, .idleMost = kMemoBytes},
                               formatterBytes>
    leadingMemo;

}  // namespace

// The memo's check and both passes of the usual head in one function.
[[gnu::flatten]] void formatHead(const HeadParts& head, std::string& out) {
  leadingMemo.borrow()->format(head, out);
}

}  // namespace http
