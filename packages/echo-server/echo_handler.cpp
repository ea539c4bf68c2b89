#include "echo_handler.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "http/replies.hpp"
#include "http/url.hpp"
#include "json_writer.hpp"

namespace echo {
namespace {

using Entries = std::vector<EchoResponse::Entry>;

void appendMap(std::string& out, const Entries& entries) {
  out.push_back('{');
  for (size_t i = 0; i < entries.size();) {
    if (i) out.push_back(',');
    appendJsonString(out, entries[i].name);
    out.append(":\"");
    appendJsonEscaped(out, entries[i].value);
    size_t j = i + 1;
    for (; j < entries.size() && entries[j].name == entries[i].name; ++j) {
      out.append(", ");
      appendJsonEscaped(out, entries[j].value);
    }
    out.push_back('"');
    i = j;
  }
  out.push_back('}');
}

// Each thread keeps one body and one document buffer from large echoes for
// the next: on a multi-MiB echo, faulting in fresh pages costs more than
// everything else together. Buffers beyond the bound are let go.
class SpareBuffer {
 public:
  static constexpr size_t kMaxKept = 16u << 20;
  std::string take() { return std::move(spare_); }
  void give(std::string&& s) {
    if (s.capacity() > kMaxKept || s.capacity() <= spare_.capacity()) return;
    s.clear();
    spare_ = std::move(s);
  }

 private:
  std::string spare_;
};

thread_local SpareBuffer spareBodies;
thread_local SpareBuffer spareDocs;

int64_t unixMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

void writeEchoJson(std::string& out, const EchoResponse& r) {
  out.append("{\"timestamp\":");
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, r.Timestamp).ptr;
  out.append(digits, end);
  out.append(",\"method\":");
  appendJsonString(out, r.Method);
  out.append(",\"url\":");
  appendJsonString(out, r.URL);
  out.append(",\"path\":");
  appendJsonString(out, r.Path);
  out.append(",\"headers\":");
  appendMap(out, r.Headers);
  out.append(",\"query\":");
  appendMap(out, r.Query);
  if (!r.Body.empty()) {
    out.append(",\"body\":");
    appendJsonString(out, r.Body);
  }
  out.append(",\"clientIp\":");
  appendJsonString(out, r.ClientIP);
  out.append("}\n");
}

asio::awaitable<void> handleEcho(http::ResponseWriter& w, http::Request& r) {
  EchoResponse record;
  record.Headers.reserve(r.header.fields().size());
  for (const auto& f : r.header.fields()) record.Headers.push_back({f.name, f.value});
  http::sortByName(record.Headers.begin(), record.Headers.end());

  std::vector<http::QueryParam> params;
  std::string decoded;
  http::parseQuery(r.rawQuery, params, decoded);
  record.Query.reserve(params.size());
  for (const auto& p : params) record.Query.push_back({p.name, p.value});
  http::sortByName(record.Query.begin(), record.Query.end());

  std::string body;
  std::error_code readError;
  if (r.contentLength != 0) {  // without a declared body there is nothing to read
    body = spareBodies.take();
    readError = co_await r.body.readAll(body, kMaxBodyBytes);
  }
  if (readError == http::BodyError::TooLarge) {
    spareBodies.give(std::move(body));
    co_await http::replyBodyTooLarge(w, kMaxBodyBytes);
    r.body.close();
    co_return;
  }

  record.Timestamp = unixMillis();
  record.Method = r.method;
  record.URL = r.target;
  record.Path = r.path;
  record.Body = body;
  record.ClientIP = r.remoteAddr;

  w.header().setLiteral("Content-Type", "application/json");
  w.writeHeader(200);
  std::string doc = body.size() > http::ResponseWriter::kBufferSize ? spareDocs.take() : std::string();
  // Room for a mostly plain body plus a few escapes, so encoding rarely
  // has to grow the string.
  doc.reserve(256 + r.target.size() * 2 + body.size() + body.size() / 8 + r.header.fields().size() * 48);
  writeEchoJson(doc, record);
  co_await w.write(doc);
  r.body.close();
  spareBodies.give(std::move(body));
  spareDocs.give(std::move(doc));
}

}  // namespace echo
