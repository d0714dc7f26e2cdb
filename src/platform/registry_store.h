// Registry values below the module's four root keys, each routine opening and closing its
// key within the call. Shared by the registry functions, the persistent environment and
// the version query.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstddef>
#include <string>
#include <vector>

namespace karvo {

constexpr int kRootKeyCount = 4;
constexpr DWORD kRegistryValueSize = 1024;

// The predefined key for a root index (KEY_CLASSES_ROOT .. KEY_USERS), or null outside 0..3.
[[nodiscard]] HKEY root_key(long index) noexcept;

// Each answers 1 on success and 0 on failure. An index outside 0..3 fails like an
// unopenable key. The read fills `buffer` (kRegistryValueSize bytes) and tells the number
// of bytes the system stored in `*size` when size is not null.
[[nodiscard]] int registry_read_value(long root, const char* subkey, const char* name, char* buffer,
                                      DWORD* size = nullptr) noexcept;
[[nodiscard]] int registry_write_string(long root, const char* subkey, const char* name, const char* text) noexcept;
[[nodiscard]] int registry_write_binary(long root, const char* subkey, const char* name, const void* data,
                                        DWORD size) noexcept;

// The typed layer of karvo.ext and the persistent environment, in UTF-16: any predefined
// key, an optional view (0, KEY_WOW64_32KEY or KEY_WOW64_64KEY), values of any size. Data
// is the bytes as stored, so string types hold UTF-16 units. Each answers ERROR_SUCCESS or
// the system's code.
[[nodiscard]] LONG registry_query(HKEY root, const wchar_t* subkey, const wchar_t* name, REGSAM view, DWORD& type,
                                  std::string& data) noexcept;
// Creates the key (and every missing key of its path) when needed.
[[nodiscard]] LONG registry_set(HKEY root, const wchar_t* subkey, const wchar_t* name, REGSAM view, DWORD type,
                                const void* data, DWORD size) noexcept;
[[nodiscard]] LONG registry_delete_value(HKEY root, const wchar_t* subkey, const wchar_t* name, REGSAM view) noexcept;
// Deletes the key only when it holds neither subkeys nor values (ERROR_DIR_NOT_EMPTY).
[[nodiscard]] LONG registry_delete_empty_key(HKEY root, const wchar_t* subkey, REGSAM view) noexcept;
[[nodiscard]] LONG registry_subkeys(HKEY root, const wchar_t* subkey, REGSAM view,
                                    std::vector<std::wstring>& names) noexcept;

struct RegistryValue {
  std::wstring name;
  DWORD type = REG_NONE;
  std::string data;
};
[[nodiscard]] LONG registry_values(HKEY root, const wchar_t* subkey, REGSAM view,
                                   std::vector<RegistryValue>& values) noexcept;

// The UTF-16 units of string data up to its first zero unit (its terminator, when stored);
// an odd last byte is no unit.
[[nodiscard]] size_t registry_text_units(const std::string& data) noexcept;
inline const wchar_t* registry_text(const std::string& data) noexcept {
  return reinterpret_cast<const wchar_t*>(data.data());
}

}  // namespace karvo
