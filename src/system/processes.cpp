/*
 * Waits against the runtime clock rather than trusting one Sleep, and maps the shell's answer onto
 * a code where 0 means success.
 */
#include "system/processes.h"

#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>

#include <cstring>

namespace karvo {

long long clock_ticks() noexcept { return static_cast<long long>(std::clock()); }

void sleep_wait(long long period_ms) noexcept {
  const long long start = clock_ticks();
  const long long deadline = start + period_ticks(period_ms);
  // Sleep may end a little early on some systems; the clock decides.
  for (long long now = start; now < deadline; now = clock_ticks()) {
    long long ms = (deadline - now) * 1000 / CLOCKS_PER_SEC;
    // A remainder under one millisecond rounds down to 0, and Sleep(0) would make the loop spin.
    if (ms < 1) ms = 1;
    if (ms > 0x7FFFFFFF) ms = 0x7FFFFFFF;  // never INFINITE
    Sleep(static_cast<DWORD>(ms));
  }
}

long long shell_open(const char* file) noexcept {
  if (std::strlen(file) > kLongestShellFile) return SE_ERR_FNF;
  const HINSTANCE result = ShellExecuteA(nullptr, "open", file, nullptr, nullptr, SW_HIDE);
  const auto code = reinterpret_cast<INT_PTR>(result);
  // The shell's own 0 is a failure, so it becomes -1; 33 becomes 0 and 2 stays 2.
  return code > 32 ? 0 : (code == 0 ? -1 : static_cast<long long>(code));
}

}  // namespace karvo
