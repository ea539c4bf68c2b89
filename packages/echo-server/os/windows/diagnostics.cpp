// Diagnostics on Windows: the calling thread's stack, as module and offset.
#include <cstdio>

#include "os/os.hpp"
#include "os/windows/win32.hpp"

namespace os {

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
