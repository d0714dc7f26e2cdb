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

// The typed layer of karvo.ext: any predefined key, an optional view (0, KEY_WOW64_32KEY or
// KEY_WOW64_64KEY), values of any size. Each answers ERROR_SUCCESS or the system's code.
[[nodiscard]] LONG registry_query(HKEY root, const char* subkey, const char* name, REGSAM view, DWORD& type,
                                  std::string& data) noexcept;
// Creates the key (and every missing key of its path) when needed.
[[nodiscard]] LONG registry_set(HKEY root, const char* subkey, const char* name, REGSAM view, DWORD type,
                                const void* data, DWORD size) noexcept;
[[nodiscard]] LONG registry_delete_value(HKEY root, const char* subkey, const char* name, REGSAM view) noexcept;
// Deletes the key only when it holds neither subkeys nor values (ERROR_DIR_NOT_EMPTY).
[[nodiscard]] LONG registry_delete_empty_key(HKEY root, const char* subkey, REGSAM view) noexcept;
[[nodiscard]] LONG registry_subkeys(HKEY root, const char* subkey, REGSAM view, std::vector<std::string>& names) noexcept;

struct RegistryValue {
  std::string name;
  DWORD type = REG_NONE;
  std::string data;
};
[[nodiscard]] LONG registry_values(HKEY root, const char* subkey, REGSAM view,
                                   std::vector<RegistryValue>& values) noexcept;

}  // namespace karvo
