// Spill files on Windows: temporary files deleted on close, read and
// written at an offset.
#include <atomic>

#include "os/os.hpp"
#include "os/windows/win32.hpp"

namespace os {
namespace {

OVERLAPPED at(uint64_t offset) {
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(offset);
  o.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return o;
}

// Bytes per ReadFile or WriteFile, whose counts are 32-bit.
constexpr size_t kMaxTransfer = 1u << 30;

}  // namespace

// The user's temporary folder (%TMP%, %TEMP% or the profile's).
std::string defaultSpillDirectory() {
  wchar_t path[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, path);
  if (n == 0 || n > MAX_PATH) return ".";
  return win32::narrow(std::wstring_view(path, n));
}

// Opened without sharing, and deleted by the system when its last handle
// closes, which the end of the process does too.
File openSpillFile(const std::string& directory) {
  static std::atomic<unsigned> serial{0};
  std::string base = directory;
  if (!base.empty() && base.back() != '\\' && base.back() != '/') base += '\\';
  base += "echo-server-" + std::to_string(GetCurrentProcessId()) + "-";
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::wstring path = win32::widen(base + std::to_string(serial.fetch_add(1)) + ".tmp");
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

}  // namespace os
