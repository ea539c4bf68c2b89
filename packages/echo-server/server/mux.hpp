#pragma once
// Request multiplexer: answers "*" targets, authority-only CONNECTs and
// unclean paths itself, and hands everything else to the handler of the
// matching pattern. A pattern ending in "/" matches every path below it;
// any other pattern matches exactly one path, compared segment by segment
// with escapes decoded.
#include <memory>
#include <string>
#include <vector>

#include "server/handler.hpp"

namespace http {

class ServeMux : public std::enable_shared_from_this<ServeMux> {
 public:
  void handle(std::string pattern, Handler handler);
  base::Task<void> serve(ResponseWriter& w, Request& r) const;

  // The multiplexer as a request handler (it keeps the mux alive).
  Handler asHandler();

 private:
  const Handler* match(std::string_view path) const;

  struct Route {
    std::string pattern;
    Handler handler;
  };
  std::vector<Route> routes_;
};

}  // namespace http
