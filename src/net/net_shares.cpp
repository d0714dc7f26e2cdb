// Shares, drive connections, messages, and the domain and address queries.
#include <cstdio>
#include <cwchar>
#include <new>
#include <vector>

#include "net/net_bindings.h"
#include "net/net_ops.h"

namespace karvo::net {

// Gives Lua scripts disk shares, drive connections, network messages, and domain and address
// lookups over the Windows calls. A binding reads its arguments from the Lua stack, lets the
// what-if mode step in before a change, then calls a narrow function, which converts text to wide
// form where the system wants it. The functions defined here answer a bool or a pointer and leave
// the status of a failed system call in the thread's last error, so that value has to survive
// until report_failure runs. Texts found by the queries come back as heap copies, which push_owned
// hands to Lua and frees.
static_assert(ACCESS_ALL == 0x7F, "a new share grants every access");

bool net_share_add(const wchar_t* server, const wchar_t* name, const wchar_t* path, const wchar_t* remark,
                   DWORD max_uses, PSECURITY_DESCRIPTOR sd) noexcept {
  SHARE_INFO_502 record{};
  record.shi502_security_descriptor = sd;
  record.shi502_netname = const_cast<wchar_t*>(name);
  record.shi502_type = STYPE_DISKTREE;
  record.shi502_remark = const_cast<wchar_t*>(remark);
  record.shi502_permissions = ACCESS_ALL;
  record.shi502_max_uses = max_uses;
  record.shi502_current_uses = 0;
  record.shi502_path = const_cast<wchar_t*>(path);
  record.shi502_passwd = nullptr;
  DWORD parm_err = 0;
  // Level 2 is the first part of level 502.
  return finish(NetShareAdd(const_cast<wchar_t*>(server), sd ? 502 : 2, reinterpret_cast<LPBYTE>(&record), &parm_err));
}

bool net_share_add(const char* server, const char* name, const char* path, const char* remark) noexcept {
  server_arg wserver(server);
  wide_arg wname(name), wpath(path), wremark(remark);
  // Stops before the system call when a text could not be converted, so a half-converted request
  // is never sent. The converted buffers belong to these locals and stay valid through the call
  // below.
  if (!converted(wserver, wname, wpath, wremark)) return false;
  return net_share_add(wserver.get(), wname.get(), wpath.get(), wremark.get(), SHI_USES_UNLIMITED);
}

bool net_share_delete(const wchar_t* server, const wchar_t* name) noexcept {
  return finish(NetShareDel(const_cast<wchar_t*>(server), const_cast<wchar_t*>(name), 0));
}

bool net_share_delete(const char* server, const char* name) noexcept {
  server_arg wserver(server);
  wide_arg wname(name);
  if (!converted(wserver, wname)) return false;
  return net_share_delete(wserver.get(), wname.get());
}

// Level 1004 carries the remark alone, so path, limit and permissions of the share stay as they
// are and need not be read first.
bool net_share_set_remark(const wchar_t* server, const wchar_t* name, const wchar_t* remark) noexcept {
  SHARE_INFO_1004 record{const_cast<wchar_t*>(remark)};
  DWORD parm_err = 0;
  return finish(NetShareSetInfo(const_cast<wchar_t*>(server), const_cast<wchar_t*>(name), 1004,
                                reinterpret_cast<LPBYTE>(&record), &parm_err));
}

// Level 1006 carries the user limit alone; SHI_USES_UNLIMITED lifts the limit, as in a newly added
// share.
bool net_share_set_max_uses(const wchar_t* server, const wchar_t* name, DWORD max_uses) noexcept {
  SHARE_INFO_1006 record{max_uses};
  DWORD parm_err = 0;
  return finish(NetShareSetInfo(const_cast<wchar_t*>(server), const_cast<wchar_t*>(name), 1006,
                                reinterpret_cast<LPBYTE>(&record), &parm_err));
}

bool net_send_message(const char* server, const char* recipient, const char* message) noexcept {
  server_arg wserver(server);
  wide_arg wrecipient(recipient), wmessage(message);
  if (!converted(wserver, wrecipient, wmessage)) return false;
  // The length in bytes, without the terminator; a null sender lets the system name it.
  const DWORD bytes = wmessage.get() ? static_cast<DWORD>(wcslen(wmessage.get()) * sizeof(wchar_t)) : 0;
  // The call counts bytes, not characters: "Hello" is 5 characters of 2 bytes, so 10 is passed.
  // Passing 5 would cut the text in the middle of a character.
  return finish(NetMessageBufferSend(wserver.get(), wrecipient.get(), nullptr, reinterpret_cast<LPBYTE>(wmessage.get()),
                                     bytes));
}

// Gets the domain by taking the user SID from the process token and looking up its account. The
// process token is used, not a thread's, so impersonation on the calling thread does not change
// whose domain is answered. For a local account the domain is the computer's name. The caller owns
// the returned copy.
wchar_t* current_domain_name_w() noexcept {
  unique_handle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_READ, token.put())) return nullptr;
  // TOKEN_USER starts with a pointer, hence the alignment. The SID it points to lies in this same
  // buffer, so the buffer must outlive the lookup. A SID takes at most 8 + 15 * 4 = 68 bytes, so
  // 1000 leaves ample room.
  alignas(void*) BYTE info[1000];
  DWORD length = 0;
  if (!GetTokenInformation(token.get(), TokenUser, info, sizeof info, &length)) return nullptr;
  wchar_t account[257] = {};
  wchar_t domain[257] = {};
  // Sizes in characters, terminator included: 256 characters of text and one for the end. The
  // lookup overwrites both with the lengths it used.
  DWORD account_size = 257, domain_size = 257;
  SID_NAME_USE use = SidTypeUnknown;
  if (!LookupAccountSidW(nullptr, reinterpret_cast<TOKEN_USER*>(info)->User.Sid, account, &account_size, domain,
                         &domain_size, &use))
    return nullptr;
  // Closed here so that the handle's release cannot come after the SetLastError below and replace
  // its value.
  token.reset();
  wchar_t* copy = dup_wide(domain);
  if (!copy) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return copy;
}

// When the wide query fails, its last error is left as it is; a new one is set just for a failed
// conversion.
char* current_domain_name() noexcept {
  unique_wstr domain(current_domain_name_w());
  if (!domain) return nullptr;
  char* copy = to_narrow(domain.get());
  if (!copy) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return copy;
}

namespace {

using DcCall = NET_API_STATUS(WINAPI*)(LPCWSTR, LPCWSTR, LPBYTE*);

// Serves both controller queries, which share one signature and differ in the function passed as
// call. The answer points into a system buffer, so it is copied before that buffer is released,
// and the last error is set after the release.
wchar_t* dc_name(DcCall call, const wchar_t* server, const wchar_t* domain) noexcept {
  unique_netbuf buf;
  const NET_API_STATUS status = call(server, domain, reinterpret_cast<LPBYTE*>(buf.put()));
  if (status != NERR_Success) {
    SetLastError(status);
    return nullptr;
  }
  // The answer is "\\name": the two backslashes are skipped, never more than the text has.
  const wchar_t* name = static_cast<const wchar_t*>(buf.get());
  // "\\DC1" becomes "DC1" after two steps; a plain "DC1" fails the first test and is kept whole.
  for (int i = 0; i < 2 && name && *name == L'\\'; ++i) ++name;
  wchar_t* copy = dup_wide(name);
  buf.reset();
  SetLastError(copy ? NERR_Success : ERROR_NOT_ENOUGH_MEMORY);
  return copy;
}

char* narrow_dc_name(DcCall call, const char* server, const char* domain) noexcept {
  server_arg wserver(server);
  wide_arg wdomain(domain);  // a domain name, no backslashes
  if (!converted(wserver, wdomain)) return nullptr;
  unique_wstr name(dc_name(call, wserver.get(), wdomain.get()));
  if (!name) return nullptr;
  char* narrow = to_narrow(name.get());
  SetLastError(narrow ? NERR_Success : ERROR_NOT_ENOUGH_MEMORY);
  return narrow;
}

}  // namespace

// NetGetDCName looks for the primary controller; NetGetAnyDCName accepts any controller that
// answers for the domain.
wchar_t* net_get_dc_name(const wchar_t* server, const wchar_t* domain, bool any) noexcept {
  return dc_name(any ? &NetGetAnyDCName : &NetGetDCName, server, domain);
}

char* net_get_dc_name(const char* server, const char* domain) noexcept {
  return narrow_dc_name(&NetGetDCName, server, domain);
}

char* net_get_any_dc_name(const char* server, const char* domain) noexcept {
  return narrow_dc_name(&NetGetAnyDCName, server, domain);
}

namespace {

// A descriptor the service answered, as a self-relative copy; nothing for none or one that
// is not valid. False only when memory ran out.
bool copy_descriptor(PSECURITY_DESCRIPTOR sd, std::vector<BYTE>& out) noexcept {
  if (!sd || !IsValidSecurityDescriptor(sd)) return true;
  try {
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!GetSecurityDescriptorControl(sd, &control, &revision)) return true;
    if (control & SE_SELF_RELATIVE) {
      const DWORD length = GetSecurityDescriptorLength(sd);
      const auto* bytes = static_cast<const BYTE*>(sd);
      out.assign(bytes, bytes + length);
      return true;
    }
    DWORD length = 0;
    MakeSelfRelativeSD(sd, nullptr, &length);
    if (length == 0) return true;
    out.assign(length, 0);
    if (!MakeSelfRelativeSD(sd, out.data(), &length)) out.clear();
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

}  // namespace

bool net_share_get_info(const wchar_t* server, const wchar_t* name, ShareInfo& out) noexcept {
  unique_netbuf buf;
  const NET_API_STATUS status = NetShareGetInfo(const_cast<wchar_t*>(server), const_cast<wchar_t*>(name), 502,
                                                reinterpret_cast<LPBYTE*>(buf.put()));
  if (status != NERR_Success) return finish(status);
  const auto* sh = static_cast<const SHARE_INFO_502*>(buf.get());
  if (!sh) return finish(ERROR_INVALID_DATA);
  out.name.reset(dup_wide(sh->shi502_netname));
  out.path.reset(dup_wide(sh->shi502_path));
  out.remark.reset(dup_wide(sh->shi502_remark));
  out.type = sh->shi502_type;
  out.permissions = sh->shi502_permissions;
  out.max_uses = sh->shi502_max_uses;
  out.current_uses = sh->shi502_current_uses;
  out.security.clear();
  if (!copy_descriptor(sh->shi502_security_descriptor, out.security)) return finish(ERROR_NOT_ENOUGH_MEMORY);
  buf.reset();
  return finish(NERR_Success);
}

// Resolves the name between a matching WSAStartup and WSACleanup. The entry belongs to Winsock, so
// both its address and the error code are taken before the cleanup. The answer is an IPv4 address,
// the kind gethostbyname gives.
char* host_address(const char* host) noexcept {
  WSADATA data{};
  // WSAStartup answers its error instead of setting it; it becomes the last error.
  const int started = WSAStartup(MAKEWORD(1, 1), &data);
  if (started != 0) {
    SetLastError(static_cast<DWORD>(started));
    return nullptr;
  }
  char text[16] = {};
  const hostent* entry = gethostbyname(host);
  const bool found = entry && entry->h_length >= 4 && entry->h_addr_list && entry->h_addr_list[0];
  DWORD error = found ? 0 : static_cast<DWORD>(WSAGetLastError());
  if (found) {
    const auto* a = reinterpret_cast<const unsigned char*>(entry->h_addr_list[0]);
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
  }
  WSACleanup();
  if (!found) {
    // An entry without a usable address can leave the Winsock error at 0; the fallback keeps a
    // failure from being reported with a success code.
    SetLastError(error ? error : static_cast<DWORD>(WSAHOST_NOT_FOUND));
    return nullptr;
  }
  return dup_string(text);
}

namespace {

// Pushes a heap string answered by a query and frees it; false when there was none.
bool push_owned(lua_State* L, char* text) {
  unique_cstr owner(text);
  if (!owner) return false;
  // Lua makes its own copy, so the owner may free the text on return.
  lua_pushstring(L, owner.get());
  return true;
}

}  // namespace

// netshareadd([server], name, path, [remark]) -> nothing; a disk share, unlimited users
int l_netshareadd(lua_State* L) {
  const char* server = opt_name(L, 1);
  const char* name = check_name(L, 2);
  const char* path = check_name(L, 3);
  const char* remark = opt_text(L, 4);
  const NetArgs args{server, 0, name};
  if (whatif_command(L, whatif_call(kNetWhatif, "netshareadd"), &args)) return 0;
  if (!net_share_add(server, name, path, remark)) report_failure(L, "netshareadd");
  return 0;
}

// netsharedel([server], name) -> nothing
int l_netsharedel(lua_State* L) {
  const char* server = opt_name(L, 1);
  const char* name = check_name(L, 2);
  const NetArgs args{server, 0, name};
  if (whatif_command(L, whatif_call(kNetWhatif, "netsharedel"), &args)) return 0;
  if (!net_share_delete(server, name)) report_failure(L, "netsharedel");
  return 0;
}

// netshareenum([server], [callback]) -> nothing; callback(name, path, type) answers 0 to
// stop; without one each share is printed as "%10s = %s  (%s)"
int l_netshareenum(lua_State* L) {
  const char* server = opt_name(L, 1);
  // The 2 is the stack position of the optional callback. The lambda binds the server, so the
  // shared walker needs to supply just a visitor and its context.
  return run_any_walk(L, "netshareenum", 2, &print_share_visitor, &script_share_visitor,
                      [server](ShareVisitor visit, void* context) { return walk_shares(server, visit, context); });
}

// netuse(localname, remotename) -> nothing
int l_netuse(lua_State* L) {
  const char* local = check_name(L, 1);
  const char* remote = check_name(L, 2);
  const NetArgs args{nullptr, 0, local, remote};
  if (whatif_command(L, whatif_call(kNetWhatif, "netuse"), &args)) return 0;
  if (!connect_drive(local, remote)) report_failure(L, "netuse");
  return 0;
}

// netdel(name) -> nothing; name is a local device or a remote name
int l_netdel(lua_State* L) {
  const char* name = check_name(L, 1);
  const NetArgs args{nullptr, 0, name};
  if (whatif_command(L, whatif_call(kNetWhatif, "netdel"), &args)) return 0;
  if (!disconnect_drive(name)) report_failure(L, "netdel");
  return 0;
}

// netsend([server], recipient, message) -> nothing
int l_netsend(lua_State* L) {
  const char* server = opt_name(L, 1);
  const char* recipient = check_name(L, 2);
  const char* message = check_text(L, 3);
  if (whatif_command(L, whatif_call(kNetWhatif, "netsend"))) return 0;
  if (!net_send_message(server, recipient, message)) report_failure(L, "netsend");
  return 0;
}

// netgetdomain() -> the domain of the process's account (string) | nil
int l_netgetdomain(lua_State* L) {
  if (push_owned(L, current_domain_name())) return 1;
  // The failure is reported before nil is pushed, and one value is returned either way, so a
  // script can test the result directly.
  report_failure(L, "netgetdomain");
  lua_pushnil(L);
  return 1;
}

// netgetpdc([server], [domain]) -> the primary controller's name without backslashes | nil
int l_netgetpdc(lua_State* L) {
  const char* server = opt_name(L, 1);
  const char* domain = opt_name(L, 2);
  // With a null server the local computer is asked, and with a null domain the primary domain is
  // meant.
  if (push_owned(L, net_get_dc_name(server, domain))) return 1;
  report_failure(L, "netgetpdc");
  lua_pushnil(L);
  return 1;
}

// ipaddress(host) -> the host's first address as dotted decimal text | nil
int l_ipaddress(lua_State* L) {
  const char* host = check_name(L, 1);
  if (push_owned(L, host_address(host))) return 1;
  report_failure(L, "ipaddress");
  lua_pushnil(L);
  return 1;
}

}  // namespace karvo::net
