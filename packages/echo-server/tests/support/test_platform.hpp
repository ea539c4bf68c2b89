#pragma once
// The operating-system calls the tests make themselves: a plain blocking
// TCP client socket, and a limit on file sizes. test_platform_posix.cpp and
// test_platform_windows.cpp implement them.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace testplatform {

// A socket: a descriptor, or a Winsock SOCKET.
using Socket = std::intptr_t;
inline constexpr Socket kNoSocket = -1;

// A TCP connection to 127.0.0.1:`port`, with Nagle's delay off; kNoSocket
// when it cannot be made.
Socket connectLoopback(uint16_t port);
uint16_t localPort(Socket s);
// What one call sends or receives; 0 or less on an end or an error.
// Sending to a closed peer returns an error instead of raising a signal.
long sendSome(Socket s, const char* p, size_t n);
long receiveSome(Socket s, char* p, size_t n);
void shutdownSending(Socket s);
void closeSocket(Socket s);
// True when a receive would not block (bytes, an end or an error) within `timeout`.
bool waitReadable(Socket s, std::chrono::milliseconds timeout);
// True when the connection is gone at both ends within `timeout`: the peer
// reset it, or both sides have shut down sending. A peer that only
// half-closed gives false.
bool waitHungUp(Socket s, std::chrono::milliseconds timeout);

// The threads this process has now; 0 where the system does not tell.
unsigned threadCount();
// The descriptors this process has open now; 0 where the system has none
// to count (Windows' handles are not descriptors).
unsigned openDescriptors();

// Limits the size of any file this process writes to `bytes`, so writes
// past it fail; false where the system has no such limit.
bool limitFileSize(uint64_t bytes);
// Lifts the limit that limitFileSize() set.
void restoreFileSizeLimit();

}  // namespace testplatform
