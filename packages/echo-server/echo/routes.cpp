// The route table, each route behind the permissive CORS fields.
#include "echo/routes.hpp"

#include <initializer_list>
#include <memory>

#include "echo/handler.hpp"
#include "protocol/field_block.hpp"
#include "server/mux.hpp"
#include "server/request.hpp"
#include "server/response_writer.hpp"

namespace echo {

http::Handler corsHandler(http::Handler next) {
  auto cors = std::make_shared<const http::FieldBlock>(std::initializer_list<http::Header::Field>{
      {"Access-Control-Allow-Headers", "*"},
      {"Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, PATCH, OPTIONS, HEAD"},
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Allow-Private-Network", "true"},
      {"Access-Control-Expose-Headers", "*"},
  });
  // A plain function: the wrapped handler's awaitable is passed straight on.
  return [next = std::move(next), cors = std::move(cors)](http::ResponseWriter& w,
                                                          http::Request& r) -> base::Task<void> {
    w.setFields(*cors);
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
