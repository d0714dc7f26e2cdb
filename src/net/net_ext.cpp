// karvo.ext entries of the net family: accounts, groups, members and shares as arrays of
// records. They stand on the same call layer as the classic functions; the enumerations
// follow the resume handle to the end, so a controller that answers in pages is listed
// whole. A failure answers nil, the system's text and the status, and prints nothing.
#include <cstring>

#include "core/args.h"
#include "core/ext.h"
#include "net/net_layer.h"
#include "net/net_ops.h"

namespace karvo {

namespace {

using namespace karvo::net;

// ---- record fields ------------------------------------------------------------------------

void set_string(lua_State* L, const char* key, const char* value) {
  if (!value) return;  // an absent string is an absent field
  lua_pushstring(L, value);
  lua_setfield(L, -2, key);
}

void set_wide(lua_State* L, const char* key, const wchar_t* value) {
  narrow_text text;
  if (!text.assign(value) || !text.get()) return;
  set_string(L, key, text.get());
}

void set_number(lua_State* L, const char* key, DWORD value) {
  lua_pushnumber(L, static_cast<lua_Number>(value));
  lua_setfield(L, -2, key);
}

void set_bool(lua_State* L, const char* key, bool value) {
  lua_pushboolean(L, value ? 1 : 0);
  lua_setfield(L, -2, key);
}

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
  set_number(L, "permissions", permissions);
  if (max_uses != SHI_USES_UNLIMITED) set_number(L, "maxuses", max_uses);  // absent: unlimited
  set_number(L, "uses", current_uses);
}

// ---- arguments ----------------------------------------------------------------------------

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

const char* opt_server(lua_State* L, int arg) { return opt_name(L, arg, nullptr); }

// ---- enumerations into an array -------------------------------------------------------------

using RecordPusher = void (*)(lua_State* L, const void* entries, DWORD index);

struct Collect {
  lua_State* L;
  int table;
  int count;
  RecordPusher push;
};

bool collect_page(const void* entries, DWORD count, void* context) noexcept {
  auto* c = static_cast<Collect*>(context);
  for (DWORD i = 0; i < count; ++i) {
    lua_newtable(c->L);
    c->push(c->L, entries, i);
    lua_rawseti(c->L, c->table, ++c->count);
  }
  return true;
}

// Runs a paged walk into a new array; answers it, or nil, message and code.
template <class Walk>
int collect(lua_State* L, RecordPusher push, Walk walk) {
  const int base = lua_gettop(L);
  lua_newtable(L);
  Collect c{L, lua_gettop(L), 0, push};
  if (walk(&collect_page, &c) == kWalkFailed) {
    const DWORD code = GetLastError();
    lua_settop(L, base);
    return push_failure(L, code);
  }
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
  narrow_text text;
  if (!text.assign(static_cast<const LOCALGROUP_MEMBERS_INFO_3*>(entries)[i].lgrmi3_domainandname) || !text.get())
    return;
  const char* q = text.get();
  set_string(L, "name", q);
  if (const char* cut = std::strchr(q, '\\')) {
    lua_pushlstring(L, q, static_cast<size_t>(cut - q));
    lua_setfield(L, -2, "domain");
    set_string(L, "account", cut + 1);
  } else {
    set_string(L, "account", q);
  }
}

void push_share502(lua_State* L, const void* entries, DWORD i) {
  const auto& sh = static_cast<const SHARE_INFO_502*>(entries)[i];
  set_wide(L, "name", sh.shi502_netname);
  set_wide(L, "path", sh.shi502_path);
  set_wide(L, "remark", sh.shi502_remark);
  set_share_fields(L, sh.shi502_type, sh.shi502_permissions, sh.shi502_max_uses, sh.shi502_current_uses);
}

// The user's groups come from calls without a resume handle: one answer, one array.
struct NameCollect {
  lua_State* L;
  int table;
  int count;
};

int collect_name(const char* name, void* context) noexcept {
  auto* c = static_cast<NameCollect*>(context);
  lua_newtable(c->L);
  set_string(c->L, "name", name);
  lua_rawseti(c->L, c->table, ++c->count);
  return 1;
}

// ---- bindings -----------------------------------------------------------------------------

// kx.users([server]) -> {{name, fullname, comment, flags, disabled, rid}, ...} | nil, msg, code
// Normal accounts only, as karvo.netuserenum lists them.
int l_users(lua_State* L) {
  const char* server = opt_server(L, 1);
  return collect(L, &push_user20, [server](PageVisitor visit, void* context) {
    return page_users(server, 20, FILTER_NORMAL_ACCOUNT, kToTheEnd, visit, context);
  });
}

// kx.user([server], name) -> {name, fullname, comment, profilepath, scriptpath, homedrive,
// homepath, privilege, flags, disabled, level[, rid, primarygroup, passwordexpired]}
// | nil, msg, code (a missing account too: nothing is printed)
int l_user(lua_State* L) {
  const char* server = opt_server(L, 1);
  const char* name = check_name(L, 2);
  UserInfo info;
  if (!net_user_get_info(server, name, info)) return push_failure(L, GetLastError());
  lua_newtable(L);
  set_string(L, "name", info.name.get());
  for (int i = 0; i < kUserFieldCount; ++i) set_string(L, kUserFieldNames[i], info.value[i].get());
  set_string(L, "privilege", privilege_name(info.priv));
  set_number(L, "flags", info.flags);
  set_bool(L, "disabled", (info.flags & UF_ACCOUNTDISABLE) != 0);
  set_number(L, "level", info.level);
  if (info.level == 3) {
    set_number(L, "rid", info.user_id);
    set_number(L, "primarygroup", info.primary_group_id);
    set_bool(L, "passwordexpired", info.password_expired != 0);
  }
  return 1;
}

// kx.groups([server], [scope]) -> {{name, comment, scope}, ...} | nil, msg, code
int l_groups(lua_State* L) {
  const char* server = opt_server(L, 1);
  const lua_Integer scope = check_scope(L, 2);
  return collect(L, scope ? &push_group1<true> : &push_group1<false>,
                 [server, scope](PageVisitor visit, void* context) {
                   return page_groups(server, scope, 1, kToTheEnd, visit, context);
                 });
}

// kx.members([server], group, [scope]) -> {{name[, domain, account]}, ...} | nil, msg, code
// A local group's members are "DOMAIN\name"; a global group's are account names.
int l_members(lua_State* L) {
  const char* server = opt_server(L, 1);
  const char* group = check_name(L, 2);
  const lua_Integer scope = check_scope(L, 3);
  return collect(L, scope ? &push_local_member : &push_global_member,
                 [server, group, scope](PageVisitor visit, void* context) {
                   return page_members(server, scope, group, scope ? 3 : 0, kToTheEnd, visit, context);
                 });
}

// kx.usergroups([server], user, [scope]) -> {{name}, ...} | nil, msg, code; the local scope
// counts groups joined through a global group, as karvo.netusergroupsenum does.
int l_usergroups(lua_State* L) {
  const char* server = opt_server(L, 1);
  const char* user = check_name(L, 2);
  const lua_Integer scope = check_scope(L, 3);
  const int base = lua_gettop(L);
  lua_newtable(L);
  NameCollect c{L, lua_gettop(L), 0};
  if (walk_user_groups(server, user, scope, &collect_name, &c) == kWalkFailed) {
    const DWORD code = GetLastError();
    lua_settop(L, base);
    return push_failure(L, code);
  }
  return 1;
}

// kx.shares([server]) -> {{name, path, remark, type, typecode, special, permissions,
// [maxuses], uses}, ...} | nil, msg, code
int l_shares(lua_State* L) {
  const char* server = opt_server(L, 1);
  return collect(L, &push_share502, [server](PageVisitor visit, void* context) {
    return page_shares(server, 502, kToTheEnd, visit, context);
  });
}

// kx.share([server], name) -> the share's record, as kx.shares gives it | nil, msg, code
int l_share(lua_State* L) {
  const char* server = opt_server(L, 1);
  const char* name = check_name(L, 2);
  ShareInfo info;
  if (!net_share_get_info(server, name, info)) return push_failure(L, GetLastError());
  lua_newtable(L);
  set_string(L, "name", info.name.get());
  set_string(L, "path", info.path.get());
  set_string(L, "remark", info.remark.get());
  set_share_fields(L, info.type, info.permissions, info.max_uses, info.current_uses);
  return 1;
}

// kx.server([server]) -> {name, comment, platform, major, minor, type, role, serverclass}
// | nil, msg, code
int l_server(lua_State* L) {
  const char* server = opt_server(L, 1);
  ServerInfo info;
  bool ok = false;
  DWORD code = 0;
  {
    server_arg wserver(server);
    ok = converted(wserver) && get_server_info(wserver.get(), info);
    code = GetLastError();
  }
  if (!ok) return push_failure(L, code);
  lua_newtable(L);
  set_string(L, "name", info.name.get());
  set_string(L, "comment", info.comment.get());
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
int push_owned_or_failure(lua_State* L, char* text) {
  const DWORD code = GetLastError();
  if (!text) return push_failure(L, code);
  unique_cstr owner(text);
  lua_pushstring(L, owner.get());
  return 1;
}

// kx.dcname([server], [domain], [any]) -> the controller's name without backslashes
// | nil, msg, code; with any true, any controller of a domain the server trusts
// (NetGetAnyDCName), otherwise the primary one (NetGetDCName)
int l_dcname(lua_State* L) {
  const char* server = opt_server(L, 1);
  const char* domain = opt_name(L, 2, nullptr);
  const bool any = lua_toboolean(L, 3) != 0;
  return push_owned_or_failure(L, any ? net_get_any_dc_name(server, domain) : net_get_dc_name(server, domain));
}

// kx.domain() -> the domain of the process's account | nil, msg, code
int l_domain(lua_State* L) { return push_owned_or_failure(L, current_domain_name()); }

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
