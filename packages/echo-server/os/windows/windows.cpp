// The OS services on Windows: Win32 and Winsock in place of the POSIX calls.
#include "os/os.hpp"

// Not in sorted order: winsock2.h goes before windows.h, which (without
// WIN32_LEAN_AND_MEAN, which the build sets) brings in the older winsock.h
// that winsock2.h warns about or, with Microsoft's headers, clashes with.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on
#include <fcntl.h>
#include <io.h>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cstdio>

namespace os {
namespace {

// The exit status Windows gives a console program ended by Ctrl+C.
constexpr UINT kInterruptedStatus = 0xC000013A;

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

// A console is given the text as UTF-16, so it shows the UTF-8 bytes as the
// characters they encode whatever its code page; a file or pipe gets the
// bytes themselves.
void writeStandard(DWORD which, std::string_view bytes) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  DWORD mode;
  if (GetConsoleMode(h, &mode)) {
    std::wstring text = widen(bytes);
    std::wstring_view rest = text;
    while (!rest.empty()) {
      DWORD done = 0;
      if (!WriteConsoleW(h, rest.data(), static_cast<DWORD>(rest.size()), &done, nullptr) || done == 0)
        return;
      rest.remove_prefix(done);
    }
    return;
  }
  while (!bytes.empty()) {
    DWORD done = 0;
    if (!WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr) || done == 0) return;
    bytes.remove_prefix(done);
  }
}

// Unlike the default handling, which runs the C runtime's exit code while
// the server's threads are cut off wherever they stand, this ends the
// process on the spot.
BOOL WINAPI endAtOnce(DWORD) {
  TerminateProcess(GetCurrentProcess(), kInterruptedStatus);
  return TRUE;
}

void startWinsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

// Seconds and 100-nanosecond ticks between 1601-01-01, where FILETIME
// counts from, and the Unix epoch.
constexpr int64_t kEpochTicks = 116444736000000000;

int64_t ticksSinceUnixEpoch(const FILETIME& ft) {
  ULARGE_INTEGER t;
  t.LowPart = ft.dwLowDateTime;
  t.HighPart = ft.dwHighDateTime;
  return static_cast<int64_t>(t.QuadPart) - kEpochTicks;
}

OVERLAPPED at(uint64_t offset) {
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(offset);
  o.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return o;
}

// Bytes per ReadFile or WriteFile, whose counts are 32-bit.
constexpr size_t kMaxTransfer = 1u << 30;

}  // namespace

// Binary mode: the C runtime would otherwise write CR LF for every LF.
void setUpStandardStreams() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

void endAtOnceOnInterrupt() { SetConsoleCtrlHandler(endAtOnce, TRUE); }

// Sockets are kernel handles, which have no per-process limit to raise.
void raiseDescriptorLimit() {}

// The tuned thresholds belong to glibc's allocator; the Windows heap keeps
// its own policy, and reserves no address space per thread.
void tuneAllocator(unsigned) {}

// The heap gives back what it can by itself.
void returnFreeMemory() {}

void writeStandardOutput(std::string_view bytes) { writeStandard(STD_OUTPUT_HANDLE, bytes); }

void writeStandardError(std::string_view bytes) { writeStandard(STD_ERROR_HANDLE, bytes); }

// The system time as the scheduler last updated it: a memory read.
std::time_t coarseUnixSeconds() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  return static_cast<std::time_t>(ticksSinceUnixEpoch(ft) / 10000000);
}

int64_t unixMillis() {
  FILETIME ft;
  GetSystemTimePreciseAsFileTime(&ft);
  return ticksSinceUnixEpoch(ft) / 10000;
}

// The tick count, exact to the scheduler's tick (about 16 ms).
uint64_t coarseSteadyNanos() { return GetTickCount64() * 1000000u; }

// Kernel and user time together, in the units of 100 ns they are kept in.
uint64_t threadCpuNanos() {
  FILETIME created, ended, kernel, user;
  if (!GetThreadTimes(GetCurrentThread(), &created, &ended, &kernel, &user)) return 0;
  auto ticks = [](const FILETIME& ft) { return (uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime; };
  return (ticks(kernel) + ticks(user)) * 100;
}

std::tm utcCalendar(std::time_t t) {
  std::tm out{};
  gmtime_s(&out, &t);
  return out;
}

std::tm localCalendar(std::time_t t) {
  std::tm out{};
  localtime_s(&out, &t);
  return out;
}

// Committed at once, so a body that gets its memory can fill it.
void* mapPages(size_t n) { return VirtualAlloc(nullptr, n, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE); }

void unmapPages(void* p, size_t) { VirtualFree(p, 0, MEM_RELEASE); }

// The user's temporary folder (%TMP%, %TEMP% or the profile's).
std::string defaultSpillDirectory() {
  wchar_t path[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, path);
  if (n == 0 || n > MAX_PATH) return ".";
  return narrow(std::wstring_view(path, n));
}

// Opened without sharing, and deleted by the system when its last handle
// closes, which the end of the process does too.
File openSpillFile(const std::string& directory) {
  static std::atomic<unsigned> serial{0};
  std::string base = directory;
  if (!base.empty() && base.back() != '\\' && base.back() != '/') base += '\\';
  base += "echo-server-" + std::to_string(GetCurrentProcessId()) + "-";
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::wstring path = widen(base + std::to_string(serial.fetch_add(1)) + ".tmp");
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h != INVALID_HANDLE_VALUE) return reinterpret_cast<File>(h);
    if (GetLastError() != ERROR_FILE_EXISTS) break;
  }
  return kNoFile;
}

// Moving the end of a file that is not sparse allocates its clusters (the
// writes that follow fill them from the start, so nothing is zeroed twice).
bool reserveFileSpace(File f, uint64_t size) {
  FILE_END_OF_FILE_INFO info{};
  info.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  return SetFileInformationByHandle(reinterpret_cast<HANDLE>(f), FileEndOfFileInfo, &info, sizeof info);
}

bool writeFileAt(File f, const char* p, size_t n, uint64_t offset) {
  while (n > 0) {
    OVERLAPPED o = at(offset);
    DWORD done = 0;
    DWORD want = static_cast<DWORD>(n < kMaxTransfer ? n : kMaxTransfer);
    if (!WriteFile(reinterpret_cast<HANDLE>(f), p, want, &done, &o) || done == 0) return false;
    p += done;
    n -= done;
    offset += done;
  }
  return true;
}

size_t readFileAt(File f, char* p, size_t n, uint64_t offset) {
  size_t total = 0;
  while (total < n) {
    OVERLAPPED o = at(offset + total);
    DWORD done = 0;
    DWORD want = static_cast<DWORD>(n - total < kMaxTransfer ? n - total : kMaxTransfer);
    if (!ReadFile(reinterpret_cast<HANDLE>(f), p + total, want, &done, &o) || done == 0) break;
    total += done;
  }
  return total;
}

void closeFile(File f) { CloseHandle(reinterpret_cast<HANDLE>(f)); }

// Winsock's lookup keeps its result per thread.
std::optional<uint16_t> tcpServicePort(const std::string& name) {
  startWinsock();
  const servent* found = getservbyname(name.c_str(), "tcp");
  if (!found) return std::nullopt;
  return ntohs(static_cast<u_short>(found->s_port));
}

// Address reuse on Windows would let a second listener share the port; an
// exclusive one makes any other socket on the port fail the bind, and a
// restart still binds over connections in TIME_WAIT.
void prepareListener(asio::ip::tcp::acceptor& acceptor, std::error_code& ec) {
  BOOL on = TRUE;
  if (setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                 reinterpret_cast<const char*>(&on), sizeof on) != 0)
    ec.assign(WSAGetLastError(), std::system_category());
  else
    ec.clear();
}

namespace {

// Asio reports Win32 and Winsock codes in a category of its own.
bool isSystemError(const std::error_code& ec) {
  return ec.category() == std::system_category() || ec.category() == asio::error::get_system_category();
}

}  // namespace

bool isTemporaryAcceptError(const std::error_code& ec) {
  if (!isSystemError(ec)) return false;
  switch (ec.value()) {
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case ERROR_NETNAME_DELETED:
    case ERROR_CONNECTION_ABORTED:
    case WSAEMFILE:
    case WSAENOBUFS:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
    case WSAEINTR:
    case WSAEWOULDBLOCK:
    case WSAETIMEDOUT:
      return true;
    default:
      return false;
  }
}

const char* acceptCallName() { return "AcceptEx"; }

bool connectionsCanMove() { return false; }

asio::ip::tcp::socket::native_handle_type moveOut(asio::ip::tcp::socket& socket, std::error_code& ec) {
  ec = asio::error::operation_not_supported;
  return socket.native_handle();
}

void moveIn(asio::ip::tcp::socket&, asio::ip::tcp::socket::native_handle_type, std::error_code& ec) {
  ec = asio::error::operation_not_supported;
}

// The system's message for a Win32 or Winsock code, in the user's language,
// without its line end; the code itself where the system has no message.
std::string osText(const std::error_code& ec) {
  if (!isSystemError(ec)) return ec.message();
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(ec.value()), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (n == 0 || !buffer) return "error " + std::to_string(ec.value());
  std::wstring_view text(buffer, n);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
    text.remove_suffix(1);
  std::string s = narrow(text);
  LocalFree(buffer);
  return s;
}

// Asio waits for a stream socket's input with a zero-byte overlapped
// receive, which completes through the I/O completion port like every
// read and write.
asio::awaitable<void> waitReadable(asio::ip::tcp::socket& socket, std::error_code& ec) {
  return socket.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
}

// One overlapped receive straight into the sink's room, completed through
// the port: the system puts arriving bytes into it without a copy through
// the socket's own buffer, and a request costs one receive where a
// zero-byte receive (waitReadable) and a read after it cost two. The room
// is taken and held (a pooled slice on an idle connection, its page locked
// by the system) while the receive is pending; a cancel (the read deadline)
// aborts it. Every read waits on the port, so `state.drained` only tells the
// caller whether the room was filled.
asio::awaitable<size_t> readArriving(asio::ip::tcp::socket& socket, ReadSink& sink, ReadState& state,
                                     std::error_code& ec) {
  const std::span<char> room = sink.space();
  const size_t n = co_await socket.async_read_some(asio::buffer(room.data(), room.size()),
                                                   asio::redirect_error(asio::use_awaitable, ec));
  sink.settle(ec ? 0 : n);
  state.drained = !ec && n < room.size();
  co_return ec ? 0 : n;
}

// The bytes go out as one overlapped send, completed through the port once
// the system has taken them; a cancel (the write deadline) aborts it.
asio::awaitable<size_t> sendWhenWritable(asio::ip::tcp::socket& socket,
                                         std::span<const asio::const_buffer> bytes, std::error_code& ec) {
  return socket.async_write_some(bytes, asio::redirect_error(asio::use_awaitable, ec));
}

// Module and offset of each frame ("echo-server.exe+0x1a2b"): there is no
// symbol table to name them from.
std::string backtraceText(size_t maxBytes) {
  std::string text;
  void* frames[62];
  USHORT n = RtlCaptureStackBackTrace(0, 62, frames, nullptr);
  for (USHORT i = 0; i < n && text.size() < maxBytes; ++i) {
    HMODULE module = nullptr;
    char name[MAX_PATH] = "?";
    if (GetModuleHandleExA(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            static_cast<LPCSTR>(frames[i]), &module)) {
      DWORD len = GetModuleFileNameA(module, name, sizeof name);
      name[len < sizeof name ? len : sizeof name - 1] = '\0';
    }
    const char* base = name;
    for (const char* c = name; *c; ++c)
      if (*c == '\\' || *c == '/') base = c + 1;
    char line[MAX_PATH + 32];
    std::snprintf(line, sizeof line, "%s+0x%llx\n", base,
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(frames[i]) -
                                                  reinterpret_cast<uintptr_t>(module)));
    text += line;
  }
  if (text.size() > maxBytes) text.resize(maxBytes);
  return text;
}

}  // namespace os
