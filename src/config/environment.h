// The persistent environment: per-user and machine values kept in the registry on NT-family
// systems, delegated to the external `winset` program elsewhere; and expansion of %NAME%
// references against the running process's own environment.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstddef>
#include <string>
#include <vector>

#include "core/args.h"

namespace karvo {

constexpr DWORD kEnvValueSize = 1024;     // bytes of a value read back
constexpr DWORD kHostPathSize = 100;      // bytes of the host path the winset line starts from
constexpr size_t kCommandLineSize = 1024;  // bytes of the winset command line
constexpr size_t kExpandTextLimit = kLongestCountedText + 1;  // texts this long or longer are not expanded
#define KARVO_USER_ENV_KEY "Environment"
#define KARVO_SYSTEM_ENV_KEY "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment"
constexpr const char kUserEnvKey[] = KARVO_USER_ENV_KEY;
constexpr const char kSystemEnvKey[] = KARVO_SYSTEM_ENV_KEY;
// The same for the UTF-16 store.
constexpr const wchar_t kUserEnvKeyW[] = L"" KARVO_USER_ENV_KEY;
constexpr const wchar_t kSystemEnvKeyW[] = L"" KARVO_SYSTEM_ENV_KEY;

// True on an NT-family system. Asked once per process and remembered.
[[nodiscard]] bool nt_platform() noexcept;
// For the tests: -1 forgets the answer (asked again next time), 0 or 1 pretend one.
void force_nt_platform_state(int state) noexcept;

// Makes name=value persistent for the current user. True when the registry value was written
// (NT family) or winset was started and waited for (elsewhere). With `broadcast` non-zero an
// NT-family system also tells every top-level window that the environment changed, whether
// or not the write succeeded.
[[nodiscard]] bool set_persistent_env(const char* name, const char* value, long broadcast) noexcept;

// The machine-wide or per-user persistent value of `name` into `value`. False (and `value`
// empty) when the variable does not exist, cannot be read, or needs 1024 bytes or more.
[[nodiscard]] bool read_system_env(const char* name, char (&value)[kEnvValueSize]) noexcept;
[[nodiscard]] bool read_user_env(const char* name, char (&value)[kEnvValueSize]) noexcept;

// The command line that runs winset from the directory of `host_path` with name=value as its
// one argument, quoted so that CommandLineToArgvW gives it back unchanged. False, with `out`
// empty, when the host path has no directory or holds a quote, when the name is empty or holds
// '=', or when the line would not fit in `size` bytes: never a partial line.
[[nodiscard]] bool build_winset_command_line(const char* host_path, const char* name, const char* value, char* out,
                                             size_t size) noexcept;

// The same, from the path of the running program (GetModuleFileNameA into 100 bytes); false
// also when that path does not fit.
[[nodiscard]] bool winset_command_line(const char* name, const char* value, char (&out)[kCommandLineSize]) noexcept;

// ExpandEnvironmentStringsA into `out` of `size` bytes: the system's answer, that is 0 on
// failure (and for a text of kExpandTextLimit bytes or more, without asking the system, and
// when the system filled less than the size it answered), else the bytes the expansion
// needs with its terminator. Only an answer of at most `size` means `out` holds the whole
// expansion.
[[nodiscard]] DWORD expand_env(const char* text, char* out, DWORD size) noexcept;

// ---- Scoped variables, for karvo.ext ---------------------------------------------------

// Where a variable lives: the running process, the user's or the machine's persistent store.
enum class EnvScope { kProcess, kUser, kSystem };

// How a persistent value is stored; kKeep keeps the stored kind (new values: expandable
// when they hold a '%', else plain, as the system's environment dialog does).
enum class EnvKind { kKeep, kPlain, kExpandable };

struct EnvVariable {
  std::wstring name;
  std::wstring value;
  bool expandable = false;  // stored as an expandable string (persistent scopes only)
};

// Each answers 0 or the system's error code. Names and values are UTF-16, as the system
// keeps them.
[[nodiscard]] DWORD env_get(EnvScope scope, const wchar_t* name, EnvVariable& out) noexcept;
// Every variable of the scope; the process's hidden "=C:" entries are left out.
[[nodiscard]] DWORD env_list(EnvScope scope, std::vector<EnvVariable>& out) noexcept;
[[nodiscard]] DWORD env_set(EnvScope scope, const wchar_t* name, const wchar_t* value, EnvKind kind) noexcept;
// A variable that does not exist is already unset: that answers 0 too.
[[nodiscard]] DWORD env_unset(EnvScope scope, const wchar_t* name) noexcept;
// Tells every top-level window that the environment changed, as setenv does, waiting at
// most `timeout_ms` for each window and none for a hung one.
void broadcast_env_change(DWORD timeout_ms) noexcept;

// %NAME% references expanded against the process environment, of any length; 0 or the
// system's code.
[[nodiscard]] DWORD expand_env_string(const wchar_t* text, std::wstring& out) noexcept;

}  // namespace karvo
