#include "config/ini_store.h"

#include <cstring>

namespace karvo {
namespace {

bool has_line_break(const char* s) noexcept { return s && std::strpbrk(s, "\r\n") != nullptr; }

}  // namespace

DWORD ini_read_value(const char* file, const char* section, const char* key, char (&value)[kIniValueSize]) noexcept {
  value[0] = '\0';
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
  return WritePrivateProfileStringA(section, key, value, file) != 0;
}

}  // namespace karvo
