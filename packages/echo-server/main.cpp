// The echo-server program: allocator and descriptor set-up, the settings, and the server run.
#include <malloc.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "echo_router.hpp"
#include "http/log.hpp"
#include "http/server.hpp"

namespace {

// Thousands of open connections need more descriptors than the usual soft
// limit allows; the hard limit is ours to take.
void raiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// Fixed allocator thresholds: buffers of 256 KiB and more get mappings of
// their own, returned whole when freed, while up to 1 MiB freed at the top
// of a thread's heap is kept for the next request instead of being handed
// back and faulted in again. glibc otherwise raises the mapping threshold
// after the first large free, and large bodies then stay in the heap.
void tuneAllocator() {
  mallopt(M_MMAP_THRESHOLD, 256 << 10);
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
}

}  // namespace

int main() {
  tuneAllocator();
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
  std::fwrite(banner.data(), 1, banner.size(), stdout);
  std::fflush(stdout);

  http::Handler router = echo::EchoRouter();
  raiseOpenFileLimit();

  http::ServerSettings settings;
  settings.address = "127.0.0.1:" + port;
  settings.handler = std::move(router);
  settings.readTimeout = std::chrono::seconds(10);
  settings.writeTimeout = std::chrono::seconds(10);
  http::Server server(std::move(settings));
  http::logFatal("Echo server error: " + server.listenAndServe());
}
