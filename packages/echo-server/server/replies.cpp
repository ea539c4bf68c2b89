// The replies the server and its multiplexer answer without a route.
#include "server/replies.hpp"

#include "protocol/link_escape.hpp"
#include "server/request.hpp"
#include "server/response_writer.hpp"

namespace http {
namespace {

constexpr size_t kOptionsBodyLimit = 4096;

}  // namespace

void replyExpectationFailed(ResponseWriter& w) {
  w.header().setLiteral("Connection", "close");
  w.writeHeader(417);
}

base::Task<void> replyOptionsStar(ResponseWriter& w, Request& r) {
  w.header().setLiteral("Content-Length", "0");
  const bool ended = co_await r.body.skip(kOptionsBodyLimit);
  if (!ended) w.header().setLiteral("Connection", "close");
  w.writeHeader(200);
}

void replyStarTarget(ResponseWriter& w, const Request& r) {
  if (r.atLeast11()) w.header().setLiteral("Connection", "close");
  w.writeHeader(400);
}

base::Task<void> replyNotFound(ResponseWriter& w) {
  w.header().setLiteral("Content-Type", "text/plain; charset=utf-8");
  w.header().setLiteral("X-Content-Type-Options", "nosniff");
  w.writeHeader(404);
  co_await w.write("404 page not found\n");
}

base::Task<void> replyRedirect(ResponseWriter& w, const Request& r, std::string location) {
  if (!r.rawQuery.empty()) {
    location += '?';
    location += r.rawQuery;
  }
  w.header().set("Location", hexEscapeNonAscii(location));
  bool get = r.method == "GET";
  if (get || r.method == "HEAD") w.header().setLiteral("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(307);
  if (get) co_await w.write("<a href=\"" + htmlEscape(location) + "\">Temporary Redirect</a>.\n\n");
}

}  // namespace http
