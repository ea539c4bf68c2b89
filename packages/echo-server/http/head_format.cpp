// Formats a reply's header block: status line, the handler's fields, then
// the lines the server adds (Date, Content-Length, Connection,
// Transfer-Encoding), sized first and copied once.
#include "http/head_format.hpp"

#include <array>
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

struct Digits {
  std::array<char, 24> text;
  size_t size;
  std::string_view view() const { return {text.data(), size}; }
};

Digits decimal(uint64_t n) {
  Digits d;
  d.size =
      static_cast<size_t>(std::to_chars(d.text.data(), d.text.data() + d.text.size(), n).ptr - d.text.data());
  return d;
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

void formatHead(const HeadParts& head, std::string& out) {
  const bool dropConnection =
      head.connection == ConnectionLine::Close || head.connection == ConnectionLine::Omit;
  const bool noFraming = head.status == 204;  // a 204 never carries framing headers
  auto skipped = [&](const Header::Field& f) {
    return (!f.literal && !isToken(f.name)) || (dropConnection && f.name == "Connection") ||
           (noFraming && (f.name == "Content-Length" || f.name == "Transfer-Encoding"));
  };
  std::string_view added;
  if (head.connection == ConnectionLine::Close) added = "close";
  if (head.connection == ConnectionLine::KeepAlive) added = "keep-alive";
  const bool addLength = head.framing == Framing::ContentLength;
  const bool chunked = head.framing == Framing::Chunked;

  const std::string_view reason = reasonPhrase(head.status);
  const Digits code = decimal(static_cast<uint64_t>(head.status));
  const Digits length = decimal(head.contentLength);
  bool handlerDate = false;
  size_t size = 9 + code.size + 1 + (reason.empty() ? 12 + code.size : reason.size()) + 2 + 2;
  for (const auto& f : head.fields) {
    if (skipped(f)) continue;
    handlerDate |= f.name == "Date";
    size += f.name.size() + 2 + f.value.size() + 2;
  }
  // The block's lines whole: those a field replaces make it an upper bound.
  const std::span<const Header::Field> blockFields =
      head.block ? head.block->fields() : std::span<const Header::Field>();
  if (head.block) size += head.block->lines(0, blockFields.size()).size();
  if (!handlerDate) size += 6 + head.date.size() + 2;
  if (addLength) size += 16 + length.size + 2;
  if (!added.empty()) size += 12 + added.size() + 2;
  if (chunked) size += 28;

  out.resize(size);
  char* p = out.data();
  auto put = [&](std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  };
  put(head.http11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  put(code.view());
  put(" ");
  if (reason.empty()) {
    put("status code ");
    put(code.view());
  } else {
    put(reason);
  }
  put("\r\n");
  // Block fields before `written` are written or replaced.
  size_t written = 0;
  auto putBlockBefore = [&](std::string_view name) {
    size_t to = written;
    if (to < blockFields.size() && blockFields.back().name < name) {
      to = blockFields.size();
    } else {
      while (to < blockFields.size() && blockFields[to].name < name) ++to;
    }
    if (to != written) put(head.block->lines(written, to));
    while (to < blockFields.size() && blockFields[to].name == name) ++to;
    written = to;
  };
  for (const auto& f : head.fields) {
    if (skipped(f)) continue;
    if (written < blockFields.size()) putBlockBefore(f.name);
    put(f.name);
    put(": ");
    if (f.literal) {
      put(f.value);
    } else {
      char* start = p;
      put(trimValue(f.value));
      for (char* q = start; q < p; ++q)
        if (*q == '\r' || *q == '\n') *q = ' ';
    }
    put("\r\n");
  }
  if (written < blockFields.size()) put(head.block->lines(written, blockFields.size()));
  if (!handlerDate) {
    put("Date: ");
    put(head.date);
    put("\r\n");
  }
  if (addLength) {
    put("Content-Length: ");
    put(length.view());
    put("\r\n");
  }
  if (!added.empty()) {
    put("Connection: ");
    put(added);
    put("\r\n");
  }
  if (chunked) put("Transfer-Encoding: chunked\r\n");
  put("\r\n");
  out.resize(static_cast<size_t>(p - out.data()));
}

}  // namespace http
