// Writes the echo document. Its fixed pieces are named once below, and each
// part is one template run twice: by a Sizer, which adds up the most each
// piece can take, and by a Writer, which writes the pieces through a Cursor.
#include "echo/document.hpp"

#include <algorithm>

#include "json/escape.hpp"

namespace echo {
namespace {

using Entries = std::span<const EchoResponse::Entry>;

// The document's fixed text, in order; its strings go between the pieces.
constexpr std::string_view kOpen = "{\"timestamp\":";
constexpr std::string_view kMethod = ",\"method\":\"";
constexpr std::string_view kUrl = "\",\"url\":\"";
constexpr std::string_view kPath = "\",\"path\":\"";
constexpr std::string_view kHeaders = "\",\"headers\":";
constexpr std::string_view kQuery = ",\"query\":";
constexpr std::string_view kBodyOpen = ",\"body\":\"";
constexpr std::string_view kBodyClose = "\"";
constexpr std::string_view kClientIp = ",\"clientIp\":\"";
constexpr std::string_view kClose = "\"}\n";

// A map's fixed text: {"name":"value, value","name":"value"}.
constexpr std::string_view kMapOpen = "{";
constexpr std::string_view kMapClose = "}";
constexpr std::string_view kMemberSeparator = ",";
constexpr std::string_view kNameOpen = "\"";
constexpr std::string_view kNameToValue = "\":\"";
constexpr std::string_view kValueClose = "\"";
constexpr std::string_view kJoin = ", ";  // between values sharing a name
// The most fixed text an entry adds: a member of its own, or a joined value.
constexpr size_t kEntryText = std::max(
    kMemberSeparator.size() + kNameOpen.size() + kNameToValue.size() + kValueClose.size(), kJoin.size());

// Adds up the room each piece may take: a string escaped at its largest, the
// timestamp at its widest, and the escaper's slack once at the end.
class Sizer {
 public:
  size_t room() const { return total_ + json::kEscapedSlack; }
  void put(std::string_view s) { total_ += s.size(); }
  void timestamp(int64_t) { total_ += base::kDecimalRoom<int64_t>; }
  void escaped(std::string_view s) { total_ += json::kEscapedGrowth * s.size(); }
  void map(Entries entries) {
    size_t bytes = 0;
    for (const auto& e : entries) bytes += e.name.size() + e.value.size();
    total_ += kMapOpen.size() + kEntryText * entries.size() + json::kEscapedGrowth * bytes + kMapClose.size();
  }

 private:
  size_t total_ = 0;
};

// Writes through a copy of the caller's cursor, which stays in registers
// across the escaper's calls, and hands it back when done.
class Writer {
 public:
  explicit Writer(const base::Cursor& out) : out_(out) {}
  const base::Cursor& cursor() const { return out_; }
  void put(std::string_view s) { out_.put(s); }
  void timestamp(int64_t t) { out_.decimal(t); }
  void escaped(std::string_view s) {
    out_.advanceTo(json::writeEscaped(out_.claim(json::escapedRoom(s.size())), s));
  }
  [[gnu::always_inline]] void map(Entries entries) {
    put(kMapOpen);
    for (size_t i = 0; i < entries.size();) {
      if (i) put(kMemberSeparator);
      put(kNameOpen);
      escaped(entries[i].name);
      put(kNameToValue);
      escaped(entries[i].value);
      size_t j = i + 1;
      for (; j < entries.size() && entries[j].name == entries[i].name; ++j) {
        put(kJoin);
        escaped(entries[j].value);
      }
      put(kValueClose);
      i = j;
    }
    put(kMapClose);
  }

 private:
  base::Cursor out_;
};

template <class Out>
[[gnu::always_inline]] inline void leading(Out& out, const EchoResponse& r, bool withBody) {
  out.put(kOpen);
  out.timestamp(r.Timestamp);
  out.put(kMethod);
  out.escaped(r.Method);
  out.put(kUrl);
  out.escaped(r.URL);
  out.put(kPath);
  out.escaped(r.Path);
  out.put(kHeaders);
  out.map(r.Headers);
  out.put(kQuery);
  out.map(r.Query);
  if (withBody) out.put(kBodyOpen);
}

template <class Out>
[[gnu::always_inline]] inline void trailing(Out& out, const EchoResponse& r, bool withBody) {
  if (withBody) out.put(kBodyClose);
  out.put(kClientIp);
  out.escaped(r.ClientIP);
  out.put(kClose);
}

template <class Out>
[[gnu::always_inline]] inline void document(Out& out, const EchoResponse& r) {
  const bool withBody = !r.Body.empty();
  leading(out, r, withBody);
  if (withBody) out.escaped(r.Body);
  trailing(out, r, withBody);
}

}  // namespace

size_t echoDocumentRoom(const EchoResponse& r) {
  Sizer s;
  document(s, r);
  return s.room();
}

void writeEchoDocument(base::Cursor& out, const EchoResponse& r) {
  Writer w(out);
  document(w, r);
  out = w.cursor();
}

size_t echoLeadingRoom(const EchoResponse& r) {
  Sizer s;
  leading(s, r, true);
  return s.room();
}

void writeEchoLeading(base::Cursor& out, const EchoResponse& r) {
  Writer w(out);
  leading(w, r, true);
  out = w.cursor();
}

size_t echoTrailingRoom(const EchoResponse& r) {
  Sizer s;
  trailing(s, r, true);
  return s.room();
}

void writeEchoTrailing(base::Cursor& out, const EchoResponse& r) {
  Writer w(out);
  trailing(w, r, true);
  out = w.cursor();
}

size_t echoBodyRoom(size_t sliceBytes) { return json::escapedRoom(sliceBytes); }

void writeEchoBody(base::Cursor& out, std::string_view slice) {
  Writer w(out);
  w.escaped(slice);
  out = w.cursor();
}

size_t echoBodyLength(std::string_view slice) { return json::escapedLength(slice); }

}  // namespace echo
