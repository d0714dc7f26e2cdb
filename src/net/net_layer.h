// The network call layer: narrow/UTF-16 conversions, the server probe, the four
// enumeration walks with their visitors, and the drive-connection calls. Every operation
// answers a success flag and leaves the reason of a failure as the thread's last error.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <lm.h>

#include <cstdlib>
#include <cwchar>
#include <string>

#include "core/args.h"
#include "core/output.h"
#include "core/whatif.h"
#include "core/raii.h"

namespace karvo::net {

// Zeroes a wide string in place, up to its terminator.
inline void wipe_wide(wchar_t* p) noexcept {
  if (p) wipe(p, wcslen(p) * sizeof(wchar_t));
}

namespace traits {
struct wide_heap {
  using type = wchar_t*;
  static type invalid() noexcept { return nullptr; }
  static void close(type p) noexcept { std::free(p); }
};
struct secret_heap {  // a converted password: wiped before it is released
  using type = wchar_t*;
  static type invalid() noexcept { return nullptr; }
  static void close(type p) noexcept {
    wipe_wide(p);
    std::free(p);
  }
};
}  // namespace traits

using unique_wstr = unique_resource<traits::wide_heap>;
using unique_secret = unique_resource<traits::secret_heap>;

// Conversions; results are on the runtime heap, owned by the caller; null gives null.
[[nodiscard]] wchar_t* to_wide(const char* s) noexcept;
[[nodiscard]] wchar_t* dup_wide(const wchar_t* s) noexcept;
[[nodiscard]] char* to_narrow(const wchar_t* s) noexcept;
// Two backslashes, always, in front of the server name.
[[nodiscard]] wchar_t* to_wide_unc(const char* server) noexcept;

// One entry's string converted for a visitor: short names (nearly all) go into the
// object itself, longer ones to the heap; either way it lives until the next entry.
class narrow_text {
 public:
  narrow_text() noexcept = default;
  narrow_text(const narrow_text&) = delete;
  narrow_text& operator=(const narrow_text&) = delete;
  // Converts s (null gives null); false when a conversion failed.
  bool assign(const wchar_t* s) noexcept;
  [[nodiscard]] const char* get() const noexcept { return text_; }

 private:
  char small_[256] = {};
  unique_cstr big_;
  const char* text_ = nullptr;
};

// A converted argument: absent stays absent; a failed conversion is remembered so the
// operation can end with ERROR_NOT_ENOUGH_MEMORY before any system call.
template <class Owner>
class basic_wide_arg {
 public:
  explicit basic_wide_arg(const char* s, bool unc = false) noexcept : w_(unc ? to_wide_unc(s) : to_wide(s)), ok_(!s || w_) {}
  [[nodiscard]] bool ok() const noexcept { return ok_; }
  [[nodiscard]] wchar_t* get() const noexcept { return w_.get(); }

 private:
  Owner w_;
  bool ok_;
};
using wide_arg = basic_wide_arg<unique_wstr>;
using secret_arg = basic_wide_arg<unique_secret>;

struct server_arg : wide_arg {
  explicit server_arg(const char* s) noexcept : wide_arg(s, true) {}
};

// Stores a status as the last error; true when it is success.
[[nodiscard]] bool finish(DWORD status) noexcept;
// All converted arguments present, or ERROR_NOT_ENOUGH_MEMORY as the last error.
template <class... Args>
[[nodiscard]] bool converted(const Args&... args) noexcept {
  if ((args.ok() && ...)) return true;
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return false;
}

// What NetServerGetInfo 101 tells of a server.
struct ServerInfo {
  unique_wstr name, comment;
  DWORD platform = 0, major = 0, minor = 0, type = 0;
};
// Domain controllers (primary or backup) and NT servers exchange accounts at level 3.
[[nodiscard]] constexpr bool is_server_class(DWORD type) noexcept {
  return (type & (SV_TYPE_DOMAIN_CTRL | SV_TYPE_DOMAIN_BAKCTRL | SV_TYPE_SERVER_NT)) != 0;
}
[[nodiscard]] bool get_server_info(wchar_t* server, ServerInfo& out) noexcept;
// NetServerGetInfo 101; server_class is set for domain controllers and NT servers.
[[nodiscard]] bool probe_server(wchar_t* server, bool& server_class) noexcept;

// Visitors: 0 stops the walk, anything else continues it.
using NameVisitor = int (*)(const char* name, void* context);
using ShareVisitor = int (*)(const char* name, const char* path, const char* type, void* context);

constexpr int kWalkFailed = 0;
constexpr int kWalkDone = 1;
constexpr int kWalkStopped = -1;

// How an enumeration asks: the preferred length, and whether it follows the resume handle
// to the end (karvo.ext) or makes its one call without one (the classic functions, where
// ERROR_MORE_DATA is a failure like any other status).
struct Paging {
  DWORD preferred;
  bool follow;
};
constexpr Paging kOneCall{MAX_PREFERRED_LENGTH, false};
constexpr Paging kToTheEnd{MAX_PREFERRED_LENGTH, true};

// One buffer of entries at the call's level, with the service's count of the entries from
// this page on (so the first page tells how many there are); false stops the enumeration.
using PageVisitor = bool (*)(const void* entries, DWORD count, DWORD total, void* context);

// The paged enumerations; each answers a walk result. Every buffer is released before
// the next call is made and before they return. The wide forms take the server as the
// system does ("\\name", or null for this machine); the narrow ones convert the ANSI name.
[[nodiscard]] int page_users(const wchar_t* server, DWORD level, DWORD filter, const Paging& paging,
                             PageVisitor visit, void* context) noexcept;
[[nodiscard]] int page_groups(const wchar_t* server, lua_Integer scope, DWORD level, const Paging& paging,
                              PageVisitor visit, void* context) noexcept;
// A group's members: NetLocalGroupGetMembers or NetGroupGetUsers by scope.
[[nodiscard]] int page_members(const wchar_t* server, lua_Integer scope, const wchar_t* group, DWORD level,
                               const Paging& paging, PageVisitor visit, void* context) noexcept;
[[nodiscard]] int page_shares(const wchar_t* server, DWORD level, const Paging& paging, PageVisitor visit,
                              void* context) noexcept;
// A user's groups (level 0): NetUserGetLocalGroups (indirect ones too) or NetUserGetGroups.
// Neither call has a resume handle, so this is one page.
[[nodiscard]] int page_user_groups(const wchar_t* server, const wchar_t* user, lua_Integer scope, PageVisitor visit,
                                   void* context) noexcept;
[[nodiscard]] int page_users(const char* server, DWORD level, DWORD filter, const Paging& paging, PageVisitor visit,
                             void* context) noexcept;

// One enumeration call: (resume handle or null, buffer, preferred length, read, total).
// The loop makes it once without a resume handle, or follows the handle until the
// service answers success. A handle that does not move would repeat the same page
// forever: that ends the walk with ERROR_MORE_DATA.
template <class Call>
[[nodiscard]] int run_pages(const Paging& paging, Call call, PageVisitor visit, void* context) noexcept {
  DWORD_PTR resume = 0;
  for (;;) {
    unique_netbuf buf;
    DWORD read = 0, total = 0;
    const DWORD_PTR before = resume;
    const NET_API_STATUS status = call(paging.follow ? &resume : nullptr, reinterpret_cast<LPBYTE*>(buf.put()),
                                       paging.preferred, &read, &total);
    const bool more = status == ERROR_MORE_DATA && paging.follow;
    if (status != NERR_Success && !more) {
      buf.reset();
      SetLastError(status);
      return kWalkFailed;
    }
    if (read && buf.get() && !visit(buf.get(), read, total, context)) return kWalkStopped;
    buf.reset();
    if (!more) return kWalkDone;
    if (resume == before) {
      SetLastError(ERROR_MORE_DATA);
      return kWalkFailed;
    }
  }
}

[[nodiscard]] int walk_users(const char* server, NameVisitor visit, void* context) noexcept;
[[nodiscard]] int walk_groups(const char* server, lua_Integer scope, NameVisitor visit, void* context) noexcept;
[[nodiscard]] int walk_user_groups(const char* server, const char* user, lua_Integer scope, NameVisitor visit,
                                   void* context) noexcept;
[[nodiscard]] int walk_shares(const char* server, ShareVisitor visit, void* context) noexcept;

// The name of a share's base type (flag bits cleared).
[[nodiscard]] const char* share_type_name(DWORD type) noexcept;
constexpr size_t kShareLineSize = 10240;  // a printed share line holds at most 10239 characters
// "%10s = %s  (%s)", null strings as "(null)", cut to the buffer.
void format_share_line(char* buf, size_t size, const char* name, const char* path, const char* type) noexcept;

// Visitor contexts: a failing print or callback keeps its Lua error here and stops the walk.
struct PrintVisit {
  lua_State* L;
  PendingError err;
};
struct ScriptVisit {
  LuaCallback cb;
  PendingError err;
};
int print_name_visitor(const char* name, void* context) noexcept;
int script_name_visitor(const char* name, void* context) noexcept;
int print_share_visitor(const char* name, const char* path, const char* type, void* context) noexcept;
int script_share_visitor(const char* name, const char* path, const char* type, void* context) noexcept;

[[nodiscard]] bool connect_drive(const char* local, const char* remote) noexcept;
[[nodiscard]] bool disconnect_drive(const char* name) noexcept;

// karvo.ext's connections: local may be null (a deviceless connection); user and password
// null for the caller's own credentials. flags: CONNECT_UPDATE_PROFILE to remember it.
[[nodiscard]] bool connect_resource(const wchar_t* local, const wchar_t* remote, const wchar_t* user,
                                    const wchar_t* password, DWORD flags) noexcept;
[[nodiscard]] bool cancel_connection(const wchar_t* name, DWORD flags, bool force) noexcept;
// The remote name a local device is connected to; false with the status as the last error
// (ERROR_NOT_CONNECTED when the device is free).
[[nodiscard]] bool connection_of(const wchar_t* local, std::wstring& remote) noexcept;

// Reports "<fname>: <last error text>." — raising only when karvo.print fails.
void report_failure(lua_State* L, const char* fname);

// Names (servers, accounts, groups, shares, paths, devices) are read with check_name and
// opt_name of core/args.h. Texts that are only carried (comments, remarks, messages,
// passwords) are taken as they stand: absent or nil is null, a number is taken as its text.
inline const char* opt_text(lua_State* L, int k) { return luaL_optlstring(L, k, nullptr, nullptr); }
inline const char* check_text(lua_State* L, int k) { return luaL_checklstring(L, k, nullptr); }

// The enumeration binding: the callback at position k, or the default printer; reports a
// failed walk under fname; raises a callback's error after everything is released.
// Nothing here owns a resource while a Lua error can
// be raised: the walk's frame has unwound before raise_pending.
template <class Visitor, class Walk>
int run_any_walk(lua_State* L, const char* fname, int k, Visitor print, Visitor script, Walk walk) {
  LuaCallback cb;
  const bool have_callback = take_callback(L, k, cb);  // may raise: nothing is held yet
  PendingError err;
  int result;
  if (have_callback) {
    ScriptVisit visit{cb, {}};
    result = walk(script, &visit);
    err = visit.err;
  } else {
    PrintVisit visit{L, {}};
    result = walk(print, &visit);
    err = visit.err;
  }
  if (result == kWalkFailed && !err.failed()) (void)report_last_error_checked(L, fname, err);
  release_callback(cb);
  if (err.failed()) raise_pending(L, err);
  return 0;
}

}  // namespace karvo::net
