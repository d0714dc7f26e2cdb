#include "config/ini_store.h"

#include <cstring>

namespace karvo {
namespace {

[[nodiscard]] bool has_line_break(const char* s) noexcept { return s && std::strpbrk(s, "\r\n") != nullptr; }

// The profile calls convert their narrow arguments into counted UTF-16 strings, which hold
// at most 32767 characters. Wine does not check that conversion and reads garbage, so a
// longer text never reaches the system.
constexpr size_t kSystemStringLimit = 32767;

[[nodiscard]] bool too_long(const char* s) noexcept { return s && std::strlen(s) >= kSystemStringLimit; }

// A file's full path must stay under MAX_PATH, the size of the buffers the profile calls
// build it in; for a bare name that path is the Windows directory, a backslash and the name.
// (Wine copies a longer one unbounded into such a buffer and crashes.)
[[nodiscard]] bool path_fits(const char* file) noexcept {
  const size_t n = std::strlen(file);
  if (n >= MAX_PATH) return false;
  if (std::strpbrk(file, "\\/") || (n >= 2 && file[1] == ':')) return true;
  char windows[MAX_PATH];
  const UINT w = GetWindowsDirectoryA(windows, MAX_PATH);
  return w > 0 && w < MAX_PATH && w + 1 + n < MAX_PATH;
}

[[nodiscard]] bool beyond_system_limits(const char* file, const char* section, const char* key,
                                        const char* value) noexcept {
  return !path_fits(file) || too_long(section) || too_long(key) || too_long(value);
}

}  // namespace

DWORD ini_read_value(const char* file, const char* section, const char* key, char (&value)[kIniValueSize]) noexcept {
  value[0] = '\0';
  if (beyond_system_limits(file, section, key, nullptr)) return 0;
  const DWORD n = GetPrivateProfileStringA(section, key, "", value, kIniValueSize, file);
  if (n >= kIniValueSize) {  // never more than size - 1; kept safe anyway
    value[kIniValueSize - 1] = '\0';
    return kIniValueSize - 1;
  }
  value[n] = '\0';
  return n;
}

DWORD ini_read_names(const char* file, const char* section, char (&list)[kIniListSize]) noexcept {
  list[0] = '\0';
  list[1] = '\0';
  if (beyond_system_limits(file, section, nullptr, nullptr)) return 0;
  DWORD n = GetPrivateProfileStringA(section, nullptr, "", list, kIniListSize, file);
  // The list ends with two zero bytes even when the system cut it; make sure of it.
  if (n > kIniListSize - 2) n = kIniListSize - 2;
  list[n] = '\0';
  list[n + 1] = '\0';
  return n;
}

bool ini_write_value(const char* file, const char* section, const char* key, const char* value) noexcept {
  if (has_line_break(section) || has_line_break(key) || has_line_break(value)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (beyond_system_limits(file, section, key, value)) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  return WritePrivateProfileStringA(section, key, value, file) != 0;
}

}  // namespace karvo
