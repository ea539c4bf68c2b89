#pragma once
// Every operating-system service the server uses, behind one interface.
// The build picks the files that implement it: on a POSIX system,
// unix/common.cpp with unix/linux.cpp (Linux) or unix/other.cpp (any other);
// on Windows, windows/windows.cpp. Where the system cannot move pages,
// any/remap_by_copy.cpp copies them. What reaches the wire does not depend
// on which files they are.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace os {

// ---- The process ----------------------------------------------------------

// Standard output and error pass bytes through unchanged (a line feed stays
// a line feed); call before anything is written.
void setUpStandardStreams();
// Ctrl+C and its kind end the process at once, with no further output.
void endAtOnceOnInterrupt();
// Raises this process's limit on open descriptors as far as it may go.
void raiseDescriptorLimit();
// Fixes the allocator's thresholds for bodies of many sizes.
void tuneAllocator();
// Writes all of `bytes` with as few system calls as the stream allows;
// failures are ignored. A console shows UTF-8 text as such.
void writeStandardOutput(std::string_view bytes);
void writeStandardError(std::string_view bytes);

// ---- Time -----------------------------------------------------------------

// Wall-clock seconds since the Unix epoch, from the cheapest clock that is
// exact to the second (read once per request).
std::time_t coarseUnixSeconds();
// Wall-clock milliseconds since the Unix epoch.
int64_t unixMillis();
// The calendar fields of `t`, in UTC and in the local time zone.
std::tm utcCalendar(std::time_t t);
std::tm localCalendar(std::time_t t);

// ---- Memory pages ---------------------------------------------------------

// `n` bytes of zeroed, readable and writable pages, faulted in where the
// system allows it; nullptr when there is no memory for them.
void* mapPages(size_t n);
// Moves `p` (`oldSize` bytes from mapPages) to `newSize` bytes, keeping the
// contents; nullptr (with `p` untouched) when there is no memory.
void* remapPages(void* p, size_t oldSize, size_t newSize);
void unmapPages(void* p, size_t n);

// ---- Spill files ----------------------------------------------------------

// An open file: a descriptor, or a handle on Windows.
using File = std::intptr_t;
inline constexpr File kNoFile = -1;

// Where temporary files go when the settings name no directory.
std::string defaultSpillDirectory();
// A new file in `directory` that no other process can open and that is gone
// once closed, even when the process dies; kNoFile when none can be made.
File openSpillFile(const std::string& directory);
// Claims disk space for the first `size` bytes, so a full disk fails here.
bool reserveFileSpace(File f, uint64_t size);
// Writes all `n` bytes at `offset`; false when the file would not take them.
bool writeFileAt(File f, const char* p, size_t n, uint64_t offset);
// Reads up to `n` bytes at `offset`; returns how many (fewer at the end or on failure).
size_t readFileAt(File f, char* p, size_t n, uint64_t offset);
void closeFile(File f);

// ---- Network --------------------------------------------------------------

// The port of a TCP service name ("http"), in host order.
std::optional<uint16_t> tcpServicePort(const std::string& name);
// Options for a listener before it binds: a port in use by any other
// socket must fail the bind, while a restart is not kept off its port by
// the previous run's closing connections.
void prepareListener(asio::ip::tcp::acceptor& acceptor, std::error_code& ec);
// Whether accepting may work again later (a reset or aborted pending
// connection, a lack of descriptors or memory).
bool isTemporaryAcceptError(const std::error_code& ec);
// The system call an accept failure is reported under ("accept4").
const char* acceptCallName();
// The system's text for an error, as log lines show it.
std::string osText(const std::error_code& ec);
// Completes when the socket has bytes (or an end or error) to read. The
// wait is served by the same mechanism as the socket's reads and writes (no
// helper thread of the I/O library on any system).
asio::awaitable<void> waitReadable(asio::ip::tcp::socket& socket, std::error_code& ec);
// For bytes the socket would not take at once: completes when it has room
// for more. Where the system takes the bytes with the wait itself (Windows:
// an overlapped send on the completion port, where a wait for room would go
// through the I/O library's select() thread), it returns how many it sent;
// elsewhere 0, and the caller sends them now that there is room.
asio::awaitable<size_t> sendWhenWritable(asio::ip::tcp::socket& socket,
                                         std::span<const asio::const_buffer> bytes, std::error_code& ec);

// ---- Diagnostics ----------------------------------------------------------

// The calling thread's stack, one frame a line, at most `maxBytes` long.
std::string backtraceText(size_t maxBytes);

}  // namespace os
