#include "platform/registry_store.h"

#include <cstring>
#include <new>
#include <utility>

#include "core/raii.h"
#include "core/wide.h"

namespace karvo {

namespace {

// The system counts a key path or a value name in bytes in 16 bits. Wine cuts a longer
// one to its first units instead of refusing it, so a call named another key: one that
// the path begins with (Software\A followed by 33,000 backslashes and B read and would
// have written Software\A). Such a name reaches no call; it fails as a bad parameter.
template <class Char>
[[nodiscard]] bool names_fit(const Char* subkey, const Char* name = nullptr) noexcept {
  return (!subkey || within_longest_path(subkey)) && (!name || within_longest_path(name));
}

}  // namespace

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
  // Counted in ANSI bytes: a byte gives at most one unit, so no more bytes than that fit.
  if (!names_fit(subkey, name)) {
    SetLastError(ERROR_INVALID_PARAMETER);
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

// The classic functions speak the ANSI code page; the store speaks UTF-16, as the system
// does inside (the A functions convert in just this way).
bool ansi_to_wide(const char* text, std::wstring& out) noexcept {
  try {
    out.clear();
    if (!*text) return true;
    const int n = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (n <= 0) return false;
    out.resize(static_cast<size_t>(n));
    if (MultiByteToWideChar(CP_ACP, 0, text, -1, &out[0], n) <= 0) return false;
    out.resize(static_cast<size_t>(n - 1));
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool is_string_type(DWORD type) noexcept { return type == REG_SZ || type == REG_EXPAND_SZ; }

int write_value(long root, const char* subkey, const char* name, DWORD type, const BYTE* data, DWORD size) noexcept {
  const HKEY base = root_key(root);
  if (!base) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  LONG status = ERROR_NOT_ENOUGH_MEMORY;
  {
    std::wstring wide_key, wide_name, wide_text;
    if (ansi_to_wide(subkey, wide_key) && ansi_to_wide(name, wide_name)) {
      if (is_string_type(type)) {
        // The string and its terminator, as the system would store the ANSI text.
        if (ansi_to_wide(reinterpret_cast<const char*>(data), wide_text))
          status = registry_set(base, wide_key.c_str(), wide_name.c_str(), 0, type, wide_text.c_str(),
                                static_cast<DWORD>((wide_text.size() + 1) * sizeof(wchar_t)));
      } else {
        status = registry_set(base, wide_key.c_str(), wide_name.c_str(), 0, type, data, size);
      }
    }
  }
  if (status != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(status));
    return 0;
  }
  return 1;
}

// Answers into `data` a value of any size: the size the system asks for may change between
// two calls (another program writes), so a few tries settle it.
LONG query_open(HKEY key, const wchar_t* name, DWORD& type, std::string& data) {
  DWORD size = 256;
  for (int attempt = 0; attempt < 8; ++attempt) {
    data.resize(size);
    DWORD n = size;
    const LONG status = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data[0]), &n);
    if (status == ERROR_SUCCESS) {
      data.resize(n <= size ? n : size);
      return status;
    }
    if (status != ERROR_MORE_DATA) return status;
    size = n > size ? n : size * 2;
  }
  return ERROR_MORE_DATA;
}

using DeleteKeyEx = LONG(WINAPI*)(HKEY, LPCWSTR, REGSAM, DWORD);

// RegDeleteKeyExW reaches the other view; it exists from XP x64 on, so it is looked up.
LONG delete_key(HKEY root, const wchar_t* subkey, REGSAM view) noexcept {
  if (view != 0) {
    if (HMODULE advapi = GetModuleHandleA("advapi32.dll")) {
      auto* ex = reinterpret_cast<DeleteKeyEx>(reinterpret_cast<void*>(GetProcAddress(advapi, "RegDeleteKeyExW")));
      if (ex) return ex(root, subkey, view, 0);
    }
  }
  return RegDeleteKeyW(root, subkey);
}

}  // namespace

int registry_write_string(long root, const char* subkey, const char* name, const char* text) noexcept {
  return write_value(root, subkey, name, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(text),
                     static_cast<DWORD>(std::strlen(text) + 1));
}

int registry_write_binary(long root, const char* subkey, const char* name, const void* data, DWORD size) noexcept {
  return write_value(root, subkey, name, REG_BINARY, static_cast<const BYTE*>(data), size);
}

LONG registry_query(HKEY root, const wchar_t* subkey, const wchar_t* name, REGSAM view, DWORD& type,
                    std::string& data) noexcept {
  if (!names_fit(subkey, name)) return ERROR_INVALID_PARAMETER;
  try {
    unique_hkey key;
    const LONG status = RegOpenKeyExW(root, subkey, 0, KEY_QUERY_VALUE | view, key.put());
    if (status != ERROR_SUCCESS) return status;
    return query_open(key.get(), name, type, data);
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

LONG registry_set(HKEY root, const wchar_t* subkey, const wchar_t* name, REGSAM view, DWORD type, const void* data,
                  DWORD size) noexcept {
  if (!names_fit(subkey, name)) return ERROR_INVALID_PARAMETER;
  unique_hkey key;
  wchar_t empty_class[] = L"";
  const LONG status = RegCreateKeyExW(root, subkey, 0, empty_class, REG_OPTION_NON_VOLATILE, KEY_WRITE | view,
                                      nullptr, key.put(), nullptr);
  if (status != ERROR_SUCCESS) return status;
  return RegSetValueExW(key.get(), name, 0, type, static_cast<const BYTE*>(data), size);
}

LONG registry_delete_value(HKEY root, const wchar_t* subkey, const wchar_t* name, REGSAM view) noexcept {
  if (!names_fit(subkey, name)) return ERROR_INVALID_PARAMETER;
  unique_hkey key;
  const LONG status = RegOpenKeyExW(root, subkey, 0, KEY_SET_VALUE | view, key.put());
  if (status != ERROR_SUCCESS) return status;
  return RegDeleteValueW(key.get(), name);
}

LONG registry_delete_empty_key(HKEY root, const wchar_t* subkey, REGSAM view) noexcept {
  if (!names_fit(subkey)) return ERROR_INVALID_PARAMETER;
  {
    unique_hkey key;
    LONG status = RegOpenKeyExW(root, subkey, 0, KEY_QUERY_VALUE | view, key.put());
    if (status != ERROR_SUCCESS) return status;
    DWORD subkeys = 0, values = 0;
    status = RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr,
                              nullptr, nullptr, nullptr);
    if (status != ERROR_SUCCESS) return status;
    // The system deletes a key with its values; only an empty one is meant to go.
    if (subkeys != 0 || values != 0) return ERROR_DIR_NOT_EMPTY;
  }
  return delete_key(root, subkey, view);
}

LONG registry_subkeys(HKEY root, const wchar_t* subkey, REGSAM view, std::vector<std::wstring>& names) noexcept {
  if (!names_fit(subkey)) return ERROR_INVALID_PARAMETER;
  try {
    names.clear();
    unique_hkey key;
    LONG status = RegOpenKeyExW(root, subkey, 0, KEY_ENUMERATE_SUB_KEYS | view, key.put());
    if (status != ERROR_SUCCESS) return status;
    wchar_t name[256];  // a key name holds at most 255 characters
    for (DWORD i = 0;; ++i) {
      DWORD n = sizeof name / sizeof name[0];
      status = RegEnumKeyExW(key.get(), i, name, &n, nullptr, nullptr, nullptr, nullptr);
      if (status == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
      if (status != ERROR_SUCCESS) return status;
      names.emplace_back(name, n);
    }
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

LONG registry_values(HKEY root, const wchar_t* subkey, REGSAM view, std::vector<RegistryValue>& values) noexcept {
  if (!names_fit(subkey)) return ERROR_INVALID_PARAMETER;
  try {
    values.clear();
    unique_hkey key;
    LONG status = RegOpenKeyExW(root, subkey, 0, KEY_QUERY_VALUE | view, key.put());
    if (status != ERROR_SUCCESS) return status;
    DWORD name_max = 0, data_max = 0;
    status = RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &name_max,
                              &data_max, nullptr, nullptr);
    if (status != ERROR_SUCCESS) return status;
    std::wstring name(name_max + 1, L'\0');
    std::string data(data_max + 1, '\0');
    int retries = 0;
    for (DWORD i = 0;;) {
      DWORD n = static_cast<DWORD>(name.size());
      DWORD size = static_cast<DWORD>(data.size());
      DWORD type = REG_NONE;
      status = RegEnumValueW(key.get(), i, &name[0], &n, nullptr, &type, reinterpret_cast<BYTE*>(&data[0]), &size);
      if (status == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
      if (status == ERROR_MORE_DATA) {
        if (++retries > 8) return status;
        // The value grew since the key was asked: larger buffers, the same index again.
        name.resize(name.size() * 2 + 256);  // in units, as the system counts a name
        data.resize((size > data.size() ? size : data.size() * 2) + 1);
        continue;
      }
      if (status != ERROR_SUCCESS) return status;
      RegistryValue v;
      v.name.assign(name.data(), n);
      v.type = type;
      v.data.assign(data.data(), size <= data.size() ? size : data.size());
      values.push_back(std::move(v));
      ++i;
      retries = 0;
    }
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

size_t registry_text_units(const std::string& data) noexcept {
  const size_t units = data.size() / sizeof(wchar_t);
  const wchar_t* text = registry_text(data);
  size_t n = 0;
  while (n < units && text[n]) ++n;
  return n;
}

}  // namespace karvo
