#include "config/environment.h"

#include <atomic>
#include <cstring>
#include <cwchar>
#include <initializer_list>
#include <new>

#include "core/raii.h"
#include "platform/registry_store.h"
#include "platform/run_process.h"

namespace karvo {
namespace {

constexpr long kUserRoot = 1;     // KEY_CURRENT_USER
constexpr long kMachineRoot = 2;  // KEY_LOCAL_MACHINE

// -1 until the first question; every thread would store the same answer.
std::atomic<int> g_nt_platform_state{-1};

// Appends into a fixed buffer and remembers whether anything did not fit.
class BoundedText {
 public:
  BoundedText(char* out, size_t size) noexcept : out_(out), size_(size) {
    if (size_) out_[0] = '\0';
  }
  void put(char c) noexcept {
    if (len_ + 1 >= size_) {
      fits_ = false;
      return;
    }
    out_[len_++] = c;
    out_[len_] = '\0';
  }
  void put(const char* s, size_t n) noexcept {
    for (size_t i = 0; i < n && fits_; ++i) put(s[i]);
  }
  void put(const char* s) noexcept { put(s, std::strlen(s)); }
  void repeat(char c, size_t n) noexcept {
    for (size_t i = 0; i < n && fits_; ++i) put(c);
  }
  // True when everything fitted; otherwise the buffer is left empty.
  [[nodiscard]] bool finish() noexcept {
    if (!fits_ && size_) out_[0] = '\0';
    return fits_ && size_;
  }

 private:
  char* out_;
  size_t size_;
  size_t len_ = 0;
  bool fits_ = true;
};

// One argument, quoted as CommandLineToArgvW and the C runtime split command lines: inside
// quotes, backslashes are literal unless they precede a quote, so a run of n backslashes
// before a quote is written as 2n + 1 followed by the quote, and before the closing quote as 2n.
// The pieces form one argument, so a run of backslashes may continue into the next piece.
void put_quoted_argument(BoundedText& line, std::initializer_list<const char*> pieces) noexcept {
  line.put('"');
  size_t backslashes = 0;
  for (const char* piece : pieces) {
    for (const char* p = piece; *p; ++p) {
      if (*p == '\\') {
        ++backslashes;
        continue;
      }
      line.repeat('\\', *p == '"' ? backslashes * 2 + 1 : backslashes);
      backslashes = 0;
      line.put(*p);
    }
  }
  line.repeat('\\', backslashes * 2);
  line.put('"');
}

[[nodiscard]] bool read_env(long root, const char* key, const char* name, char (&value)[kEnvValueSize]) noexcept {
  value[0] = '\0';
  if (nt_platform()) {
    DWORD size = 0;
    if (!registry_read_value(root, key, name, value, &size)) {
      value[0] = '\0';
      return false;
    }
    // Data that fills the whole buffer without a terminator does not fit as a string.
    if (size >= kEnvValueSize) {
      if (value[kEnvValueSize - 1] != '\0') {
        value[0] = '\0';
        return false;
      }
    } else {
      value[size] = '\0';
    }
    return true;
  }
  const DWORD n = GetEnvironmentVariableA(name, value, kEnvValueSize);
  // An answer of the buffer's size or more is the size needed: the buffer holds no value.
  if (n == 0 || n >= kEnvValueSize) {
    value[0] = '\0';
    return false;
  }
  return true;
}

}  // namespace

bool nt_platform() noexcept {
  int state = g_nt_platform_state.load(std::memory_order_relaxed);
  if (state < 0) {
    OSVERSIONINFOA info;
    std::memset(&info, 0, sizeof info);
    info.dwOSVersionInfoSize = sizeof info;  // 148: the plain structure
#if defined(_MSC_VER)
#pragma warning(suppress : 4996)
#endif
    const BOOL ok = GetVersionExA(&info);
    state = ok && info.dwPlatformId == VER_PLATFORM_WIN32_NT ? 1 : 0;
    g_nt_platform_state.store(state, std::memory_order_relaxed);
  }
  return state == 1;
}

void force_nt_platform_state(int state) noexcept {
  g_nt_platform_state.store(state < 0 ? -1 : (state ? 1 : 0), std::memory_order_relaxed);
}

bool build_winset_command_line(const char* host_path, const char* name, const char* value, char* out,
                               size_t size) noexcept {
  BoundedText line(out, size);
  const char* last_backslash = std::strrchr(host_path, '\\');
  // winset sits beside the host program. A path without a directory has nowhere to look,
  // and a quote cannot appear in a Windows path, so such a path is not trusted either.
  if (!last_backslash || std::strchr(host_path, '"')) return false;
  // winset splits its argument at the first '=': a name holding one would set another variable.
  if (!*name || std::strchr(name, '=')) return false;
  // The program path is quoted too, so that a directory with blanks names one program only.
  line.put('"');
  line.put(host_path, static_cast<size_t>(last_backslash - host_path) + 1);
  line.put("winset\" ");
  put_quoted_argument(line, {name, "=", value});
  return line.finish();
}

bool winset_command_line(const char* name, const char* value, char (&out)[kCommandLineSize]) noexcept {
  out[0] = '\0';
  char host[kHostPathSize];
  const DWORD n = GetModuleFileNameA(nullptr, host, kHostPathSize);
  // A path that filled the buffer was cut: running from a cut path could start another program.
  if (n == 0 || n >= kHostPathSize) return false;
  host[n] = '\0';
  return build_winset_command_line(host, name, value, out, kCommandLineSize);
}

bool set_persistent_env(const char* name, const char* value, long broadcast) noexcept {
  if (nt_platform()) {
    const bool written = registry_write_string(kUserRoot, kUserEnvKey, name, value) != 0;
    if (broadcast) {
      static const char kEnvironment[] = "Environment";
      SendMessageA(HWND_BROADCAST, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(kEnvironment));
    }
    return written;
  }
  char line[kCommandLineSize];
  if (!winset_command_line(name, value, line)) return false;
  return run_process(line, 1) != 0;
}

bool read_system_env(const char* name, char (&value)[kEnvValueSize]) noexcept {
  return read_env(kMachineRoot, kSystemEnvKey, name, value);
}

bool read_user_env(const char* name, char (&value)[kEnvValueSize]) noexcept {
  return read_env(kUserRoot, kUserEnvKey, name, value);
}

DWORD expand_env(const char* text, char* out, DWORD size) noexcept {
  if (size) out[0] = '\0';
  // The system expands texts of up to 32K characters; a longer one is converted into a
  // counted UTF-16 string that cannot hold it, which Wine does not check before reading it.
  if (std::strlen(text) >= kExpandTextLimit) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  SetLastError(ERROR_SUCCESS);
  const DWORD n = ExpandEnvironmentStringsA(text, out, size);
  // An expansion longer than the system's counted strings hold (32K characters) is cut:
  // Wine then answers the whole size, fills the buffer only so far and says so in the last
  // error. A cut text is no expansion.
  if (n != 0 && n <= size && GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    out[0] = '\0';
    return 0;
  }
  return n;
}

namespace {

HKEY scope_root(EnvScope scope) noexcept { return scope == EnvScope::kSystem ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }
const wchar_t* scope_key(EnvScope scope) noexcept { return scope == EnvScope::kSystem ? kSystemEnvKeyW : kUserEnvKeyW; }

bool is_string_type(DWORD type) noexcept { return type == REG_SZ || type == REG_EXPAND_SZ; }

// Registry string data as text: up to its first zero unit (the terminator, when stored).
std::wstring stored_text(const std::string& data) { return std::wstring(registry_text(data), registry_text_units(data)); }

DWORD process_get(const wchar_t* name, std::wstring& value) {
  DWORD size = 256;
  for (int attempt = 0; attempt < 8; ++attempt) {
    value.resize(size);
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(name, &value[0], size);
    if (n == 0) {
      const DWORD code = GetLastError();
      if (code != ERROR_SUCCESS) return code;
      value.clear();  // set, and empty
      return 0;
    }
    if (n < size) {
      value.resize(n);
      return 0;
    }
    size = n + 1;  // the size needed, its terminator included
  }
  return ERROR_MORE_DATA;
}

}  // namespace

DWORD env_get(EnvScope scope, const wchar_t* name, EnvVariable& out) noexcept {
  try {
    out.name = name;
    out.expandable = false;
    if (scope == EnvScope::kProcess) return process_get(name, out.value);
    DWORD type = REG_NONE;
    std::string data;
    const LONG status = registry_query(scope_root(scope), scope_key(scope), name, 0, type, data);
    if (status != ERROR_SUCCESS) return static_cast<DWORD>(status);
    // Only strings are variables; a value of another type is not one.
    if (!is_string_type(type)) return ERROR_ENVVAR_NOT_FOUND;
    out.value = stored_text(data);
    out.expandable = type == REG_EXPAND_SZ;
    return 0;
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

DWORD env_list(EnvScope scope, std::vector<EnvVariable>& out) noexcept {
  try {
    out.clear();
    if (scope == EnvScope::kProcess) {
      const unique_env_block owner(GetEnvironmentStringsW());
      if (!owner) return GetLastError();
      const wchar_t* block = owner.get();
      size_t count = 0;
      for (const wchar_t* p = block; *p; p += std::wcslen(p) + 1) ++count;
      out.reserve(count);
      for (const wchar_t* p = block; *p; p += std::wcslen(p) + 1) {
        // "=C:=C:\dir" and its kin keep each drive's current directory; they are no variables.
        const wchar_t* eq = std::wcschr(p + 1, L'=');
        if (*p == L'=' || !eq) continue;
        EnvVariable v;
        v.name.assign(p, static_cast<size_t>(eq - p));
        v.value = eq + 1;
        out.push_back(std::move(v));
      }
      return 0;
    }
    std::vector<RegistryValue> values;
    const LONG status = registry_values(scope_root(scope), scope_key(scope), 0, values);
    if (status != ERROR_SUCCESS) return static_cast<DWORD>(status);
    out.reserve(values.size());
    for (const RegistryValue& r : values) {
      if (!is_string_type(r.type)) continue;
      EnvVariable v;
      v.name = r.name;
      v.value = stored_text(r.data);
      v.expandable = r.type == REG_EXPAND_SZ;
      out.push_back(std::move(v));
    }
    return 0;
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

DWORD env_set(EnvScope scope, const wchar_t* name, const wchar_t* value, EnvKind kind) noexcept {
  if (scope == EnvScope::kProcess) return SetEnvironmentVariableW(name, value) ? 0 : GetLastError();
  DWORD type = REG_SZ;
  if (kind == EnvKind::kExpandable) type = REG_EXPAND_SZ;
  if (kind == EnvKind::kKeep) {
    EnvVariable old;
    if (env_get(scope, name, old) == 0)
      type = old.expandable ? REG_EXPAND_SZ : REG_SZ;
    else
      type = std::wcschr(value, L'%') ? REG_EXPAND_SZ : REG_SZ;
  }
  return static_cast<DWORD>(registry_set(scope_root(scope), scope_key(scope), name, 0, type, value,
                                         static_cast<DWORD>((std::wcslen(value) + 1) * sizeof(wchar_t))));
}

DWORD env_unset(EnvScope scope, const wchar_t* name) noexcept {
  DWORD code;
  if (scope == EnvScope::kProcess)
    code = SetEnvironmentVariableW(name, nullptr) ? 0 : GetLastError();
  else
    code = static_cast<DWORD>(registry_delete_value(scope_root(scope), scope_key(scope), name, 0));
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_ENVVAR_NOT_FOUND ? 0 : code;
}

void broadcast_env_change(DWORD timeout_ms) noexcept {
  static const char kEnvironment[] = "Environment";
  DWORD_PTR result = 0;
  (void)SendMessageTimeoutA(HWND_BROADCAST, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(kEnvironment),
                            SMTO_ABORTIFHUNG, timeout_ms, &result);
}

DWORD expand_env_string(const wchar_t* text, std::wstring& out) noexcept {
  try {
    // The system expands texts of up to 32K characters (see expand_env).
    if (std::wcslen(text) >= kExpandTextLimit) return ERROR_INSUFFICIENT_BUFFER;
    DWORD size = 256;
    for (int attempt = 0; attempt < 8; ++attempt) {
      out.resize(size);
      SetLastError(ERROR_SUCCESS);
      const DWORD n = ExpandEnvironmentStringsW(text, &out[0], size);
      if (n == 0) return GetLastError() ? GetLastError() : ERROR_GEN_FAILURE;
      // A cut expansion (longer than the system's counted strings) is no expansion.
      if (n <= size && GetLastError() == ERROR_INSUFFICIENT_BUFFER) return ERROR_INSUFFICIENT_BUFFER;
      if (n <= size) {
        out.resize(n - 1);  // less the terminator
        return 0;
      }
      size = n;
    }
    return ERROR_MORE_DATA;
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

}  // namespace karvo
