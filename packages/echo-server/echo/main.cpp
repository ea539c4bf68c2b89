// The echo-server program: process set-up, the banner, the settings, and the server run.
#include <cstdlib>
#include <string>

#include "base/log.hpp"
#include "echo/routes.hpp"
#include "os/os.hpp"
#include "server/server.hpp"

int main() {
  os::setUpStandardStreams();
  os::endAtOnceOnInterrupt();
  const char* env = std::getenv("PORT");
  std::string port = env && *env ? env : "9922";

  const std::string rule(54, '=');
  std::string banner;
  banner += rule + "\n";
  banner += "  \xF0\x9F\x93\xA1 Tarrow-Glen Development HTTP Echo Server\n";
  banner += rule + "\n";
  banner += "  \xE2\x80\xA2 Listening On: http://127.0.0.1:" + port + "\n";
  banner += "  \xE2\x80\xA2 Echo Endpoint: http://127.0.0.1:" + port + "/echo\n";
  banner += "  \xE2\x80\xA2 CORS: Fully Permissive (Access-Control-Allow-Origin: *)\n";
  banner += rule + "\n";
  banner += "  Ready for Halyard Lab live testing. Press Ctrl+C to stop.\n";
  os::writeStandardOutput(banner);

  http::Handler router = echo::EchoRouter();
  os::raiseDescriptorLimit();

  http::ServerSettings settings;
  settings.address = "127.0.0.1:" + port;
  settings.handler = std::move(router);
  settings.readTimeout = std::chrono::seconds(10);
  settings.writeTimeout = std::chrono::seconds(10);
  std::string error;
  {
    // The server, and the threads it and its event loops run, end before
    // the process does: on Windows an exit that cuts off a waiting thread
    // can leave the system's own messages on stderr after the fatal line.
    http::Server server(std::move(settings));
    error = server.listenAndServe();
  }
  base::logFatal("Echo server error: " + error);
}
