// Registry values below the module's four root keys, each routine opening and closing its
// key within the call. Shared by the registry functions, the persistent environment and
// the version query.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstddef>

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

}  // namespace karvo
