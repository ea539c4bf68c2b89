#pragma once
// Every operating-system service the server uses, behind one interface, in
// the sections below. The build picks the files that implement it: on a
// POSIX system, unix/common.cpp and unix/allocator.cpp with unix/linux.cpp and
// unix/linux_allowance.cpp (Linux) or unix/other.cpp (any other); on
// Windows, the files of windows/, one per section. Where the system cannot
// move pages, any/remap_by_copy.cpp copies them. What reaches the wire does
// not depend on which files they are. Connections are accepted and read by
// one of three backends: on Linux with the Asio it was written for,
// unix/epoll_connection.cpp, over Asio's reactor through
// unix/epoll_reactor.hpp; elsewhere any/stock_connection.cpp accepts, and
// any/ready_read.cpp reads, but on Windows windows/connection.cpp does.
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

// The connection backend's own part of a socket's read state, which only it
// reads; the build says which backend it is.
#ifdef ECHO_EPOLL_CONNECTIONS
#include "os/unix/epoll_read_state.hpp"
#else
#include "os/any/read_state.hpp"
#endif

namespace os {

// ---- The process ----------------------------------------------------------

// Standard output and error pass bytes through unchanged (a line feed stays
// a line feed); call before anything is written.
void setUpStandardStreams();
// Writes all of `bytes` with as few system calls as the stream allows;
// failures are ignored. A console shows UTF-8 text as such.
void writeStandardOutput(std::string_view bytes);
void writeStandardError(std::string_view bytes);
// Ctrl+C and its kind end the process at once, with no further output.
void endAtOnceOnInterrupt();
// Raises this process's limit on open descriptors as far as it may go.
void raiseDescriptorLimit();
// Fixes the allocator's thresholds for bodies of many sizes, and keeps it to
// at most `arenas` heaps for all threads together (where it keeps one per
// thread, each reserving address space of its own).
void tuneAllocator(unsigned arenas);
// Gives the pages of freed memory that the allocator still holds back to
// the system, where it can; for a moment of idleness, as it takes a while.
void returnFreeMemory();

// What the process is given of the machine, as the system limits it; 0 in
// a limit means none is set.
struct Allowance {
  unsigned cpus = 1;          // CPUs it may run on, a CPU quota rounded up; at least 1
  uint64_t descriptors = 0;   // open descriptors (the soft limit, once raised)
  uint64_t addressSpace = 0;  // bytes of address space
  uint64_t memory = 0;        // bytes of memory: a control group's or a job's limit
};
Allowance processAllowance();

// What an event loop and a thread cost of those limits on this system.
struct ThreadCosts {
  unsigned descriptorsPerLoop = 0;  // the loop's own descriptors (poller, wake-up, timer)
  uint64_t arenaReserve = 0;        // address space the allocator reserves for each heap it adds
};
ThreadCosts threadCosts();

// ---- Threads --------------------------------------------------------------

// A thread of the process's own, started with a stack of `stackBytes`.
using Thread = std::uintptr_t;
// Runs `body(arg)` on a new thread; false (and no thread) when the system
// will not make one.
bool startThread(size_t stackBytes, void (*body)(void*), void* arg, Thread& thread);
// Waits for the thread to end.
void joinThread(Thread thread);

// ---- Time -----------------------------------------------------------------

// Wall-clock seconds since the Unix epoch, from the cheapest clock that is
// exact to the second (read once per request).
std::time_t coarseUnixSeconds();
// Wall-clock milliseconds since the Unix epoch.
int64_t unixMillis();
// What the calling thread has used so far: CPU time, and how often it has
// waited of its own accord (blocked in a system call until woken), where
// the system counts that for a thread (`waitsKnown`).
struct ThreadUsage {
  uint64_t cpuNanos = 0;
  uint64_t waits = 0;
  bool waitsKnown = false;
};
ThreadUsage threadUsage();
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

#ifdef _WIN32
// Starts Winsock for the process the first time it is called; any socket
// call on Windows needs it done.
void startWinsock();
#endif

// The port of a TCP service name ("http"), in host order.
std::optional<uint16_t> tcpServicePort(const std::string& name);
// Options for a listener before it binds: a port in use by any other
// socket must fail the bind, while a restart is not kept off its port by
// the previous run's closing connections.
void prepareListener(asio::ip::tcp::acceptor& acceptor, std::error_code& ec);
// After listen: sets on the listener the options its connections inherit,
// where the system copies them to accepted sockets (Linux), so that a new
// connection costs no system call for them.
void passOnConnectionOptions(asio::ip::tcp::acceptor& acceptor);
// Takes a connection the non-blocking listener has queued into `socket`,
// opened on the event loop that will serve it, and returns the peer's
// address; `ec` would_block when none is queued. The socket comes
// non-blocking, with small writes sent at once (no Nagle delay).
asio::ip::tcp::endpoint acceptQueued(asio::ip::tcp::acceptor& acceptor, asio::ip::tcp::socket& socket,
                                     std::error_code& ec);
// The same once acceptQueued has found none queued: waits for the next
// connection, then takes it.
asio::awaitable<asio::ip::tcp::endpoint> acceptNext(asio::ip::tcp::acceptor& acceptor,
                                                    asio::ip::tcp::socket& socket, std::error_code& ec);
// Whether accepting may work again later (a reset or aborted pending
// connection, a lack of descriptors or memory).
bool isTemporaryAcceptError(const std::error_code& ec);
// The system call an accept failure is reported under: the one the
// connection backend makes ("accept4").
const char* acceptCallName();
// Whether a connection can move to another event loop between requests:
// not on Windows, where a socket stays with the completion port it was
// first bound to.
bool connectionsCanMove();
// Takes the socket off its event loop, open, with no operation pending;
// returns the system's handle for it, which moveIn() opens on another loop.
asio::ip::tcp::socket::native_handle_type moveOut(asio::ip::tcp::socket& socket, std::error_code& ec);
// Opens a handle from moveOut() as `socket`, on the loop `socket` was made
// for, as acceptQueued would have; on failure the handle is closed.
void moveIn(asio::ip::tcp::socket& socket, asio::ip::tcp::socket::native_handle_type handle,
            std::error_code& ec);
// The system's text for an error, as log lines show it.
std::string osText(const std::error_code& ec);
// Completes when the socket has bytes (or an end or error) to read. The
// wait is served by the same mechanism as the socket's reads and writes (no
// helper thread of the I/O library on any system).
asio::awaitable<void> waitReadable(asio::ip::tcp::socket& socket, std::error_code& ec);

// Where readArriving puts bytes. space() is asked for just before each
// read and settle() told how many bytes that read took (0 when none had
// come or it failed), so a buffer need only be taken once bytes are there
// and can be given back while the socket has none. space() is never empty.
class ReadSink {
 public:
  virtual std::span<char> space() = 0;
  virtual void settle(size_t n) = 0;

 protected:
  ~ReadSink() = default;
};

// What the reads of one socket carry from one to the next: whether the last
// one emptied the socket (then the next waits before it reads; otherwise
// it reads first), and the connection backend's own part, which only that
// backend reads.
struct ReadState {
  // First: the flag then takes the padding at its end, and the state stays
  // two words with the epoll backend's part.
  [[no_unique_address]] BackendReadState backend;
  bool drained = false;
};

// Reads what the socket has at once, without waiting; 0 with `ec`
// would_block when nothing has come yet. For a new connection's first
// request, which usually comes with it.
size_t readNow(asio::ip::tcp::socket& socket, ReadSink& sink, ReadState& state, std::error_code& ec);

// Reads into `sink` what the socket has, waiting for bytes first when it
// has none; completes with their count, or 0 with `ec` set (the end of the
// stream, a failure, a cancelled wait). The socket must come from
// acceptQueued or acceptNext, and `state` be this socket's own. On Linux's
// epoll reactor the read is an operation of the reactor itself and the
// kernel says what it left unread, so the descriptor, registered once,
// edge-triggered, is never re-armed: a request costs one wait, one read and
// one write. On Windows it is one overlapped receive into the sink's space,
// held while it is pending; elsewhere a wait followed by a read. On both, a
// read that fills less than its room counts as having emptied the socket.
asio::awaitable<size_t> readArriving(asio::ip::tcp::socket& socket, ReadSink& sink, ReadState& state,
                                     std::error_code& ec);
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
