// The status convention of this family's plain functions: 0 for success, else the
// system's error code.
#pragma once

#include <winsock2.h>
#include <windows.h>

namespace karvo {

// The last error of a call that failed; never 0, so a failure is never read as success.
[[nodiscard]] inline unsigned long failure_code() noexcept {
  const DWORD code = GetLastError();
  return code ? code : ERROR_GEN_FAILURE;
}

}  // namespace karvo
