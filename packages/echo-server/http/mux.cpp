/*
 * Picks the answer for a request by its target and path. Serve gives "*" a 400, sends an unclean
 * path to its cleaned form with a 307 unless the method is CONNECT, and passes the rest to a
 * matching route or a 404. Match returns pointers into the route list, so adding a route while one
 * is in use can leave it dangling.
 */
#include "http/mux.hpp"

#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "http/url.hpp"

namespace http {

void ServeMux::handle(std::string pattern, Handler handler) {
  routes_.push_back({std::move(pattern), std::move(handler)});
}

// The closure shares ownership, so the multiplexer lives as long as the handler; a shared_ptr must
// already own the object.
Handler ServeMux::asHandler() {
  return [self = shared_from_this()](ResponseWriter& w, Request& r) { return self->serve(w, r); };
}

// An exact route beats any prefix. Among patterns ending in a slash the longest wins: /a/b/c picks
// /a/b/ over /a/.
const Handler* ServeMux::match(std::string_view path) const {
  for (const Route& r : routes_)
    if (r.pattern.back() != '/' && pathMatchesExactly(path, r.pattern)) return &r.handler;
  const Route* best = nullptr;
  for (const Route& r : routes_)
    if (r.pattern.back() == '/' && path.starts_with(r.pattern) &&
        (!best || r.pattern.size() > best->pattern.size()))
      best = &r;
  return best ? &best->handler : nullptr;
}

// Not a coroutine: a routed request gets the route's own awaitable, so the
// multiplexer adds no frame to it.
asio::awaitable<void> ServeMux::serve(ResponseWriter& w, Request& r) const {
  if (r.target == "*") {
    if (r.atLeast11()) w.header().setLiteral("Connection", "close");
    w.writeHeader(400);
    return answered();
  }
  std::string_view path = r.rawPath;
  if (r.method != "CONNECT") {
    std::string cleaned = cleanPath(path);
    if (cleaned != path) return redirect(w, r, std::move(cleaned));
  }
  if (const Handler* h = match(path)) return (*h)(w, r);
  return notFound(w);
}

// Location is taken by value because serve returns, ending its own string, before this coroutine
// has finished.
asio::awaitable<void> ServeMux::redirect(ResponseWriter& w, Request& r, std::string location) {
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

asio::awaitable<void> ServeMux::notFound(ResponseWriter& w) {
  w.header().setLiteral("Content-Type", "text/plain; charset=utf-8");
  w.header().setLiteral("X-Content-Type-Options", "nosniff");
  w.writeHeader(404);
  co_await w.write("404 page not found\n");
}

}  // namespace http
