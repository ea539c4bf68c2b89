#include "echo_handler.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>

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
  std::error_code readError = co_await r.body.readAll(body, kMaxBodyBytes);
  if (readError == http::BodyError::TooLarge) {
    w.header().setLiteral("Content-Type", "application/json");
    w.writeHeader(413);
    co_await w.write("{\"error\":\"request body exceeds 33554432 bytes\"}\n");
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
  std::string doc;
  doc.reserve(256 + r.target.size() * 2 + body.size() + r.header.fields().size() * 48);
  writeEchoJson(doc, record);
  co_await w.write(doc);
  r.body.close();
}

}  // namespace echo
