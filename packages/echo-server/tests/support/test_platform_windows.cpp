// The tests' operating-system calls on Windows (Winsock).
#include "support/test_platform.hpp"

// Not in sorted order: winsock2.h goes before windows.h, which may bring in
// the older winsock.h.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <tlhelp32.h>
// clang-format on

#include <thread>

#include "os/os.hpp"

namespace testplatform {
namespace {

SOCKET raw(Socket s) { return static_cast<SOCKET>(s); }

}  // namespace

Socket connectLoopback(uint16_t port) {
  os::startNetwork();
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return kNoSocket;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::closesocket(s);
    return kNoSocket;
  }
  BOOL one = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  return static_cast<Socket>(s);
}

uint16_t localPort(Socket s) {
  sockaddr_in local{};
  int len = sizeof local;
  ::getsockname(raw(s), reinterpret_cast<sockaddr*>(&local), &len);
  return ntohs(local.sin_port);
}

long sendSome(Socket s, const char* p, size_t n) {
  return ::send(raw(s), p, static_cast<int>(n < (1u << 30) ? n : 1u << 30), 0);
}

long receiveSome(Socket s, char* p, size_t n) {
  return ::recv(raw(s), p, static_cast<int>(n < (1u << 30) ? n : 1u << 30), 0);
}

void shutdownSending(Socket s) { ::shutdown(raw(s), SD_SEND); }

void closeSocket(Socket s) { ::closesocket(raw(s)); }

bool waitReadable(Socket s, std::chrono::milliseconds timeout) {
  WSAPOLLFD p{raw(s), POLLRDNORM, 0};
  return ::WSAPoll(&p, 1, static_cast<INT>(timeout.count())) > 0;
}

// Winsock's poll reports a hang-up for a peer that only half-closed, so the
// reset is found by sending: a byte the peer will not read goes through
// until the connection is gone, and fails from then on.
bool waitHungUp(Socket s, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (::send(raw(s), " ", 1, 0) < 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

unsigned openDescriptors() { return 0; }

unsigned threadCount() {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  unsigned n = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
    n += entry.th32OwnerProcessID == GetCurrentProcessId();
  CloseHandle(snapshot);
  return n;
}

// Windows limits no process's file sizes.
bool limitFileSize(uint64_t) { return false; }

void restoreFileSizeLimit() {}

}  // namespace testplatform
