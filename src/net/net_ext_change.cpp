// karvo.ext entries that change the network: accounts, groups and members, shares, drive
// connections. Fields are named as the records kx.user, kx.groups, kx.shares and
// kx.connections answer, so a record read from one server can be written to another (its
// read-only fields are passed over). Each answers true (or a table that says what it did),
// or nil, the system's text and the status with nothing printed; misuse of arguments
// raises. Passwords reach only the system call: their UTF-16 copies are wiped and what-if
// lines show them as "***".
//
// In what-if mode each function announces itself as kx.<name>, changes nothing, and
// predicts by reading what the change would meet: a failure a read can foresee (the account
// exists or is missing, the group is missing, the share exists, the letter is in use)
// answers what the real call would, its line ending in "(predicted: <message>)".
#include <cstring>
#include <algorithm>
#include <cwchar>
#include <new>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/args.h"
#include "core/ext.h"
#include "core/whatif.h"
#include "net/net_ext.h"
#include "net/net_layer.h"
#include "net/net_ops.h"
#include "net/share_security.h"

namespace karvo {

namespace {

using namespace karvo::net;

// ---- fields of a record argument --------------------------------------------------------------

// A field that names or carries text; alias: the shorter name some scripts use.
struct TextField {
  const char* key;
  const char* alias;
};

// The six account strings, in kUserFieldNames' order.
constexpr TextField kUserTextFields[kUserFieldCount] = {
    {"fullname", nullptr},   {"comment", nullptr},   {"profilepath", "profile"},
    {"scriptpath", "script"}, {"homedrive", nullptr}, {"homepath", "homedir"},
};

// Fields kx.user and kx.shares answer that no change can set: passed over.
const char* const kUserReadOnly[] = {"level",      "rid",    "primarygroup", "passwordexpired", "privilege",
                                     "lastlogon",  "logons", "badpasswords", "passwordage",     "expires"};
const char* const kShareReadOnly[] = {"type", "typecode", "special", "access", "uses", "entries"};

template <class Names>
bool listed(const Names& names, const char* key) {
  for (const char* n : names)
    if (std::strcmp(n, key) == 0) return true;
  return false;
}

bool one_of(const char* key, std::initializer_list<const char*> names) { return listed(names, key); }

// The value of t[key] (raw) left on the stack, where it stays while the binding runs; a
// string or number is checked as UTF-8 without zero bytes. Raises on misuse.
const char* field_text(lua_State* L, int t, const char* key) {
  luaL_checkstack(L, 4, "too many fields");
  lua_pushstring(L, key);
  lua_rawget(L, t);
  const int type = lua_type(L, -1);
  if (type == LUA_TNIL) return nullptr;
  if (type != LUA_TSTRING && type != LUA_TNUMBER) {
    lua_pushfstring(L, "field '%s' must be a string", key);
    luaL_argerror(L, t, lua_tostring(L, -1));
  }
  size_t len = 0;
  const char* s = lua_tolstring(L, -1, &len);
  if (std::strlen(s) != len) {
    lua_pushfstring(L, "field '%s': string contains a zero byte", key);
    luaL_argerror(L, t, lua_tostring(L, -1));
  }
  if (wtf8_units(s, len) < 0) {
    lua_pushfstring(L, "field '%s': invalid UTF-8", key);
    luaL_argerror(L, t, lua_tostring(L, -1));
  }
  return s;
}

// A text field that may also be spelled by its alias (both at once is misuse).
const char* field_text(lua_State* L, int t, const TextField& f) {
  const char* value = field_text(L, t, f.key);
  if (!f.alias) return value;
  const char* other = field_text(L, t, f.alias);
  if (value && other) {
    lua_pushfstring(L, "fields '%s' and '%s' are the same field", f.key, f.alias);
    luaL_argerror(L, t, lua_tostring(L, -1));
  }
  return value ? value : other;
}

// t[key] as a boolean: absent -1, else 0 or 1.
int field_flag(lua_State* L, int t, const char* key) {
  lua_pushstring(L, key);
  lua_rawget(L, t);
  const int type = lua_type(L, -1);
  const int v = type == LUA_TNIL ? -1 : lua_toboolean(L, -1);
  lua_pop(L, 1);
  if (type != LUA_TNIL && type != LUA_TBOOLEAN) {
    lua_pushfstring(L, "field '%s' must be a boolean", key);
    luaL_argerror(L, t, lua_tostring(L, -1));
  }
  return v;
}

// t[key] as a whole number from 0 to 0xFFFFFFFF: absent false.
bool field_number(lua_State* L, int t, const char* key, DWORD& out) {
  lua_pushstring(L, key);
  lua_rawget(L, t);
  const int type = lua_type(L, -1);
  const lua_Number n = lua_tonumber(L, -1);
  lua_pop(L, 1);
  if (type == LUA_TNIL) return false;
  if (type != LUA_TNUMBER || n < 0 || n > 4294967295.0 || n != static_cast<lua_Number>(static_cast<DWORD>(n))) {
    lua_pushfstring(L, "field '%s' must be a whole number from 0 to 0xFFFFFFFF", key);
    luaL_argerror(L, t, lua_tostring(L, -1));
  }
  out = static_cast<DWORD>(n);
  return true;
}

// Every key of t is one of the writable fields or one of the record's read-only ones.
template <class Known>
void check_field_names(lua_State* L, int t, Known known) {
  lua_pushnil(L);
  while (lua_next(L, t) != 0) {
    lua_pop(L, 1);
    if (lua_type(L, -1) != LUA_TSTRING) luaL_argerror(L, t, "field names must be strings");
    const char* key = lua_tostring(L, -1);
    if (!known(key)) {
      lua_pushfstring(L, "unknown field '%s'", key);
      luaL_argerror(L, t, lua_tostring(L, -1));
    }
  }
}

// The options table at position k: absent or a table.
bool opt_table(lua_State* L, int k) {
  if (lua_isnoneornil(L, k)) return false;
  luaL_checktype(L, k, LUA_TTABLE);
  return true;
}

// ---- what-if --------------------------------------------------------------------------------

int push_true(lua_State* L) {
  lua_pushboolean(L, 1);
  return 1;
}

// The result of a change: true, or the failure.
int answer(lua_State* L, DWORD code) { return code ? push_failure(L, code) : push_true(L); }

// What the predictors of kNetExtWhatif read: the script's UTF-8 values (the stack keeps
// them), which each predictor converts for itself. The out fields are where a predictor
// leaves what the binding's what-if answer needs besides the code.
struct NetExtArgs {
  const char* server = nullptr;
  const char* name = nullptr;  // the account, group, share, drive or name to drop
  lua_Integer scope = 0;
  const char* other = nullptr;  // userset's new name, shareset's path, connect's remote
  bool flag = false;  // connect: replace
  // shareadd, shareset: a permission name that did not resolve (the binding resolves the
  // names before the gate, a read as the real call's first step) and its message
  unsigned long resolved = 0;
  const char* resolved_text = nullptr;
  mutable int outcome = 0;  // connect: the Outcome foreseen; shareset: 1 moved, 2 a name
};
const NetExtArgs& ext_args(const void* a) noexcept { return *static_cast<const NetExtArgs*>(a); }

// A change of one named thing, kx.<fname>([server], name): its gate in what-if mode,
// `change` otherwise; each answers a status.
using NamedCall = DWORD (*)(const wchar_t* server, const wchar_t* name) noexcept;

int change_named(lua_State* L, const char* fname, NamedCall change) {
  const int nargs = lua_gettop(L);
  const char* server = opt_utf8(L, 1);
  const char* name = check_utf8(L, 2);
  const NetExtArgs args{server, name};
  const int rehearsed = whatif_answer(L, whatif_call(kNetExtWhatif, fname), nargs, &args);
  if (rehearsed >= 0) return rehearsed;
  DWORD code = 0;
  {
    WideText s, n;
    if (!s.set_server(server) || !n.set(name)) code = ERROR_NOT_ENOUGH_MEMORY;
    else code = change(s.get(), n.get());
  }
  return answer(L, code);
}

// ---- predictions: small reads of what a change would meet --------------------------------------
// Each answers the status the change would end with, as far as a read can tell (0: no
// failure foreseen).

// An account's presence: 0 when it exists, NERR_UserNotFound when not, or why the server
// did not answer.
DWORD account_status(const wchar_t* server, const wchar_t* name) noexcept {
  unique_netbuf buf;
  const NET_API_STATUS status = NetUserGetInfo(server, name, 0, reinterpret_cast<LPBYTE*>(buf.put()));
  buf.reset();
  return status;
}

DWORD predict_account_new(const wchar_t* server, const wchar_t* name) noexcept {
  const DWORD st = account_status(server, name);
  if (st == NERR_Success) return NERR_UserExists;
  return st == NERR_UserNotFound ? 0 : st;
}

DWORD predict_account_there(const wchar_t* server, const wchar_t* name) noexcept {
  return account_status(server, name);
}

DWORD group_missing_code(lua_Integer scope) { return scope ? ERROR_NO_SUCH_ALIAS : NERR_GroupNotFound; }

DWORD predict_group_new(const wchar_t* server, lua_Integer scope, const wchar_t* name) noexcept {
  if (net_group_exists(server, scope, name)) return scope ? ERROR_ALIAS_EXISTS : NERR_GroupExists;
  const DWORD st = GetLastError();
  if (st != group_missing_code(scope)) return st;
  return predict_account_new(server, name);  // a group cannot take an account's name
}

DWORD predict_group_there(const wchar_t* server, lua_Integer scope, const wchar_t* name) noexcept {
  return net_group_exists(server, scope, name) ? 0 : GetLastError();
}

DWORD share_status(const wchar_t* server, const wchar_t* name) noexcept {
  ShareInfo info;
  return net_share_get_info(server, name, info) ? 0 : GetLastError();
}

DWORD predict_share_new(const wchar_t* server, const wchar_t* name) noexcept {
  const DWORD st = share_status(server, name);
  if (st == NERR_Success) return NERR_DuplicateShare;
  return st == NERR_NetNameNotFound ? 0 : st;
}

// A group's members as the service lists them, for the membership predictions.
struct MemberList {
  std::vector<std::wstring> names;
};

bool keep_members(const void* entries, DWORD count, DWORD, void* context) noexcept {
  auto* list = static_cast<MemberList*>(context);
  try {
    for (DWORD i = 0; i < count; ++i) {
      // LOCALGROUP_MEMBERS_INFO_3 and GROUP_USERS_INFO_0 are both one name pointer.
      const wchar_t* n = static_cast<const GROUP_USERS_INFO_0*>(entries)[i].grui0_name;
      list->names.emplace_back(n ? n : L"");
    }
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  return true;
}

// Whether `member` is among the listed ones (as the classic prediction reads it).
bool is_listed(const MemberList& list, const wchar_t* member) { return listed_member(list.names, member); }

// ---- accounts --------------------------------------------------------------------------------

// The writable account fields of a record argument; texts stay on the Lua stack.
struct UserArgs {
  const char* name = nullptr;
  const char* password = nullptr;
  const char* text[kUserFieldCount] = {};
  int disabled = -1;
  bool have_flags = false;
  DWORD flags = 0;
};

void read_user_fields(lua_State* L, int t, UserArgs& a) {
  luaL_checktype(L, t, LUA_TTABLE);
  check_field_names(L, t, [](const char* key) {
    if (listed(kUserReadOnly, key) || one_of(key, {"name", "password", "disabled", "flags"})) return true;
    for (const auto& f : kUserTextFields)
      if (std::strcmp(f.key, key) == 0 || (f.alias && std::strcmp(f.alias, key) == 0)) return true;
    return false;
  });
  a.name = field_text(L, t, "name");
  a.password = field_text(L, t, "password");
  for (int i = 0; i < kUserFieldCount; ++i) a.text[i] = field_text(L, t, kUserTextFields[i]);
  a.disabled = field_flag(L, t, "disabled");
  a.have_flags = field_number(L, t, "flags", a.flags);
}

DWORD with_disabled(DWORD flags, int disabled) {
  if (disabled < 0) return flags;
  return disabled ? (flags | UF_ACCOUNTDISABLE) : (flags & ~static_cast<DWORD>(UF_ACCOUNTDISABLE));
}

// kx.useradd([server], {name, password, fullname, comment, profilepath, scriptpath,
// homedrive, homepath, disabled, flags}) -> true | nil, msg, code
int l_useradd(lua_State* L) {
  const int nargs = lua_gettop(L);
  const char* server = opt_utf8(L, 1);
  UserArgs a;
  read_user_fields(L, 2, a);
  if (!a.name) luaL_argerror(L, 2, "field 'name' is required");
  const DWORD flags = with_disabled(a.have_flags ? (a.flags | UF_SCRIPT) : UF_SCRIPT, a.disabled);
  const NetExtArgs args{server, a.name};
  const int rehearsed = whatif_answer(L, whatif_call(kNetExtWhatif, "kx.useradd"), nargs, &args);
  if (rehearsed >= 0) return rehearsed;
  DWORD code = 0;
  {
    WideText s, n, pw, text[kUserFieldCount];
    pw.make_secret();
    bool ok = s.set_server(server) && n.set(a.name) && pw.set(a.password);
    UserFieldsW f;
    f.flags = flags;
    for (int i = 0; i < kUserFieldCount && ok; ++i) {
      ok = text[i].set(a.text[i]);
      f.value[i] = text[i].get();
    }
    code = !ok ? ERROR_NOT_ENOUGH_MEMORY : net_user_add(s.get(), n.get(), pw.get(), f) ? 0 : GetLastError();
  }
  return answer(L, code);
}

// kx.userset([server], name, fields) -> true | nil, msg, code. Only the fields given
// change, each through its own level; password resets it; disabled changes that flag
// alone; name renames, last of all.
int l_userset(lua_State* L) {
  const int nargs = lua_gettop(L);
  const char* server = opt_utf8(L, 1);
  const char* name = check_utf8(L, 2);
  UserArgs a;
  read_user_fields(L, 3, a);
  const NetExtArgs args{server, name, 0, a.name};
  const int rehearsed = whatif_answer(L, whatif_call(kNetExtWhatif, "kx.userset"), nargs, &args);
  if (rehearsed >= 0) return rehearsed;
  DWORD code = 0;
  {
    WideText s, n, pw, value;
    pw.make_secret();
    bool ok = s.set_server(server) && n.set(name) && pw.set(a.password);
    for (int i = 0; i < kUserFieldCount && ok && !code; ++i) {
      if (!a.text[i]) continue;
      ok = value.set(a.text[i]);
      if (ok && !net_user_set_info(s.get(), n.get(), i, value.get())) code = GetLastError();
    }
    if (ok && !code && (a.have_flags || a.disabled >= 0)) {
      DWORD flags = a.flags;
      if (!a.have_flags) {  // disabled alone: the other flags stay as they are
        UserInfoW info;
        if (net_user_get_info(s.get(), n.get(), info)) flags = info.flags;
        else code = GetLastError();
      }
      if (!code && !net_user_set_flags(s.get(), n.get(), with_disabled(flags, a.disabled))) code = GetLastError();
    }
    if (ok && !code && pw.get() && !net_user_set_password(s.get(), n.get(), pw.get())) code = GetLastError();
    if (ok && !code && a.name) {
      ok = value.set(a.name);
      if (ok && std::wcscmp(value.get(), n.get()) != 0 && !net_user_rename(s.get(), n.get(), value.get()))
        code = GetLastError();
    }
    if (!ok && !code) code = ERROR_NOT_ENOUGH_MEMORY;
  }
  return answer(L, code);
}

DWORD delete_user(const wchar_t* server, const wchar_t* name) noexcept {
  return net_user_delete(server, name) ? 0 : GetLastError();
}

// kx.userdel([server], name) -> true | nil, msg, code
int l_userdel(lua_State* L) { return change_named(L, "kx.userdel", &delete_user); }

// kx.changepassword([domain], name, old, new) -> true | nil, msg, code; the account's own
// change, which needs the old password (kx.userset's password field resets it instead).
int l_changepassword(lua_State* L) {
  const int nargs = lua_gettop(L);
  const char* domain = opt_utf8(L, 1);
  const char* name = check_utf8(L, 2);
  const char* old_password = check_utf8(L, 3);
  const char* new_password = check_utf8(L, 4);
  // nothing a read can foresee: the old password is checked by the change
  const int rehearsed = whatif_answer(L, whatif_call(kNetExtWhatif, "kx.changepassword"), nargs);
  if (rehearsed >= 0) return rehearsed;
  DWORD code = 0;
  {
    WideText d, n, o, w;
    o.make_secret();
    w.make_secret();
    if (!d.set(domain) || !n.set(name) || !o.set(old_password) || !w.set(new_password))
      code = ERROR_NOT_ENOUGH_MEMORY;
    else
      code = net_user_change_password(d.get(), n.get(), o.get(), w.get()) ? 0 : GetLastError();
  }
  return answer(L, code);
}

// ---- groups ----------------------------------------------------------------------------------

// The scope of an options table at position k: "local" (also when absent) or "global", or
// a number as in karvo (nonzero: local).
lua_Integer options_scope(lua_State* L, int k) {
  if (!opt_table(L, k)) return 1;
  lua_pushliteral(L, "scope");
  lua_rawget(L, k);
  const int type = lua_type(L, -1);
  const char* s = type == LUA_TSTRING ? lua_tostring(L, -1) : nullptr;
  const lua_Number n = lua_tonumber(L, -1);
  lua_pop(L, 1);  // the options table keeps the string
  if (type == LUA_TNIL) return 1;
  if (type == LUA_TNUMBER) return n != 0 ? 1 : 0;
  if (s && std::strcmp(s, "local") == 0) return 1;
  if (s && std::strcmp(s, "global") == 0) return 0;
  return luaL_argerror(L, k, "field 'scope' must be \"local\" or \"global\"");
}

// kx.groupadd([server], name [, {scope, comment}]) -> true | nil, msg, code
int l_groupadd(lua_State* L) {
  const int nargs = lua_gettop(L);
  const char* server = opt_utf8(L, 1);
  const char* name = check_utf8(L, 2);
  const lua_Integer scope = options_scope(L, 3);
  const char* comment = nullptr;
  if (opt_table(L, 3)) {
    check_field_names(L, 3, [](const char* key) { return one_of(key, {"scope", "comment", "name"}); });
    comment = field_text(L, 3, "comment");
  }
  const NetExtArgs args{server, name, scope};
  const int rehearsed = whatif_answer(L, whatif_call(kNetExtWhatif, "kx.groupadd"), nargs, &args);
  if (rehearsed >= 0) return rehearsed;
  DWORD code = 0;
  {
    WideText s, n, c;
    if (!s.set_server(server) || !n.set(name) || !c.set(comment)) code = ERROR_NOT_ENOUGH_MEMORY;
    else code = net_group_add(s.get(), scope, n.get(), c.get()) ? 0 : GetLastError();
  }
  return answer(L, code);
}

// kx.groupdel([server], name [, {scope}]) -> true | nil, msg, code
int l_groupdel(lua_State* L) {
  const int nargs = lua_gettop(L);
  const char* server = opt_utf8(L, 1);
  const char* name = check_utf8(L, 2);
  const lua_Integer scope = options_scope(L, 3);
  if (opt_table(L, 3)) check_field_names(L, 3, [](const char* key) { return one_of(key, {"scope"}); });
  const NetExtArgs args{server, name, scope};
  const int rehearsed = whatif_answer(L, whatif_call(kNetExtWhatif, "kx.groupdel"), nargs, &args);
  if (rehearsed >= 0) return rehearsed;
  DWORD code = 0;
  {
    WideText s, n;
    if (!s.set_server(server) || !n.set(name)) code = ERROR_NOT_ENOUGH_MEMORY;
    else code = net_group_delete(s.get(), scope, n.get()) ? 0 : GetLastError();
  }
  return answer(L, code);
}

// Members: a name or an array of names, each checked; answers how many.
int check_members(lua_State* L, int k) {
  if (lua_type(L, k) != LUA_TTABLE) {
    (void)check_utf8(L, k);
    return 1;
  }
  const int n = static_cast<int>(lua_objlen(L, k));
  if (n == 0) luaL_argerror(L, k, "no members given");
  for (int i = 1; i <= n; ++i) {
    lua_rawgeti(L, k, i);
    size_t len = 0;
    const char* s = lua_type(L, -1) == LUA_TSTRING ? lua_tolstring(L, -1, &len) : nullptr;
    if (!s || std::strlen(s) != len || wtf8_units(s, len) < 0) {
      lua_pushfstring(L, "member %d must be a name in UTF-8 without zero bytes", i);
      luaL_argerror(L, k, lua_tostring(L, -1));
    }
    lua_pop(L, 1);
  }
  return n;
}

// The i-th member (1-based), a string held by the script's argument.
const char* member_at(lua_State* L, int k, int i) {
  if (lua_type(L, k) != LUA_TTABLE) return lua_tostring(L, k);
  lua_rawgeti(L, k, i);
  const char* s = lua_tostring(L, -1);
  lua_pop(L, 1);  // the array keeps the string alive
  return s;
}

// One membership change: the status codes that mean the member already was (or was not).
struct MemberChange {
  const char* fname;
  const char* done;     // the answer's array of members changed
  const char* already;  // and of those that needed no change
  bool add;
};
constexpr MemberChange kAddMembers{"kx.addmembers", "added", "already", true};
constexpr MemberChange kRemoveMembers{"kx.removemembers", "removed", "notmembers", false};

DWORD no_change_code(const MemberChange& c, lua_Integer scope) {
  if (c.add) return scope ? ERROR_MEMBER_IN_ALIAS : NERR_UserInGroup;
  return scope ? ERROR_MEMBER_NOT_IN_ALIAS : NERR_UserNotInGroup;
}

bool needs_no_change(const MemberChange& c, lua_Integer scope, DWORD status) {
  return status == no_change_code(c, scope);
}

// What the membership predictor reads and where it leaves each member's status.
constexpr DWORD kNotReached = 0xFFFFFFFFu;
struct MembersForecastArgs {
  const char* server;
  const char* group;
  lua_Integer scope;
  const MemberChange* change;
  int count;
  const char* const* members;
  DWORD* statuses;
};

// The members as they stand foresee who needs no change: a member already there needs no
// adding, one not there no removing, and an account that does not exist fails. Answers the
// first failure; statuses[i] holds each member's status up to it.
WhatifForecast forecast_members(const void* a) noexcept {
  const auto& f = *static_cast<const MembersForecastArgs*>(a);
  const MemberChange& c = *f.change;
  try {
    WideText s, g, m;
    MemberList list;
    if (!s.set_server(f.server) || !g.set(f.group)) return {ERROR_NOT_ENOUGH_MEMORY};
    const int walked = page_members(s.get(), f.scope, g.get(), f.scope ? 3 : 0, kToTheEnd, &keep_members, &list);
    if (walked != kWalkDone) return {walked == kWalkFailed ? GetLastError() : ERROR_NOT_ENOUGH_MEMORY};
    for (int i = 0; i < f.count; ++i) {
      DWORD status = 0;
      if (!m.set(f.members[i])) {
        status = ERROR_NOT_ENOUGH_MEMORY;
      } else {
        const bool listed = is_listed(list, m.get());
        if (listed == c.add) status = no_change_code(c, f.scope);
        if (!listed && account_unknown(s.get(), m.get())) status = f.scope ? ERROR_NO_SUCH_MEMBER : NERR_UserNotFound;
      }
      f.statuses[i] = status;
      if (status != 0 && !needs_no_change(c, f.scope, status)) return {status};
    }
    return {};
  } catch (...) {
    return {ERROR_NOT_ENOUGH_MEMORY};
  }
}

// kx.addmembers / kx.removemembers([server], group, members [, {scope}]) ->
// {added = {...}, already = {...}} (or {removed, notmembers}) | nil, msg, code, the same
// table for the members before the one that failed
int change_members(lua_State* L, const MemberChange& c) {
  const int nargs = lua_gettop(L);
  const char* server = opt_utf8(L, 1);
  const char* group = check_utf8(L, 2);
  const int count = check_members(L, 3);
  const lua_Integer scope = options_scope(L, 4);
  if (opt_table(L, 4)) check_field_names(L, 4, [](const char* key) { return one_of(key, {"scope"}); });
  const bool whatif = whatif_active(L);
  // In what-if mode the predictor reads the members as they stand and leaves each one's
  // status (kNotReached past the first failure) for the loop below to answer from.
  DWORD* foreseen = nullptr;
  DWORD predicted = 0;
  if (whatif) {
    auto* names = static_cast<const char**>(lua_newuserdata(L, sizeof(const char*) * static_cast<size_t>(count)));
    foreseen = static_cast<DWORD*>(lua_newuserdata(L, sizeof(DWORD) * static_cast<size_t>(count)));
    for (int i = 0; i < count; ++i) {
      names[i] = member_at(L, 3, i + 1);
      foreseen[i] = kNotReached;
    }
    const MembersForecastArgs args{server, group, scope, &c, count, names, foreseen};
    if (whatif_gate(L, whatif_call(kNetExtWhatif, c.fname), &args, nargs) == WhatIf::kPredicted) predicted = GetLastError();
  }
  // The answer is built as the members go, so it is there whatever happens.
  lua_createtable(L, 0, 2);
  const int result = lua_gettop(L);
  lua_createtable(L, count, 0);
  const int done = lua_gettop(L);
  lua_createtable(L, 0, 0);
  const int already = lua_gettop(L);
  int n_done = 0, n_already = 0;
  DWORD code = 0;
  {
    WideText s, g, m;
    if (!whatif && (!s.set_server(server) || !g.set(group))) code = ERROR_NOT_ENOUGH_MEMORY;
    for (int i = 1; i <= count && !code; ++i) {
      const char* member = member_at(L, 3, i);
      DWORD status = 0;
      if (whatif) {
        // what the predictor foresaw; where it stopped (the group's failure, or one before
        // this member), the foreseen failure
        status = foreseen[i - 1];
        if (status == kNotReached) {
          code = predicted ? predicted : ERROR_NOT_ENOUGH_MEMORY;
          break;
        }
      } else if (!m.set(member)) {
        code = ERROR_NOT_ENOUGH_MEMORY;
        break;
      } else if (!(c.add ? net_group_add_member(s.get(), scope, g.get(), m.get())
                         : net_group_delete_member(s.get(), scope, g.get(), m.get()))) {
        status = GetLastError();
      }
      if (status == 0) {
        lua_pushstring(L, member);
        lua_rawseti(L, done, ++n_done);
      } else if (needs_no_change(c, scope, status)) {
        lua_pushstring(L, member);
        lua_rawseti(L, already, ++n_already);
      } else {
        code = status;
      }
    }
  }
  lua_pushvalue(L, already);
  lua_setfield(L, result, c.already);
  lua_pushvalue(L, done);
  lua_setfield(L, result, c.done);
  lua_settop(L, result);
  if (!code) return 1;
  push_failure(L, code);
  lua_pushvalue(L, result);
  return 4;
}

int l_addmembers(lua_State* L) { return change_members(L, kAddMembers); }
int l_removemembers(lua_State* L) { return change_members(L, kRemoveMembers); }

// ---- shares ----------------------------------------------------------------------------------

struct ShareArgs {
  const char* name = nullptr;
  const char* path = nullptr;
  const char* remark = nullptr;
  bool have_max = false;
  DWORD max_uses = SHI_USES_UNLIMITED;
  int permissions = 0;  // the stack slot of the permissions map; 0 when not given
};

// permissions: {[account] = "read" | "change" | "full" | "deny", ...}; the value checked,
// with the field `t` is in.
void check_permissions(lua_State* L, int t, int map) {
  if (!lua_istable(L, map)) luaL_argerror(L, t, "field 'permissions' must be a table of account = level");
  luaL_checkstack(L, 4, "too many fields");
  lua_pushnil(L);
  while (lua_next(L, map) != 0) {
    if (lua_type(L, -2) != LUA_TSTRING) luaL_argerror(L, t, "permissions: account names must be strings");
    size_t len = 0;
    const char* key = lua_tolstring(L, -2, &len);
    if (len == 0 || std::strlen(key) != len || wtf8_units(key, len) < 0) {
      lua_pushfstring(L, "permissions: an account name must be non-empty UTF-8 without zero bytes");
      luaL_argerror(L, t, lua_tostring(L, -1));
    }
    ShareLevel level;
    if (lua_type(L, -1) != LUA_TSTRING || !share_level_of(lua_tostring(L, -1), level)) {
      lua_pushfstring(L, "permissions[\"%s\"] must be \"read\", \"change\", \"full\" or \"deny\"", key);
      luaL_argerror(L, t, lua_tostring(L, -1));
    }
    lua_pop(L, 1);
  }
}

// maxuses: a number, or false for no limit (a record without maxuses has none).
void read_share_fields(lua_State* L, int t, ShareArgs& a) {
  luaL_checktype(L, t, LUA_TTABLE);
  check_field_names(L, t, [](const char* key) {
    return listed(kShareReadOnly, key) || one_of(key, {"name", "path", "remark", "maxuses", "permissions"});
  });
  a.name = field_text(L, t, "name");
  a.path = field_text(L, t, "path");
  a.remark = field_text(L, t, "remark");
  lua_pushliteral(L, "maxuses");
  lua_rawget(L, t);
  const bool unlimited = lua_type(L, -1) == LUA_TBOOLEAN && !lua_toboolean(L, -1);
  lua_pop(L, 1);
  if (unlimited) {
    a.have_max = true;
    a.max_uses = SHI_USES_UNLIMITED;
  } else {
    a.have_max = field_number(L, t, "maxuses", a.max_uses);
  }
  lua_pushliteral(L, "permissions");
  lua_rawget(L, t);  // stays on the stack while the binding runs
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
  } else {
    check_permissions(L, t, lua_gettop(L));
    a.permissions = lua_gettop(L);
  }
}

// The descriptor a checked permissions map asks for, the accounts resolved on the server
// (in the order of their names, so the same map always makes the same list). An account
// that does not resolve answers its code and is pushed as the failure's subject.
DWORD share_descriptor(lua_State* L, int map, const wchar_t* server, std::vector<BYTE>& sd, bool& named) noexcept {
  named = false;
  std::wstring failed;
  DWORD code = 0;
  const int top = lua_gettop(L);
  try {
    std::vector<ShareGrant> grants;
    lua_pushnil(L);
    while (lua_next(L, map) != 0) {
      size_t len = 0;
      const char* key = lua_tolstring(L, -2, &len);
      ShareGrant g;
      if (!share_level_of(lua_tostring(L, -1), g.level) || !utf8_to_wide(key, len, g.account)) {
        lua_settop(L, top);
        return ERROR_NOT_ENOUGH_MEMORY;
      }
      grants.push_back(std::move(g));
      lua_pop(L, 1);
    }
    std::sort(grants.begin(), grants.end(),
              [](const ShareGrant& x, const ShareGrant& y) { return x.account < y.account; });
    code = make_share_descriptor(server, grants, sd, failed);
  } catch (const std::bad_alloc&) {
    lua_settop(L, top);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  if (code && !failed.empty()) {
    push_wide(L, failed.c_str());
    named = true;
  }
  return code;
}

constexpr const char* kPathStays = "the path of a share cannot be changed (delete the share and add it again)";

// With the account share_descriptor pushed on top, pushes the failure's message,
// "<account>: <the system's text>", and answers it.
const char* push_named_message(lua_State* L, DWORD code) {
  const int account = lua_gettop(L);
  push_failure(L, code);  // nil, text, code: the text is the message's end
  lua_pop(L, 1);
  lua_pushfstring(L, "%s: %s", lua_tostring(L, account), lua_tostring(L, -1));
  return lua_tostring(L, -1);
}

// The end of a share change: its answer, where a failure that names an account (pushed on
// top by share_descriptor) says "<account>: <the system's text>".
int conclude_share(lua_State* L, DWORD code, bool named) {
  if (!named) return answer(L, code);
  const char* message = push_named_message(L, code);
  return push_failure_message(L, message, code);
}

// What-if mode only: the permission names resolved as the real call resolves them first,
// the failure (its message pushed when it names an account) kept in `args` for the
// predictor. Call it while the frame owns nothing: the message may raise a memory error.
void resolve_for_whatif(lua_State* L, const char* server, int permissions, NetExtArgs& args) {
  if (!permissions || !whatif_active(L)) return;
  DWORD code;
  bool named = false;
  {
    WideText s;
    std::vector<BYTE> sd;
    code = s.set_server(server) ? share_descriptor(L, permissions, s.get(), sd, named) : ERROR_NOT_ENOUGH_MEMORY;
  }
  args.resolved = code;
  if (named) args.resolved_text = push_named_message(L, code);
}

// A share change foreseen to fail: the real call's answer.
int push_share_forecast(lua_State* L, const NetExtArgs& args) {
  const DWORD code = GetLastError();
  if (args.outcome == 1) return push_failure_message(L, kPathStays, ERROR_INVALID_PARAMETER);
  if (args.outcome == 2 && args.resolved_text) return push_failure_message(L, args.resolved_text, code);
  return push_failure(L, code);
}

// kx.shareadd([server], {name, path, remark, maxuses, permissions}) -> true | nil, msg, code;
// a disk share, with the permission list of the map when one is given (level 502)
int l_shareadd(lua_State* L) {
  const int nargs = lua_gettop(L);
  const char* server = opt_utf8(L, 1);
  ShareArgs a;
  read_share_fields(L, 2, a);
  if (!a.name) luaL_argerror(L, 2, "field 'name' is required");
  if (!a.path) luaL_argerror(L, 2, "field 'path' is required");
  NetExtArgs args{server, a.name};
  resolve_for_whatif(L, server, a.permissions, args);
  switch (whatif_gate(L, whatif_call(kNetExtWhatif, "kx.shareadd"), &args, nargs)) {
    case WhatIf::kRun: break;
    case WhatIf::kRehearsed: return push_true(L);
    case WhatIf::kPredicted: return push_share_forecast(L, args);
  }
  DWORD code = 0;
  bool named = false;
  {
    WideText s, n, p, r;
    std::vector<BYTE> sd;
    if (!s.set_server(server) || !n.set(a.name) || !p.set(a.path) || !r.set(a.remark)) code = ERROR_NOT_ENOUGH_MEMORY;
    // The names resolve first, as the real call needs them before it asks the server.
    else if (a.permissions && (code = share_descriptor(L, a.permissions, s.get(), sd, named)) != 0) {
    } else code = net_share_add(s.get(), n.get(), p.get(), r.get(), a.max_uses, sd.empty() ? nullptr : sd.data())
                      ? 0
                      : GetLastError();
  }
  return conclude_share(L, code, named);
}

// kx.shareset([server], name, {remark, maxuses, permissions}) -> true | nil, msg, code. A
// path that differs from the share's is refused: the system cannot move a share. A
// permissions map replaces the share's whole list (level 1501), after the other fields.
int l_shareset(lua_State* L) {
  const int nargs = lua_gettop(L);
  const char* server = opt_utf8(L, 1);
  const char* name = check_utf8(L, 2);
  ShareArgs a;
  read_share_fields(L, 3, a);
  NetExtArgs args{server, name, 0, a.path};
  resolve_for_whatif(L, server, a.permissions, args);
  switch (whatif_gate(L, whatif_call(kNetExtWhatif, "kx.shareset"), &args, nargs)) {
    case WhatIf::kRun: break;
    case WhatIf::kRehearsed: return push_true(L);
    case WhatIf::kPredicted: return push_share_forecast(L, args);
  }
  DWORD code = 0;
  bool moved = false;
  bool named = false;
  {
    WideText s, n, p, r;
    ShareInfo info;
    std::vector<BYTE> sd;
    if (!s.set_server(server) || !n.set(name) || !p.set(a.path) || !r.set(a.remark)) {
      code = ERROR_NOT_ENOUGH_MEMORY;
    } else if (!net_share_get_info(s.get(), n.get(), info)) {
      code = GetLastError();
    } else {
      moved = p.get() && !same_account_name(p.get(), info.path.get() ? info.path.get() : L"");
      // Every name resolves before anything changes.
      if (!moved && a.permissions) code = share_descriptor(L, a.permissions, s.get(), sd, named);
      if (!moved && !code) {
        if (r.get() && !net_share_set_remark(s.get(), n.get(), r.get())) code = GetLastError();
        if (!code && a.have_max && !net_share_set_max_uses(s.get(), n.get(), a.max_uses)) code = GetLastError();
        if (!code && !sd.empty() && !net_share_set_security(s.get(), n.get(), sd.data())) code = GetLastError();
      }
    }
  }
  if (moved) return push_failure_message(L, kPathStays, ERROR_INVALID_PARAMETER);
  if (named) return conclude_share(L, code, named);
  return answer(L, code);
}

DWORD delete_share(const wchar_t* server, const wchar_t* name) noexcept {
  return net_share_delete(server, name) ? 0 : GetLastError();
}

// kx.sharedel([server], name) -> true | nil, msg, code
int l_sharedel(lua_State* L) { return change_named(L, "kx.sharedel", &delete_share); }

// ---- connections -----------------------------------------------------------------------------

// Two remote names for the same resource: compared without case, a final backslash aside.
bool same_remote(const std::wstring& a, const wchar_t* b) {
  std::wstring x = a, y = b;
  while (!x.empty() && x.back() == L'\\') x.pop_back();
  while (!y.empty() && y.back() == L'\\') y.pop_back();
  return same_account_name(x.c_str(), y.c_str());
}

enum class Outcome { connected, already, replaced };
const char* const kOutcomes[] = {"connected", "already", "replaced"};

// kx.connect{drive =, remote =, user =, password =, persistent =, replace =} ->
// true, "connected" | "already" | "replaced" | nil, msg, code. A drive already connected to
// the same remote is success ("already"); to another one, replace = true disconnects it
// first, else it is ERROR_ALREADY_ASSIGNED. Without drive, a deviceless connection.
int l_connect(lua_State* L) {
  const int nargs = lua_gettop(L);
  luaL_checktype(L, 1, LUA_TTABLE);
  check_field_names(L, 1, [](const char* key) {
    return one_of(key, {"drive", "remote", "user", "password", "persistent", "replace"});
  });
  const char* drive = field_text(L, 1, "drive");
  const char* remote = field_text(L, 1, "remote");
  const char* user = field_text(L, 1, "user");
  const char* password = field_text(L, 1, "password");
  const bool persistent = field_flag(L, 1, "persistent") == 1;
  const bool replace = field_flag(L, 1, "replace") == 1;
  if (!remote) luaL_argerror(L, 1, "field 'remote' is required");
  const NetExtArgs args{nullptr, drive, 0, remote, replace};
  switch (whatif_gate(L, whatif_call(kNetExtWhatif, "kx.connect"), &args, nargs)) {
    case WhatIf::kRun: break;
    case WhatIf::kRehearsed:
      lua_pushboolean(L, 1);
      lua_pushstring(L, kOutcomes[args.outcome]);
      return 2;
    case WhatIf::kPredicted: return push_failure(L, GetLastError());
  }
  DWORD code = 0;
  Outcome outcome = Outcome::connected;
  {
    WideText d, r, u, p;
    p.make_secret();
    std::wstring now;
    if (!d.set(drive) || !r.set(remote) || !u.set(user) || !p.set(password)) {
      code = ERROR_NOT_ENOUGH_MEMORY;
    } else {
      const DWORD flags = persistent ? CONNECT_UPDATE_PROFILE : 0;
      if (d.get() && connection_of(d.get(), now)) {
        if (same_remote(now, r.get())) outcome = Outcome::already;
        else if (!replace) code = ERROR_ALREADY_ASSIGNED;
        else if (!cancel_connection(d.get(), flags, false)) code = GetLastError();
        else outcome = Outcome::replaced;
      }
      if (!code && outcome != Outcome::already && !connect_resource(d.get(), r.get(), u.get(), p.get(), flags))
        code = GetLastError();
    }
  }
  if (code) return push_failure(L, code);
  lua_pushboolean(L, 1);
  lua_pushstring(L, kOutcomes[static_cast<int>(outcome)]);
  return 2;
}

// kx.disconnect(name [, {force, persistent}]) -> true | nil, msg, code; name is a drive or
// a remote name. force closes open files; persistent also forgets a remembered connection.
int l_disconnect(lua_State* L) {
  const int nargs = lua_gettop(L);
  const char* name = check_utf8(L, 1);
  bool force = false, persistent = false;
  if (opt_table(L, 2)) {
    check_field_names(L, 2, [](const char* key) { return one_of(key, {"force", "persistent"}); });
    force = field_flag(L, 2, "force") == 1;
    persistent = field_flag(L, 2, "persistent") == 1;
  }
  const NetExtArgs args{nullptr, name};
  const int rehearsed = whatif_answer(L, whatif_call(kNetExtWhatif, "kx.disconnect"), nargs, &args);
  if (rehearsed >= 0) return rehearsed;
  DWORD code = 0;
  {
    WideText n;
    if (!n.set(name)) code = ERROR_NOT_ENOUGH_MEMORY;
    else code = cancel_connection(n.get(), persistent ? CONNECT_UPDATE_PROFILE : 0, force) ? 0 : GetLastError();
  }
  return answer(L, code);
}

// ---- the predictors of kNetExtWhatif ------------------------------------------------------

// One read on the converted server and name.
template <DWORD (*Read)(const wchar_t*, const wchar_t*) noexcept>
WhatifForecast forecast_named(const void* a) noexcept {
  WideText s, n;
  if (!s.set_server(ext_args(a).server) || !n.set(ext_args(a).name)) return {ERROR_NOT_ENOUGH_MEMORY};
  return {Read(s.get(), n.get())};
}

// userset: the account must be there, and a new name free.
WhatifForecast forecast_userset(const void* a) noexcept {
  const NetExtArgs& x = ext_args(a);
  WideText s, n, to;
  if (!s.set_server(x.server) || !n.set(x.name) || !to.set(x.other)) return {ERROR_NOT_ENOUGH_MEMORY};
  DWORD code = predict_account_there(s.get(), n.get());
  if (!code && to.get() && !same_account_name(n.get(), to.get())) code = predict_account_new(s.get(), to.get());
  return {code};
}

template <DWORD (*Read)(const wchar_t*, lua_Integer, const wchar_t*) noexcept>
WhatifForecast forecast_group(const void* a) noexcept {
  WideText s, n;
  if (!s.set_server(ext_args(a).server) || !n.set(ext_args(a).name)) return {ERROR_NOT_ENOUGH_MEMORY};
  return {Read(s.get(), ext_args(a).scope, n.get())};
}

// shareadd: a permission name that does not resolve (outcome 2), then a share of that
// name already there.
WhatifForecast forecast_shareadd(const void* a) noexcept {
  const NetExtArgs& x = ext_args(a);
  if (x.resolved) {
    x.outcome = 2;
    return {x.resolved, x.resolved_text};
  }
  return forecast_named<predict_share_new>(a);
}

// shareset: the share must be there, its path the same (outcome 1 when it is not), the
// permission names resolved (outcome 2 when one does not).
WhatifForecast forecast_shareset(const void* a) noexcept {
  const NetExtArgs& x = ext_args(a);
  WideText s, n, p;
  ShareInfo info;
  if (!s.set_server(x.server) || !n.set(x.name) || !p.set(x.other)) return {ERROR_NOT_ENOUGH_MEMORY};
  if (!net_share_get_info(s.get(), n.get(), info)) return {GetLastError()};
  if (p.get() && !same_account_name(p.get(), info.path.get() ? info.path.get() : L"")) {
    x.outcome = 1;
    return {ERROR_INVALID_PARAMETER, kPathStays};
  }
  if (x.resolved) {
    x.outcome = 2;
    return {x.resolved, x.resolved_text};
  }
  return {};
}

// connect: a letter in use by another remote (without replace), the share on its server;
// the outcome foreseen.
WhatifForecast forecast_connect(const void* a) noexcept {
  const NetExtArgs& x = ext_args(a);
  try {
    WideText d, r;
    std::wstring now;
    if (!d.set(x.name) || !r.set(x.other)) return {ERROR_NOT_ENOUGH_MEMORY};
    Outcome outcome = Outcome::connected;
    if (d.get() && connection_of(d.get(), now)) {
      if (same_remote(now, r.get())) outcome = Outcome::already;
      else if (!x.flag) return {ERROR_ALREADY_ASSIGNED};
      else outcome = Outcome::replaced;
    }
    x.outcome = static_cast<int>(outcome);
    return {outcome == Outcome::already ? 0 : predict_remote_share(r.get())};
  } catch (...) {
    return {ERROR_NOT_ENOUGH_MEMORY};
  }
}

// disconnect: a drive or remote name that is not connected, as netdel foresees it.
WhatifForecast forecast_disconnect(const void* a) noexcept {
  WideText n;
  if (!n.set(ext_args(a).name)) return {ERROR_NOT_ENOUGH_MEMORY};
  return {predict_connected(n.get())};
}

}  // namespace

// What the what-if line of each changing function shows (a password field of a table
// argument shows as "***"), and what foresees its failure.
const WhatifCall kNetExtWhatif[] = {
    {"kx.useradd", 2, 0, forecast_named<predict_account_new>},
    {"kx.userset", 3, 0, forecast_userset},
    {"kx.userdel", 2, 0, forecast_named<predict_account_there>},
    {"kx.changepassword", 4, whatif_secret(3) | whatif_secret(4)},
    {"kx.groupadd", 3, 0, forecast_group<predict_group_new>},
    {"kx.groupdel", 3, 0, forecast_group<predict_group_there>},
    {"kx.addmembers", 4, 0, forecast_members},
    {"kx.removemembers", 4, 0, forecast_members},
    {"kx.shareadd", 2, 0, forecast_shareadd},
    {"kx.shareset", 3, 0, forecast_shareset},
    {"kx.sharedel", 2, 0, forecast_named<share_status>},
    {"kx.connect", 1, 0, forecast_connect},
    {"kx.disconnect", 2, 0, forecast_disconnect},
    {nullptr, 0},
};

const luaL_Reg kNetChangeExt[] = {
    {"useradd", l_useradd},
    {"userset", l_userset},
    {"userdel", l_userdel},
    {"changepassword", l_changepassword},
    {"groupadd", l_groupadd},
    {"groupdel", l_groupdel},
    {"addmembers", l_addmembers},
    {"removemembers", l_removemembers},
    {"shareadd", l_shareadd},
    {"shareset", l_shareset},
    {"sharedel", l_sharedel},
    {"connect", l_connect},
    {"disconnect", l_disconnect},
    {nullptr, nullptr},
};

// group_comment(server, name, scope, comment) -> true | nil, msg, code: an existing group's
// comment, in UTF-8 through the W call (the ensure functions' own; not in karvo.ext, and
// quiet in what-if mode, where the ensure function does not call it).
int group_comment(lua_State* L) {
  const char* server = opt_utf8(L, 1);
  const char* name = check_utf8(L, 2);
  const char* scope = luaL_checkstring(L, 3);
  const char* comment = check_utf8(L, 4);
  const lua_Integer local = std::strcmp(scope, "global") == 0 ? 0 : 1;
  DWORD code = 0;
  {
    WideText s, n, c;
    if (!s.set_server(server) || !n.set(name) || !c.set(comment)) code = ERROR_NOT_ENOUGH_MEMORY;
    else code = net_group_set_comment(s.get(), local, n.get(), c.get()) ? 0 : GetLastError();
  }
  return answer(L, code);
}

// share_sid(server, account) -> the SID's text | nil, msg, code: an account as a share's
// permission list would resolve it (the ensure functions compare lists by SID, so any
// spelling of a name is the same account).
int share_sid(lua_State* L) {
  const char* server = opt_utf8(L, 1);
  const char* name = check_utf8(L, 2);
  DWORD code = 0;
  {
    WideText s, n;
    std::wstring sid;
    if (!s.set_server(server) || !n.set(name)) code = ERROR_NOT_ENOUGH_MEMORY;
    else code = share_account_sid(s.get(), n.get(), sid);
    if (!code) push_wide(L, sid.c_str());
  }
  return code ? push_failure(L, code) : 1;
}

}  // namespace karvo
