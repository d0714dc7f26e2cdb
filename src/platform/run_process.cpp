#include "platform/run_process.h"

#include <winsock2.h>
#include <windows.h>

#include <cstring>
#include <vector>

#include "core/raii.h"

namespace karvo {

int run_process(const char* command_line, int wait) noexcept {
  // CreateProcessA may modify the command line it is given; the caller's text is read-only.
  std::vector<char> line;
  try {
    line.assign(command_line, command_line + std::strlen(command_line) + 1);
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  STARTUPINFOA startup;
  std::memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;  // 68 on every Windows
  PROCESS_INFORMATION info{};
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, NORMAL_PRIORITY_CLASS, nullptr, nullptr,
                      &startup, &info))
    return 0;
  unique_handle process(info.hProcess);
  unique_handle thread(info.hThread);
  if (wait) WaitForSingleObject(process.get(), INFINITE);
  // The thread handle goes first, then the process handle.
  thread.reset();
  process.reset();
  return 1;
}

}  // namespace karvo
