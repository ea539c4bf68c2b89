// The network on Windows around the connections themselves: Winsock's
// service names, the listener's options, which accept failures pass, and
// the system's texts for errors.
#include "os/os.hpp"
#include "os/windows/win32.hpp"

namespace os {

void startNetwork() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

namespace {

// Win32 and Winsock codes come in the system's category.
bool isSystemError(const std::error_code& ec) { return ec.category() == std::system_category(); }

}  // namespace

// Winsock's lookup keeps its result per thread.
std::optional<uint16_t> tcpServicePort(const std::string& name) {
  startNetwork();
  const servent* found = getservbyname(name.c_str(), "tcp");
  if (!found) return std::nullopt;
  return ntohs(static_cast<u_short>(found->s_port));
}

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
  std::string s = win32::narrow(text);
  LocalFree(buffer);
  return s;
}

}  // namespace os
