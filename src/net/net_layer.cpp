/*
 * Sits between Lua-facing code and the Windows network API, converting ANSI strings to UTF-16 on
 * the way in and back on the way out. An enumeration goes from a walk_ function, which converts
 * the arguments and packs the visitor with its context, to a page_ function that makes the system
 * call, then to a page visitor that turns raw records into narrow strings for the caller's
 * visitor. That visitor prints the entry or calls a script function, and its 0 travels back up as
 * kWalkStopped. Walk contexts live on the caller's stack, which works because the calls are
 * synchronous. Failure reasons travel in the thread's last error.
 */
#include "net/net_layer.h"

#include <winnetwk.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <new>

namespace karvo::net {

// Passing bytes + 1 as the source length makes the conversion include the terminator, so the
// result needs no separate termination. "abc" asks for 4 units.
wchar_t* to_wide(const char* s) noexcept {
  if (!s) return nullptr;
  const size_t bytes = std::strlen(s);
  // Keeps bytes + 1 within the int that MultiByteToWideChar takes.
  if (bytes >= static_cast<size_t>(INT_MAX)) return nullptr;
  // One UTF-16 unit per byte at most, terminator included.
  auto* w = static_cast<wchar_t*>(std::malloc((bytes + 1) * sizeof(wchar_t)));
  if (!w) return nullptr;
  const int n = MultiByteToWideChar(CP_ACP, 0, s, static_cast<int>(bytes) + 1, w, static_cast<int>(bytes) + 1);
  if (n <= 0) {
    std::free(w);
    return nullptr;
  }
  return w;
}

wchar_t* dup_wide(const wchar_t* s) noexcept {
  if (!s) return nullptr;
  const size_t units = wcslen(s) + 1;
  auto* w = static_cast<wchar_t*>(std::malloc(units * sizeof(wchar_t)));
  if (w) std::wmemcpy(w, s, units);
  return w;
}

char* to_narrow(const wchar_t* s) noexcept {
  if (!s) return nullptr;
  // Two bytes per unit hold any single- or double-byte code page in one call; only a wider
  // one (UTF-8 as the ANSI code page) needs the size asked for first.
  const size_t units = wcslen(s);
  // The limit keeps units * 2 + 1 within an int: the largest accepted length, 1073741822, gives
  // 2147483645.
  if (units >= static_cast<size_t>(INT_MAX) / 2) return nullptr;
  // Five units get 11 bytes, ten for the text and one for the terminator. Under UTF-8 a single
  // euro sign gets 3 bytes but needs 4 with its terminator, so it takes the second route below.
  int size = static_cast<int>(units * 2 + 1);
  auto* out = static_cast<char*>(std::malloc(static_cast<size_t>(size)));
  if (!out) return nullptr;
  if (WideCharToMultiByte(CP_ACP, 0, s, static_cast<int>(units) + 1, out, size, nullptr, nullptr) > 0) return out;
  std::free(out);
  // Only a buffer that was too small is worth a second attempt; another error would come back the
  // same way.
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return nullptr;
  size = WideCharToMultiByte(CP_ACP, 0, s, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return nullptr;
  out = static_cast<char*>(std::malloc(static_cast<size_t>(size)));
  if (!out) return nullptr;
  if (WideCharToMultiByte(CP_ACP, 0, s, -1, out, size, nullptr, nullptr) <= 0) {
    std::free(out);
    return nullptr;
  }
  return out;
}

// Drops the previous entry's text first, so a pointer from an earlier get() must not be used after
// this call. On failure text_ stays null even if small_ was partly written, so get() never shows a
// truncated name.
bool narrow_text::assign(const wchar_t* s) noexcept {
  big_.reset();
  text_ = nullptr;
  if (!s) return true;
  // With -1 as the length the terminator is converted too, so up to 255 bytes of text fit in
  // small_. Any failure here, not just a lack of room, falls through to to_narrow.
  if (WideCharToMultiByte(CP_ACP, 0, s, -1, small_, sizeof small_, nullptr, nullptr) > 0) {
    text_ = small_;
    return true;
  }
  big_.reset(to_narrow(s));
  text_ = big_.get();
  return text_ != nullptr;
}

// Expects the bare name: "SRV" becomes "\\SRV". A null server stays null, which the network calls
// take as the local machine.
wchar_t* to_wide_unc(const char* server) noexcept {
  if (!server) return nullptr;
  unique_cstr unc(join_strings("\\\\", server));
  if (!unc) return nullptr;
  return to_wide(unc.get());
}

// NERR_Success and NO_ERROR are both 0, so this serves the Net and WNet families alike. Success is
// stored too, which clears an older error.
bool finish(DWORD status) noexcept {
  SetLastError(status);
  return status == NERR_Success;
}

bool get_server_info(wchar_t* server, ServerInfo& out) noexcept {
  unique_netbuf buf;
  const NET_API_STATUS status = NetServerGetInfo(server, 101, reinterpret_cast<LPBYTE*>(buf.put()));
  if (status != NERR_Success) return finish(status);
  const auto* info = static_cast<const SERVER_INFO_101*>(buf.get());
  if (!info) return finish(ERROR_INVALID_DATA);
  out.platform = info->sv101_platform_id;
  out.major = info->sv101_version_major;
  out.minor = info->sv101_version_minor;
  out.type = info->sv101_type;
  // The strings in the record point into the API's buffer, so they are copied before that buffer
  // is released.
  out.name.reset(dup_wide(info->sv101_name));
  out.comment.reset(dup_wide(info->sv101_comment));
  // Released before finish so that freeing the buffer cannot disturb the last error stored there.
  buf.reset();
  return finish(NERR_Success);
}

// On failure server_class keeps the caller's value, so it is meaningful only after a true result.
bool probe_server(wchar_t* server, bool& server_class) noexcept {
  ServerInfo info;
  if (!get_server_info(server, info)) return false;
  server_class = is_server_class(info.type);
  return true;
}

namespace {

// The calls whose resume handle is a DWORD take it through a copy.
template <class F>
NET_API_STATUS with_dword_resume(DWORD_PTR* resume, F f) noexcept {
  if (!resume) return f(nullptr);
  DWORD handle = static_cast<DWORD>(*resume);
  const NET_API_STATUS status = f(&handle);
  *resume = handle;
  return status;
}

// The classic walks: a level-0 page is an array of name pointers.
struct NameWalk {
  NameVisitor visit;
  void* context;
};

// Valid for level 0 alone, where each record is exactly one string pointer; a higher level would
// make the array stride wrong. One narrow_text is reused for the page, so a visitor must copy a
// name it wants to keep.
bool visit_name_page(const void* entries, DWORD count, DWORD, void* context) noexcept {
  auto* walk = static_cast<NameWalk*>(context);
  const auto* names = static_cast<const LPWSTR*>(entries);
  narrow_text name;
  for (DWORD i = 0; i < count; ++i) {
    (void)name.assign(names[i]);  // a name that cannot be converted reaches the visitor as null
    if (walk->visit(name.get(), walk->context) == 0) return false;
  }
  return true;
}

}  // namespace

int page_users(const wchar_t* server, DWORD level, DWORD filter, const Paging& paging, PageVisitor visit,
               void* context) noexcept {
  wchar_t* wserver = const_cast<wchar_t*>(server);
  return run_pages(
      paging,
      [&](DWORD_PTR* resume, LPBYTE* buf, DWORD preferred, DWORD* read, DWORD* total) {
        return with_dword_resume(resume, [&](DWORD* handle) {
          return NetUserEnum(wserver, level, filter, buf, preferred, read, total, handle);
        });
      },
      visit, context);
}

int page_users(const char* server, DWORD level, DWORD filter, const Paging& paging, PageVisitor visit,
               void* context) noexcept {
  server_arg wserver(server);
  if (!converted(wserver)) return kWalkFailed;
  return page_users(wserver.get(), level, filter, paging, visit, context);
}

int page_groups(const wchar_t* server, lua_Integer scope, DWORD level, const Paging& paging, PageVisitor visit,
                void* context) noexcept {
  return run_pages(
      paging,
      [&](DWORD_PTR* resume, LPBYTE* buf, DWORD preferred, DWORD* read, DWORD* total) {
        // A nonzero scope selects local groups, zero global ones. Both calls take a DWORD_PTR
        // handle, so resume is passed straight through.
        return scope ? NetLocalGroupEnum(server, level, buf, preferred, read, total, resume)
                     : NetGroupEnum(server, level, buf, preferred, read, total, resume);
      },
      visit, context);
}

int page_members(const wchar_t* server, lua_Integer scope, const wchar_t* group, DWORD level, const Paging& paging,
                 PageVisitor visit, void* context) noexcept {
  return run_pages(
      paging,
      [&](DWORD_PTR* resume, LPBYTE* buf, DWORD preferred, DWORD* read, DWORD* total) {
        return scope ? NetLocalGroupGetMembers(server, group, level, buf, preferred, read, total, resume)
                     : NetGroupGetUsers(server, group, level, buf, preferred, read, total, resume);
      },
      visit, context);
}

int page_shares(const wchar_t* server, DWORD level, const Paging& paging, PageVisitor visit, void* context) noexcept {
  wchar_t* wserver = const_cast<wchar_t*>(server);
  return run_pages(
      paging,
      [&](DWORD_PTR* resume, LPBYTE* buf, DWORD preferred, DWORD* read, DWORD* total) {
        return with_dword_resume(resume, [&](DWORD* handle) {
          return NetShareEnum(wserver, level, buf, preferred, read, total, handle);
        });
      },
      visit, context);
}

// An account in no groups gives kWalkDone without a visit. Having one call and no handle to
// follow, it treats ERROR_MORE_DATA as a failure like other statuses.
int page_user_groups(const wchar_t* server, const wchar_t* user, lua_Integer scope, PageVisitor visit,
                     void* context) noexcept {
  unique_netbuf buf;
  DWORD read = 0, total = 0;
  // Neither call has a resume handle: MAX_PREFERRED_LENGTH asks for everything at once.
  const NET_API_STATUS status =
      scope ? NetUserGetLocalGroups(server, user, 0, LG_INCLUDE_INDIRECT, reinterpret_cast<LPBYTE*>(buf.put()),
                                    MAX_PREFERRED_LENGTH, &read, &total)
            : NetUserGetGroups(server, user, 0, reinterpret_cast<LPBYTE*>(buf.put()), MAX_PREFERRED_LENGTH, &read,
                               &total);
  if (status != NERR_Success) {
    // The buffer goes first so that releasing it cannot overwrite the status stored next.
    buf.reset();
    SetLastError(status);
    return kWalkFailed;
  }
  if (read && buf.get() && !visit(buf.get(), read, total, context)) return kWalkStopped;
  return kWalkDone;
}

int walk_users(const char* server, NameVisitor visit, void* context) noexcept {
  NameWalk walk{visit, context};
  // The filter limits the walk to ordinary user accounts, leaving out computer and trust accounts.
  // Level 0 must stay paired with visit_name_page.
  return page_users(server, 0, FILTER_NORMAL_ACCOUNT, kOneCall, &visit_name_page, &walk);
}

int walk_groups(const char* server, lua_Integer scope, NameVisitor visit, void* context) noexcept {
  server_arg wserver(server);
  if (!converted(wserver)) return kWalkFailed;
  NameWalk walk{visit, context};
  return page_groups(wserver.get(), scope, 0, kOneCall, &visit_name_page, &walk);
}

int walk_user_groups(const char* server, const char* user, lua_Integer scope, NameVisitor visit,
                     void* context) noexcept {
  server_arg wserver(server);
  wide_arg wuser(user);
  if (!converted(wserver, wuser)) return kWalkFailed;
  NameWalk walk{visit, context};
  return page_user_groups(wserver.get(), wuser.get(), scope, &visit_name_page, &walk);
}

// A hidden IPC share has type 0x80000003; masking leaves 3, which gives "IPC". A base of 4 or more
// gives "UNKNOWN", so the table is never read past its end.
const char* share_type_name(DWORD type) noexcept {
  static const char* const kNames[] = {"FOLDER", "PRINTER", "DEVICE", "IPC"};
  const DWORD base = type & 0xFF;  // STYPE_SPECIAL, STYPE_TEMPORARY and the other flags cleared
  return base < 4 ? kNames[base] : "UNKNOWN";
}

namespace {

struct ShareWalk {
  ShareVisitor visit;
  void* context;
};

bool visit_share_page(const void* entries, DWORD count, DWORD, void* context) noexcept {
  auto* walk = static_cast<ShareWalk*>(context);
  const auto* shares = static_cast<const SHARE_INFO_502*>(entries);
  narrow_text name, path;
  for (DWORD i = 0; i < count; ++i) {
    (void)name.assign(shares[i].shi502_netname);
    (void)path.assign(shares[i].shi502_path);
    if (walk->visit(name.get(), path.get(), share_type_name(shares[i].shi502_type), walk->context) == 0) return false;
  }
  return true;
}

}  // namespace

int walk_shares(const char* server, ShareVisitor visit, void* context) noexcept {
  server_arg wserver(server);
  if (!converted(wserver)) return kWalkFailed;
  ShareWalk walk{visit, context};
  // Level 502 must match the SHARE_INFO_502 cast in visit_share_page.
  return page_shares(wserver.get(), 502, kOneCall, &visit_share_page, &walk);
}

// The name is right-aligned in ten columns: "C$" gets eight leading spaces, while a longer name is
// printed whole and shifts the rest. size must be nonzero for the result to be terminated.
void format_share_line(char* buf, size_t size, const char* name, const char* path, const char* type) noexcept {
  std::snprintf(buf, size, "%10s = %s  (%s)", name ? name : "(null)", path ? path : "(null)",
                type ? type : "(null)");
}

// A failed print is kept in v->err and turned into 0, so the walk ends and releases its buffers
// before the error is raised.
int print_name_visitor(const char* name, void* context) noexcept {
  auto* v = static_cast<PrintVisit*>(context);
  return module_print_checked(v->L, name ? name : "(null)", kStateOutput, v->err) ? 1 : 0;
}

int script_name_visitor(const char* name, void* context) noexcept {
  auto* v = static_cast<ScriptVisit*>(context);
  lua_State* L = v->cb.L;
  if (name) lua_pushstring(L, name);
  else lua_pushnil(L);
  // The 1 passed below is the number of arguments just pushed. The script's answer is normalised
  // to 0 or 1, and a failed callback stops the walk like an answer of 0.
  lua_Integer result = 0;
  if (!invoke_callback(v->cb, 1, result, v->err)) return 0;
  return result != 0 ? 1 : 0;
}

int print_share_visitor(const char* name, const char* path, const char* type, void* context) noexcept {
  auto* v = static_cast<PrintVisit*>(context);
  char* line = static_cast<char*>(std::malloc(kShareLineSize));
  if (!line) return module_print_checked(v->L, "(null)", kStateOutput, v->err) ? 1 : 0;
  format_share_line(line, kShareLineSize, name, path, type);
  // The checked print returns instead of raising, so the line can be freed on both outcomes.
  const bool ok = module_print_checked(v->L, line, kStateOutput, v->err);
  std::free(line);
  return ok ? 1 : 0;
}

int script_share_visitor(const char* name, const char* path, const char* type, void* context) noexcept {
  auto* v = static_cast<ScriptVisit*>(context);
  lua_State* L = v->cb.L;
  // The push order is the callback's parameter order, and a null still pushes nil so that the
  // count stays at 3.
  for (const char* s : {name, path, type}) {
    if (s) lua_pushstring(L, s);
    else lua_pushnil(L);
  }
  lua_Integer result = 0;
  if (!invoke_callback(v->cb, 3, result, v->err)) return 0;
  return result != 0 ? 1 : 0;
}

bool connect_drive(const char* local, const char* remote) noexcept {
  // Zeroing leaves lpProvider null, which lets Windows choose the network provider.
  NETRESOURCEA res{};
  res.dwType = RESOURCETYPE_DISK;
  res.lpLocalName = const_cast<char*>(local);
  res.lpRemoteName = const_cast<char*>(remote);
  // The caller's credentials; not remembered in the profile. The answer is also stored as
  // the last error, so the report never shows an older error of a router that leaves it.
  const DWORD status = WNetAddConnection2A(&res, nullptr, nullptr, 0);
  return finish(status);
}

bool disconnect_drive(const char* name) noexcept {
  // Forced, and removed from the remembered connections too.
  const DWORD status = WNetCancelConnection2A(name, CONNECT_UPDATE_PROFILE, TRUE);
  return finish(status);
}

bool connect_resource(const wchar_t* local, const wchar_t* remote, const wchar_t* user, const wchar_t* password,
                      DWORD flags) noexcept {
  NETRESOURCEW res{};
  res.dwType = RESOURCETYPE_DISK;
  res.lpLocalName = const_cast<wchar_t*>(local);
  res.lpRemoteName = const_cast<wchar_t*>(remote);
  // The system call takes the password before the user name, the reverse of this function's
  // parameters.
  return finish(WNetAddConnection2W(&res, password, user, flags));
}

bool cancel_connection(const wchar_t* name, DWORD flags, bool force) noexcept {
  return finish(WNetCancelConnection2W(name, flags, force ? TRUE : FALSE));
}

// remote changes only on success. Allocation failures are caught here because an exception leaving
// a noexcept function would end the process.
bool connection_of(const wchar_t* local, std::wstring& remote) noexcept {
  try {
    wchar_t small[MAX_PATH + 1];
    DWORD size = MAX_PATH + 1;
    DWORD status = WNetGetConnectionW(local, small, &size);
    if (status == NO_ERROR) {
      remote.assign(small);
      return finish(NO_ERROR);
    }
    if (status != ERROR_MORE_DATA || size == 0) return finish(status);
    // The failed call has put the needed size, terminator included, into size. A size of 300 gives
    // a 300-unit string, which the resize below cuts to at most 299 by dropping the terminator.
    std::wstring big(size, L'\0');
    status = WNetGetConnectionW(local, &big[0], &size);
    if (status != NO_ERROR) return finish(status);
    big.resize(wcslen(big.c_str()));
    remote.swap(big);
    return finish(NO_ERROR);
  } catch (const std::bad_alloc&) {
    return finish(ERROR_NOT_ENOUGH_MEMORY);
  }
}

void report_failure(lua_State* L, const char* fname) { report_last_error(L, fname); }

}  // namespace karvo::net
