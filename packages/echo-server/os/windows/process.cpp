// The process on Windows: its standard streams, its end on Ctrl+C, and the
// limits and allocator that Windows leaves alone.
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "os/os.hpp"
#include "os/windows/win32.hpp"

namespace os {
namespace {

// The exit status Windows gives a console program ended by Ctrl+C.
constexpr UINT kInterruptedStatus = 0xC000013A;

// A console is given the text as UTF-16, so it shows the UTF-8 bytes as the
// characters they encode whatever its code page; a file or pipe gets the
// bytes themselves.
void writeStandard(DWORD which, std::string_view bytes) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  DWORD mode;
  if (GetConsoleMode(h, &mode)) {
    std::wstring text = win32::widen(bytes);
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

}  // namespace

// Binary mode: the C runtime would otherwise write CR LF for every LF.
void setUpStandardStreams() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

void writeStandardOutput(std::string_view bytes) { writeStandard(STD_OUTPUT_HANDLE, bytes); }

void writeStandardError(std::string_view bytes) { writeStandard(STD_ERROR_HANDLE, bytes); }

void endAtOnceOnInterrupt() { SetConsoleCtrlHandler(endAtOnce, TRUE); }

// Sockets are kernel handles, which have no per-process limit to raise.
void raiseDescriptorLimit() {}

// The tuned thresholds belong to glibc's allocator; the Windows heap keeps
// its own policy, and reserves no address space per thread.
void tuneAllocator(unsigned) {}

// The heap gives back what it can by itself.
void returnFreeMemory() {}

}  // namespace os
