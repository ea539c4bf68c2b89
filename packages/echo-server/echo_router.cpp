#include "echo_router.hpp"

#include <memory>

#include "echo_handler.hpp"
#include "http/mux.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"

namespace echo {

http::Handler corsHandler(http::Handler next) {
  // A plain function: the wrapped handler's awaitable is passed straight on.
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    http::Header& h = w.header();
    // Set in the order the head sorts them into, which makes that sort cheap.
    h.setLiteral("Access-Control-Allow-Headers", "*");
    h.setLiteral("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, PATCH, OPTIONS, HEAD");
    h.setLiteral("Access-Control-Allow-Origin", "*");
    h.setLiteral("Access-Control-Allow-Private-Network", "true");
    h.setLiteral("Access-Control-Expose-Headers", "*");
    if (r.method == "OPTIONS") {
      w.writeHeader(204);
      return http::answered();
    }
    return next(w, r);
  };
}

http::Handler EchoRouter() {
  auto mux = std::make_shared<http::ServeMux>();
  mux->handle("/", corsHandler(handleEcho));
  mux->handle("/echo", corsHandler(handleEcho));
  mux->handle("/api/echo", corsHandler(handleEcho));
  return mux->asHandler();
}

}  // namespace echo
