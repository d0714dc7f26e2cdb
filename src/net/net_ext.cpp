// karvo.ext entries of the net family: accounts, groups, members and shares as arrays of
// records. They stand on the same call layer as the classic functions; the enumerations
// follow the resume handle to the end, so a controller that answers in pages is listed
// whole. A failure answers nil, the system's text and the status, and prints nothing.
// Names and texts are UTF-8 both ways; the calls are the W ones the classic functions share.
#include <cstring>
#include <cwchar>
#include <new>
#include <vector>

#include "core/args.h"
#include "core/ext.h"
#include "net/net_ext.h"
#include "net/net_layer.h"
#include "net/net_ops.h"
#include "net/share_security.h"

namespace karvo::net {

bool WideText::set(const char* utf8) noexcept {
  clear();
  if (!utf8) return true;
  if (!utf8_to_wide(utf8, std::strlen(utf8), text_)) return false;
  present_ = true;
  return true;
}

bool WideText::set_server(const char* utf8) noexcept {
  clear();
  if (!utf8) return true;
  std::wstring name;
  if (!utf8_to_wide(utf8, std::strlen(utf8), name)) return false;
  try {
    text_.reserve(name.size() + 2);
    text_.assign(L"\\\\");
    text_ += name;
  } catch (const std::bad_alloc&) {
    return false;
  }
  present_ = true;
  return true;
}

void WideText::clear() noexcept {
  if (secret_ && !text_.empty()) wipe(&text_[0], text_.size() * sizeof(wchar_t));
  text_.clear();
  present_ = false;
}

void set_wide(lua_State* L, const char* key, const wchar_t* value) {
  if (!value) return;  // an absent string is an absent field
  push_wide(L, value);
  lua_setfield(L, -2, key);
}

void set_number(lua_State* L, const char* key, DWORD value) {
  lua_pushnumber(L, static_cast<lua_Number>(value));
  lua_setfield(L, -2, key);
}

void set_bool(lua_State* L, const char* key, bool value) {
  lua_pushboolean(L, value ? 1 : 0);
  lua_setfield(L, -2, key);
}

int push_last_failure(lua_State* L, DWORD code) { return push_failure(L, code); }

// "local" or "global"; a number as in karvo (nonzero: local). Absent: local, which every
// machine has.
lua_Integer check_scope(lua_State* L, int arg) {
  if (lua_isnoneornil(L, arg)) return 1;
  if (lua_type(L, arg) == LUA_TNUMBER) return lua_tointeger(L, arg) != 0 ? 1 : 0;
  const char* s = check_name(L, arg);
  if (std::strcmp(s, "local") == 0) return 1;
  if (std::strcmp(s, "global") == 0) return 0;
  return luaL_argerror(L, arg, "scope must be \"local\" or \"global\"");
}

}  // namespace karvo::net

namespace karvo {

namespace {

using namespace karvo::net;

const char* privilege_name(DWORD priv) {
  switch (priv) {
    case USER_PRIV_GUEST: return "guest";
    case USER_PRIV_USER: return "user";
    case USER_PRIV_ADMIN: return "admin";
    default: return nullptr;
  }
}

const char* server_role(DWORD type) {
  if (type & SV_TYPE_DOMAIN_CTRL) return "domaincontroller";
  if (type & SV_TYPE_DOMAIN_BAKCTRL) return "backupcontroller";
  if (type & SV_TYPE_SERVER_NT) return "server";
  return "workstation";
}

// Fields every share record has, from a level-502 entry or a get-info answer.
void set_share_fields(lua_State* L, DWORD type, DWORD permissions, DWORD max_uses, DWORD current_uses) {
  lua_pushstring(L, share_type_name(type));
  lua_setfield(L, -2, "type");
  set_number(L, "typecode", type);
  set_bool(L, "special", (type & STYPE_SPECIAL) != 0);
  set_number(L, "access", permissions);  // the share-level ACCESS_* bits of old servers
  if (max_uses != SHI_USES_UNLIMITED) set_number(L, "maxuses", max_uses);  // absent: unlimited
  set_number(L, "uses", current_uses);
}

// A share's permission list into the record on top: `permissions`, each account's level
// ("deny" when any deny entry names it, else the nearest level of what it is allowed), and
// `entries`, the DACL's allow and deny entries as they stand. Both absent for a share
// without a descriptor or with a null DACL (everyone is let in) or with one that is not
// valid.
void set_share_security(lua_State* L, const wchar_t* server, PSECURITY_DESCRIPTOR sd) {
  struct Account {
    const ShareAce* first;
    DWORD allowed;
    bool denied;
  };
  std::vector<ShareAce> aces;
  std::vector<Account> accounts;
  bool present = false;
  if (read_share_dacl(server, sd, aces, present) != 0 || !present) return;
  try {
    for (const auto& a : aces) {
      Account* found = nullptr;
      for (auto& k : accounts)
        if (k.first->sid == a.sid) found = &k;
      if (!found) {
        accounts.push_back({&a, 0, false});
        found = &accounts.back();
      }
      if (a.deny) found->denied = true;
      else found->allowed |= a.mask;
    }
  } catch (const std::bad_alloc&) {
    return;
  }
  lua_createtable(L, 0, static_cast<int>(accounts.size()));
  for (const auto& k : accounts) {
    push_wide(L, k.first->account.c_str());
    lua_pushstring(L, k.denied ? "deny" : share_level_name(nearest_share_level(k.allowed)));
    lua_rawset(L, -3);
  }
  lua_setfield(L, -2, "permissions");
  lua_createtable(L, static_cast<int>(aces.size()), 0);
  int i = 0;
  for (const auto& a : aces) {
    lua_createtable(L, 0, 4);
    set_wide(L, "account", a.account.c_str());
    set_wide(L, "sid", a.sid.c_str());
    lua_pushstring(L, a.deny ? "deny" : "allow");
    lua_setfield(L, -2, "type");
    set_number(L, "mask", a.mask);
    lua_rawseti(L, -2, ++i);
  }
  lua_setfield(L, -2, "entries");
}

// ---- arguments ----------------------------------------------------------------------------

const char* opt_server(lua_State* L, int arg) { return opt_utf8(L, arg, nullptr); }

// ---- enumerations into an array -------------------------------------------------------------

// Each record kind pushes its entry into a table made with room for `fields` keys, so no
// record grows its hash part on the way.
using RecordPusher = void (*)(lua_State* L, const void* entries, DWORD index);
// What a record takes from the server it was asked of, after the rest of it.
using ServerPusher = void (*)(lua_State* L, const void* entries, DWORD index, const wchar_t* server);

struct RecordKind {
  RecordPusher push;
  int fields;
  ServerPusher from_server = nullptr;
};

struct Collect {
  lua_State* L;
  int table;
  int count;
  RecordKind kind;
  const wchar_t* server = nullptr;
};

bool collect_page(const void* entries, DWORD count, DWORD total, void* context) noexcept {
  auto* c = static_cast<Collect*>(context);
  if (c->table == 0) {  // the first page tells how many entries there are in all
    lua_createtable(c->L, static_cast<int>(total > count ? total : count), 0);
    c->table = lua_gettop(c->L);
  }
  for (DWORD i = 0; i < count; ++i) {
    lua_createtable(c->L, 0, c->kind.fields);
    c->kind.push(c->L, entries, i);
    if (c->kind.from_server) c->kind.from_server(c->L, entries, i, c->server);
    lua_rawseti(c->L, c->table, ++c->count);
  }
  return true;
}

// Runs a paged walk into a new array; answers it, or nil, message and code.
template <class Walk>
int collect(lua_State* L, RecordKind kind, Walk walk, const wchar_t* server = nullptr) {
  const int base = lua_gettop(L);
  Collect c{L, 0, 0, kind, server};
  if (walk(&collect_page, &c) == kWalkFailed) {
    const DWORD code = GetLastError();
    lua_settop(L, base);
    return push_failure(L, code);
  }
  if (c.table == 0) lua_createtable(L, 0, 0);  // nothing at all: an empty array
  return 1;
}

void push_user20(lua_State* L, const void* entries, DWORD i) {
  const auto& u = static_cast<const USER_INFO_20*>(entries)[i];
  set_wide(L, "name", u.usri20_name);
  set_wide(L, "fullname", u.usri20_full_name);
  set_wide(L, "comment", u.usri20_comment);
  set_number(L, "flags", u.usri20_flags);
  set_bool(L, "disabled", (u.usri20_flags & UF_ACCOUNTDISABLE) != 0);
  set_number(L, "rid", u.usri20_user_id);
}
constexpr RecordKind kUser20{&push_user20, 6};

// One account's record as kx.user answers it, from its own get-info answer or from an
// enumeration entry of level 2 or 3 (level 3 adds what only a server-class machine keeps).
struct UserView {
  const wchar_t* name = nullptr;
  const wchar_t* value[kUserFieldCount] = {};
  DWORD level = 0, priv = 0, flags = 0;
  DWORD user_id = 0, primary_group_id = 0, password_expired = 0;
  DWORD last_logon = 0, num_logons = 0, bad_pw_count = 0, password_age = 0, acct_expires = 0;
};
constexpr int kUserViewFields = 19;

UserView view_of(const UserInfoW& info) {
  UserView v;
  v.name = info.name.get();
  for (int i = 0; i < kUserFieldCount; ++i) v.value[i] = info.value[i].get();
  v.level = info.level;
  v.priv = info.priv;
  v.flags = info.flags;
  v.user_id = info.user_id;
  v.primary_group_id = info.primary_group_id;
  v.password_expired = info.password_expired;
  v.last_logon = info.last_logon;
  v.num_logons = info.num_logons;
  v.bad_pw_count = info.bad_pw_count;
  v.password_age = info.password_age;
  v.acct_expires = info.acct_expires;
  return v;
}

// The level-2 part, which a level-3 record begins with; kUserFieldNames order.
UserView view_of(const USER_INFO_2& u) {
  UserView v;
  v.name = u.usri2_name;
  v.value[0] = u.usri2_full_name;
  v.value[1] = u.usri2_comment;
  v.value[3] = u.usri2_script_path;
  v.value[5] = u.usri2_home_dir;
  v.level = 2;
  v.priv = u.usri2_priv;
  v.flags = u.usri2_flags;
  v.last_logon = u.usri2_last_logon;
  v.num_logons = u.usri2_num_logons;
  v.bad_pw_count = u.usri2_bad_pw_count;
  v.password_age = u.usri2_password_age;
  v.acct_expires = u.usri2_acct_expires;
  return v;
}

UserView view_of(const USER_INFO_3& u) {
  UserView v;
  v.name = u.usri3_name;
  v.value[0] = u.usri3_full_name;
  v.value[1] = u.usri3_comment;
  v.value[2] = u.usri3_profile;
  v.value[3] = u.usri3_script_path;
  v.value[4] = u.usri3_home_dir_drive;
  v.value[5] = u.usri3_home_dir;
  v.level = 3;
  v.priv = u.usri3_priv;
  v.flags = u.usri3_flags;
  v.user_id = u.usri3_user_id;
  v.primary_group_id = u.usri3_primary_group_id;
  v.password_expired = u.usri3_password_expired;
  v.last_logon = u.usri3_last_logon;
  v.num_logons = u.usri3_num_logons;
  v.bad_pw_count = u.usri3_bad_pw_count;
  v.password_age = u.usri3_password_age;
  v.acct_expires = u.usri3_acct_expires;
  return v;
}

// Sets the record's fields in the table on top.
void set_user_fields(lua_State* L, const UserView& v) {
  set_wide(L, "name", v.name);
  for (int i = 0; i < kUserFieldCount; ++i) set_wide(L, kUserFieldNames[i], v.value[i]);
  if (const char* priv = privilege_name(v.priv)) {
    lua_pushstring(L, priv);
    lua_setfield(L, -2, "privilege");
  }
  set_number(L, "flags", v.flags);
  set_bool(L, "disabled", (v.flags & UF_ACCOUNTDISABLE) != 0);
  set_number(L, "level", v.level);
  if (v.level == 3) {
    set_number(L, "rid", v.user_id);
    set_number(L, "primarygroup", v.primary_group_id);
    set_bool(L, "passwordexpired", v.password_expired != 0);
  }
  // Never (0) and unknown (all bits) are absent fields.
  if (v.last_logon != 0) set_number(L, "lastlogon", v.last_logon);
  if (v.num_logons != 0xFFFFFFFFu) set_number(L, "logons", v.num_logons);
  if (v.bad_pw_count != 0xFFFFFFFFu) set_number(L, "badpasswords", v.bad_pw_count);
  set_number(L, "passwordage", v.password_age);
  if (v.acct_expires != TIMEQ_FOREVER) set_number(L, "expires", v.acct_expires);
}

template <class Info>
void push_user_detailed(lua_State* L, const void* entries, DWORD i) {
  set_user_fields(L, view_of(static_cast<const Info*>(entries)[i]));
}
constexpr RecordKind kUser2{&push_user_detailed<USER_INFO_2>, kUserViewFields};
constexpr RecordKind kUser3{&push_user_detailed<USER_INFO_3>, kUserViewFields};

template <bool Local>
void push_group1(lua_State* L, const void* entries, DWORD i) {
  // LOCALGROUP_INFO_1 and GROUP_INFO_1 both hold the name and then the comment.
  const auto& g = static_cast<const GROUP_INFO_1*>(entries)[i];
  set_wide(L, "name", g.grpi1_name);
  set_wide(L, "comment", g.grpi1_comment);
  lua_pushstring(L, Local ? "local" : "global");
  lua_setfield(L, -2, "scope");
}

void push_global_member(lua_State* L, const void* entries, DWORD i) {
  set_wide(L, "name", static_cast<const GROUP_USERS_INFO_0*>(entries)[i].grui0_name);
}

void push_local_member(lua_State* L, const void* entries, DWORD i) {
  const wchar_t* q = static_cast<const LOCALGROUP_MEMBERS_INFO_3*>(entries)[i].lgrmi3_domainandname;
  if (!q) return;
  set_wide(L, "name", q);
  if (const wchar_t* cut = std::wcschr(q, L'\\')) {
    push_wide(L, q, static_cast<long>(cut - q));
    lua_setfield(L, -2, "domain");
    set_wide(L, "account", cut + 1);
  } else {
    set_wide(L, "account", q);
  }
}

void push_share502(lua_State* L, const void* entries, DWORD i) {
  const auto& sh = static_cast<const SHARE_INFO_502*>(entries)[i];
  set_wide(L, "name", sh.shi502_netname);
  set_wide(L, "path", sh.shi502_path);
  set_wide(L, "remark", sh.shi502_remark);
  set_share_fields(L, sh.shi502_type, sh.shi502_permissions, sh.shi502_max_uses, sh.shi502_current_uses);
}
void push_share502_security(lua_State* L, const void* entries, DWORD i, const wchar_t* server) {
  set_share_security(L, server, static_cast<const SHARE_INFO_502*>(entries)[i].shi502_security_descriptor);
}
constexpr RecordKind kShare502{&push_share502, 11, &push_share502_security};

// A user's groups: level-0 entries, one name each.
void push_group0(lua_State* L, const void* entries, DWORD i) {
  set_wide(L, "name", static_cast<const LOCALGROUP_USERS_INFO_0*>(entries)[i].lgrui0_name);
}

// The arguments of a binding in UTF-16. Read and checked first (that may raise); then
// converted, which fails only for want of memory.
struct Names {
  WideText server, name;
  [[nodiscard]] bool set(const char* s, const char* n) noexcept { return server.set_server(s) && name.set(n); }
};

// ---- bindings -----------------------------------------------------------------------------

// {details = true} or nothing: whether kx.users lists at the level of kx.user's records.
bool check_users_options(lua_State* L, int arg) {
  if (lua_isnoneornil(L, arg)) return false;
  luaL_checktype(L, arg, LUA_TTABLE);
  bool details = false;
  lua_pushnil(L);
  while (lua_next(L, arg) != 0) {
    if (lua_type(L, -2) != LUA_TSTRING || std::strcmp(lua_tostring(L, -2), "details") != 0) {
      lua_pop(L, 1);  // the value; the key is kept for the message
      const char* key = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : luaL_typename(L, -1);
      luaL_argerror(L, arg, lua_pushfstring(L, "unknown option '%s'", key));
    }
    if (lua_type(L, -1) != LUA_TBOOLEAN) luaL_argerror(L, arg, "details: boolean expected");
    details = lua_toboolean(L, -1) != 0;
    lua_pop(L, 1);
  }
  return details;
}

// kx.users([server] [, {details = true}]) -> {{name, fullname, comment, flags, disabled,
// rid}, ...} | nil, msg, code. Normal accounts only, as karvo.netuserenum lists them. With
// details, each record is kx.user's, from the level it reads (3 on a server-class machine,
// else 2), so the logon figures come in the same pages.
int l_users(lua_State* L) {
  const char* server = opt_server(L, 1);
  const bool details = check_users_options(L, 2);
  Names n;
  if (!n.set(server, nullptr)) return push_failure(L, ERROR_NOT_ENOUGH_MEMORY);
  if (!details) {
    return collect(L, kUser20, [&n](PageVisitor visit, void* context) {
      return page_users(n.server.get(), 20, FILTER_NORMAL_ACCOUNT, kToTheEnd, visit, context);
    });
  }
  bool server_class = false;
  if (!probe_server(const_cast<wchar_t*>(n.server.get()), server_class)) return push_failure(L, GetLastError());
  const DWORD level = server_class ? 3 : 2;
  return collect(L, server_class ? kUser3 : kUser2, [&n, level](PageVisitor visit, void* context) {
    return page_users(n.server.get(), level, FILTER_NORMAL_ACCOUNT, kToTheEnd, visit, context);
  });
}

// kx.user([server], name) -> {name, fullname, comment, profilepath, scriptpath, homedrive,
// homepath, privilege, flags, disabled, level[, rid, primarygroup, passwordexpired],
// [lastlogon, logons, badpasswords, passwordage, expires]}
// | nil, msg, code (a missing account too: nothing is printed)
int l_user(lua_State* L) {
  const char* server = opt_server(L, 1);
  const char* name = check_utf8(L, 2);
  Names n;
  UserInfoW info;
  if (!n.set(server, name)) return push_failure(L, ERROR_NOT_ENOUGH_MEMORY);
  if (!net_user_get_info(n.server.get(), n.name.get(), info)) return push_failure(L, GetLastError());
  lua_createtable(L, 0, kUserViewFields);
  set_user_fields(L, view_of(info));
  return 1;
}

// kx.groups([server], [scope]) -> {{name, comment, scope}, ...} | nil, msg, code
int l_groups(lua_State* L) {
  const char* server = opt_server(L, 1);
  const lua_Integer scope = check_scope(L, 2);
  Names n;
  if (!n.set(server, nullptr)) return push_failure(L, ERROR_NOT_ENOUGH_MEMORY);
  return collect(L, {scope ? &push_group1<true> : &push_group1<false>, 3},
                 [&n, scope](PageVisitor visit, void* context) {
                   return page_groups(n.server.get(), scope, 1, kToTheEnd, visit, context);
                 });
}

// kx.members([server], group, [scope]) -> {{name[, domain, account]}, ...} | nil, msg, code
// A local group's members are "DOMAIN\name"; a global group's are account names.
int l_members(lua_State* L) {
  const char* server = opt_server(L, 1);
  const char* group = check_utf8(L, 2);
  const lua_Integer scope = check_scope(L, 3);
  Names n;
  if (!n.set(server, group)) return push_failure(L, ERROR_NOT_ENOUGH_MEMORY);
  return collect(L, {scope ? &push_local_member : &push_global_member, scope ? 3 : 1},
                 [&n, scope](PageVisitor visit, void* context) {
                   return page_members(n.server.get(), scope, n.name.get(), scope ? 3 : 0, kToTheEnd, visit,
                                       context);
                 });
}

// kx.usergroups([server], user, [scope]) -> {{name}, ...} | nil, msg, code; the local scope
// counts groups joined through a global group, as karvo.netusergroupsenum does.
int l_usergroups(lua_State* L) {
  const char* server = opt_server(L, 1);
  const char* user = check_utf8(L, 2);
  const lua_Integer scope = check_scope(L, 3);
  Names n;
  if (!n.set(server, user)) return push_failure(L, ERROR_NOT_ENOUGH_MEMORY);
  return collect(L, {&push_group0, 1}, [&n, scope](PageVisitor visit, void* context) {
    return page_user_groups(n.server.get(), n.name.get(), scope, visit, context);
  });
}

// kx.shares([server]) -> {{name, path, remark, type, typecode, special, access, [maxuses],
// uses, [permissions], [entries]}, ...} | nil, msg, code
int l_shares(lua_State* L) {
  const char* server = opt_server(L, 1);
  Names n;
  if (!n.set(server, nullptr)) return push_failure(L, ERROR_NOT_ENOUGH_MEMORY);
  return collect(
      L, kShare502,
      [&n](PageVisitor visit, void* context) { return page_shares(n.server.get(), 502, kToTheEnd, visit, context); },
      n.server.get());
}

// kx.share([server], name) -> the share's record, as kx.shares gives it | nil, msg, code
int l_share(lua_State* L) {
  const char* server = opt_server(L, 1);
  const char* name = check_utf8(L, 2);
  Names n;
  ShareInfo info;
  if (!n.set(server, name)) return push_failure(L, ERROR_NOT_ENOUGH_MEMORY);
  if (!net_share_get_info(n.server.get(), n.name.get(), info)) return push_failure(L, GetLastError());
  lua_createtable(L, 0, kShare502.fields);
  set_wide(L, "name", info.name.get());
  set_wide(L, "path", info.path.get());
  set_wide(L, "remark", info.remark.get());
  set_share_fields(L, info.type, info.permissions, info.max_uses, info.current_uses);
  set_share_security(L, n.server.get(), info.security.empty() ? nullptr : info.security.data());
  return 1;
}

// kx.server([server]) -> {name, comment, platform, major, minor, type, role, serverclass}
// | nil, msg, code
int l_server(lua_State* L) {
  const char* server = opt_server(L, 1);
  Names n;
  ServerInfo info;
  if (!n.set(server, nullptr)) return push_failure(L, ERROR_NOT_ENOUGH_MEMORY);
  if (!get_server_info(const_cast<wchar_t*>(n.server.get()), info)) return push_failure(L, GetLastError());
  lua_createtable(L, 0, 8);
  set_wide(L, "name", info.name.get());
  set_wide(L, "comment", info.comment.get());
  set_number(L, "platform", info.platform);
  set_number(L, "major", info.major);
  set_number(L, "minor", info.minor);
  set_number(L, "type", info.type);
  lua_pushstring(L, server_role(info.type));
  lua_setfield(L, -2, "role");
  set_bool(L, "serverclass", is_server_class(info.type));
  return 1;
}

// Pushes a heap string answered by a query and frees it, or the failure.
int push_owned_or_failure(lua_State* L, wchar_t* text) {
  const DWORD code = GetLastError();
  if (!text) return push_failure(L, code);
  unique_wstr owner(text);
  push_wide(L, owner.get());
  return 1;
}

// kx.dcname([server], [domain], [any]) -> the controller's name without backslashes
// | nil, msg, code; with any true, any controller of a domain the server trusts
// (NetGetAnyDCName), otherwise the primary one (NetGetDCName)
int l_dcname(lua_State* L) {
  const char* server = opt_server(L, 1);
  const char* domain = opt_utf8(L, 2, nullptr);
  const bool any = lua_toboolean(L, 3) != 0;
  Names n;
  if (!n.set(server, domain)) return push_failure(L, ERROR_NOT_ENOUGH_MEMORY);
  return push_owned_or_failure(L, net_get_dc_name(n.server.get(), n.name.get(), any));
}

// kx.domain() -> the domain of the process's account | nil, msg, code
int l_domain(lua_State* L) { return push_owned_or_failure(L, current_domain_name_w()); }

}  // namespace

const luaL_Reg kNetExt[] = {
    {"users", l_users},
    {"user", l_user},
    {"groups", l_groups},
    {"members", l_members},
    {"usergroups", l_usergroups},
    {"shares", l_shares},
    {"share", l_share},
    {"server", l_server},
    {"dcname", l_dcname},
    {"domain", l_domain},
    {nullptr, nullptr},
};

}  // namespace karvo
