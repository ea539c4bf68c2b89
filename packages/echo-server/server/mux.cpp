// Route matching and dispatch; the multiplexer's own replies are in replies.cpp.
#include "server/mux.hpp"

#include "protocol/path.hpp"
#include "server/replies.hpp"
#include "server/request.hpp"

namespace http {

void ServeMux::handle(std::string pattern, Handler handler) {
  routes_.push_back({std::move(pattern), std::move(handler)});
}

Handler ServeMux::asHandler() {
  return [self = shared_from_this()](ResponseWriter& w, Request& r) { return self->serve(w, r); };
}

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
base::Task<void> ServeMux::serve(ResponseWriter& w, Request& r) const {
  if (r.target == "*") {
    replyStarTarget(w, r);
    return answered();
  }
  std::string_view path = r.rawPath;
  if (r.method != "CONNECT" && !isCleanPath(path)) {
    std::string cleaned = cleanPath(path);
    if (cleaned != path) return replyRedirect(w, r, std::move(cleaned));
  }
  if (const Handler* h = match(path)) return (*h)(w, r);
  return replyNotFound(w);
}

}  // namespace http
