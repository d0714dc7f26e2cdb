#include "platform/registry_store.h"

#include <cstring>

#include "core/raii.h"

namespace karvo {

HKEY root_key(long index) noexcept {
  static const HKEY kRoots[kRootKeyCount] = {HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_USERS};
  return index >= 0 && index < kRootKeyCount ? kRoots[index] : nullptr;
}

int registry_read_value(long root, const char* subkey, const char* name, char* buffer, DWORD* size) noexcept {
  const HKEY base = root_key(root);
  if (!base) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  unique_hkey key;
  LONG status = RegOpenKeyExA(base, subkey, 0, KEY_READ, key.put());
  if (status != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(status));
    return 0;
  }
  DWORD n = kRegistryValueSize;
  status = RegQueryValueExA(key.get(), name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &n);
  if (status != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(status));
    return 0;
  }
  if (size) *size = n;
  return 1;
}

namespace {

int write_value(long root, const char* subkey, const char* name, DWORD type, const BYTE* data, DWORD size) noexcept {
  const HKEY base = root_key(root);
  if (!base) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  unique_hkey key;
  char empty_class[] = "";
  LONG status = RegCreateKeyExA(base, subkey, 0, empty_class, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr,
                                key.put(), nullptr);
  if (status != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(status));
    return 0;
  }
  status = RegSetValueExA(key.get(), name, 0, type, data, size);
  if (status != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(status));
    return 0;
  }
  return 1;
}

}  // namespace

int registry_write_string(long root, const char* subkey, const char* name, const char* text) noexcept {
  return write_value(root, subkey, name, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(text),
                     static_cast<DWORD>(std::strlen(text) + 1));
}

int registry_write_binary(long root, const char* subkey, const char* name, const void* data, DWORD size) noexcept {
  return write_value(root, subkey, name, REG_BINARY, static_cast<const BYTE*>(data), size);
}

}  // namespace karvo
