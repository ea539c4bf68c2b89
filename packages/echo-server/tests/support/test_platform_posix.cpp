// The tests' operating-system calls on POSIX systems (Linux included).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "support/test_platform.hpp"

namespace testplatform {
namespace {

rlimit savedFileSizeLimit{};
void (*savedFileSizeHandler)(int) = SIG_DFL;

// Linux and others take a flag per send; where that flag is missing
// (macOS), the socket carries the option instead.
#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

}  // namespace

Socket connectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return kNoSocket;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return kNoSocket;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
#ifdef SO_NOSIGPIPE
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  return fd;
}

uint16_t localPort(Socket s) {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(static_cast<int>(s), reinterpret_cast<sockaddr*>(&local), &len);
  return ntohs(local.sin_port);
}

long sendSome(Socket s, const char* p, size_t n) { return ::send(static_cast<int>(s), p, n, kSendFlags); }

long receiveSome(Socket s, char* p, size_t n) { return ::recv(static_cast<int>(s), p, n, 0); }

void shutdownSending(Socket s) { ::shutdown(static_cast<int>(s), SHUT_WR); }

void closeSocket(Socket s) { ::close(static_cast<int>(s)); }

bool waitReadable(Socket s, std::chrono::milliseconds timeout) {
  pollfd p{static_cast<int>(s), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

// No events asked for: poll reports only errors and hang-ups, and a
// hang-up only once both directions are shut.
bool waitHungUp(Socket s, std::chrono::milliseconds timeout) {
  pollfd p{static_cast<int>(s), 0, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  return (p.revents & (POLLERR | POLLHUP)) != 0;
}

// Linux lists a process's threads under /proc; other systems tell none here.
unsigned threadCount() {
  std::error_code ec;
  unsigned n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec))
    ++n;
  return ec ? 0 : n;
}

unsigned openDescriptors() {
  unsigned n = 0;
  for (int fd = 0; fd < 4096; ++fd) n += ::fcntl(fd, F_GETFD) != -1;
  return n;
}

// A write past the limit fails with EFBIG once SIGXFSZ, which would end
// the process, is ignored.
bool limitFileSize(uint64_t bytes) {
  if (getrlimit(RLIMIT_FSIZE, &savedFileSizeLimit) != 0) return false;
  rlimit small = savedFileSizeLimit;
  small.rlim_cur = static_cast<rlim_t>(bytes);
  savedFileSizeHandler = std::signal(SIGXFSZ, SIG_IGN);
  return setrlimit(RLIMIT_FSIZE, &small) == 0;
}

void restoreFileSizeLimit() {
  setrlimit(RLIMIT_FSIZE, &savedFileSizeLimit);
  std::signal(SIGXFSZ, savedFileSizeHandler);
}

}  // namespace testplatform
