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

const char* const kSecretFields[] = {"password"};

// Runs with the announced arguments as its own: upvalues the name, the secret positions,
// the predicted code (0: none) and the message of that failure.
int announce_call(lua_State* L) {
  const WhatifCall call{lua_tostring(L, lua_upvalueindex(1)), lua_gettop(L),
                        static_cast<unsigned>(lua_tonumber(L, lua_upvalueindex(2)))};
  const auto code = static_cast<unsigned long>(lua_tonumber(L, lua_upvalueindex(3)));
  if (code == 0)
    whatif_announce(L, call);
  else
    whatif_predicted(L, call, code, lua_tostring(L, lua_upvalueindex(4)));
  return 0;
}

// Announces kx.<name> with the script's arguments 1..nargs (no more than its entry in
// kNetExtWhatif takes), a password inside a table shown as "***" (in a copy: the script's
// table is left as it is); with a code, the line ends in the predicted failure, `message`
// or the system's text for it. Raises only when karvo.print fails: call it while the
// frame owns nothing.
void announce(lua_State* L, const char* name, int nargs, DWORD code = 0, const char* message = nullptr) {
  const WhatifCall& call = whatif_call(kNetExtWhatif, name);
  if (nargs > call.takes) nargs = call.takes;
  luaL_checkstack(L, nargs + 8, "too many arguments");
  lua_pushstring(L, call.name);
  lua_pushnumber(L, call.secret);
  lua_pushnumber(L, code);
  if (code != 0 && !message) {
    push_failure(L, code);  // nil, message, code: the message alone stays
    lua_pop(L, 1);
    lua_remove(L, -2);
  } else {
    lua_pushstring(L, message);
  }
  lua_pushcclosure(L, announce_call, 4);
  for (int i = 1; i <= nargs; ++i) {
    if (lua_type(L, i) != LUA_TTABLE) {
      lua_pushvalue(L, i);
      continue;
    }
    lua_newtable(L);
    lua_pushnil(L);
    while (lua_next(L, i) != 0) {
      if (lua_type(L, -2) == LUA_TSTRING && listed(kSecretFields, lua_tostring(L, -2)) && !lua_isnil(L, -1)) {
        lua_pop(L, 1);
        lua_pushliteral(L, "***");
      }
      lua_pushvalue(L, -2);
      lua_insert(L, -2);
      lua_rawset(L, -4);
    }
  }
  lua_call(L, nargs, 0);
}

int push_true(lua_State* L) {
  lua_pushboolean(L, 1);
  return 1;
}

// The result of a change: true, or the failure.
int answer(lua_State* L, DWORD code) { return code ? push_failure(L, code) : push_true(L); }

// The end of a change that answers true: its answer, or in what-if mode (where `code` is
// the predicted status) the announcement and the predicted answer.
int conclude(lua_State* L, const char* fname, int nargs, bool whatif, DWORD code) {
  if (whatif) announce(L, fname, nargs, code);
  return answer(L, code);
}

// A change of one named thing, kx.<fname>([server], name): `predict` in what-if mode,
// `change` otherwise; each answers a status.
using NamedCall = DWORD (*)(const wchar_t* server, const wchar_t* name) noexcept;

int change_named(lua_State* L, const char* fname, NamedCall predict, NamedCall change) {
  const int nargs = lua_gettop(L);
  const char* server = opt_utf8(L, 1);
  const char* name = check_utf8(L, 2);
  const bool whatif = whatif_active(L);
  DWORD code = 0;
  {
    WideText s, n;
    if (!s.set_server(server) || !n.set(name)) code = ERROR_NOT_ENOUGH_MEMORY;
    else code = (whatif ? predict : change)(s.get(), n.get());
  }
  return conclude(L, fname, nargs, whatif, code);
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
  DWORD code = 0;
  if (whatif_active(L)) {
    {
      WideText s, n;
      code = s.set_server(server) && n.set(a.name) ? predict_account_new(s.get(), n.get()) : ERROR_NOT_ENOUGH_MEMORY;
    }
    return conclude(L, "kx.useradd", nargs, true, code);
  }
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
  DWORD code = 0;
  if (whatif_active(L)) {
    {
      WideText s, n, to;
      if (!s.set_server(server) || !n.set(name) || !to.set(a.name)) {
        code = ERROR_NOT_ENOUGH_MEMORY;
      } else {
        code = predict_account_there(s.get(), n.get());
        if (!code && to.get() && !same_account_name(n.get(), to.get())) code = predict_account_new(s.get(), to.get());
      }
    }
    return conclude(L, "kx.userset", nargs, true, code);
  }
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
int l_userdel(lua_State* L) { return change_named(L, "kx.userdel", &predict_account_there, &delete_user); }

// kx.changepassword([domain], name, old, new) -> true | nil, msg, code; the account's own
// change, which needs the old password (kx.userset's password field resets it instead).
int l_changepassword(lua_State* L) {
  const int nargs = lua_gettop(L);
  const char* domain = opt_utf8(L, 1);
  const char* name = check_utf8(L, 2);
  const char* old_password = check_utf8(L, 3);
  const char* new_password = check_utf8(L, 4);
  if (whatif_active(L)) {  // nothing a read can foresee: the old password is checked by the change
    announce(L, "kx.changepassword", nargs);
    return push_true(L);
  }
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
  const bool whatif = whatif_active(L);
  DWORD code = 0;
  {
    WideText s, n, c;
    if (!s.set_server(server) || !n.set(name) || !c.set(comment)) code = ERROR_NOT_ENOUGH_MEMORY;
    else if (whatif) code = predict_group_new(s.get(), scope, n.get());
    else code = net_group_add(s.get(), scope, n.get(), c.get()) ? 0 : GetLastError();
  }
  return conclude(L, "kx.groupadd", nargs, whatif, code);
}

// kx.groupdel([server], name [, {scope}]) -> true | nil, msg, code
int l_groupdel(lua_State* L) {
  const int nargs = lua_gettop(L);
  const char* server = opt_utf8(L, 1);
  const char* name = check_utf8(L, 2);
  const lua_Integer scope = options_scope(L, 3);
  if (opt_table(L, 3)) check_field_names(L, 3, [](const char* key) { return one_of(key, {"scope"}); });
  const bool whatif = whatif_active(L);
  DWORD code = 0;
  {
    WideText s, n;
    if (!s.set_server(server) || !n.set(name)) code = ERROR_NOT_ENOUGH_MEMORY;
    else if (whatif) code = predict_group_there(s.get(), scope, n.get());
    else code = net_group_delete(s.get(), scope, n.get()) ? 0 : GetLastError();
  }
  return conclude(L, "kx.groupdel", nargs, whatif, code);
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
    MemberList list;
    if (!s.set_server(server) || !g.set(group)) {
      code = ERROR_NOT_ENOUGH_MEMORY;
    } else if (whatif) {  // the members as they stand foresee who needs no change
      const int walked = page_members(s.get(), scope, g.get(), scope ? 3 : 0, kToTheEnd, &keep_members, &list);
      if (walked != kWalkDone) code = walked == kWalkFailed ? GetLastError() : ERROR_NOT_ENOUGH_MEMORY;
    }
    for (int i = 1; i <= count && !code; ++i) {
      const char* member = member_at(L, 3, i);
      if (!m.set(member)) {
        code = ERROR_NOT_ENOUGH_MEMORY;
        break;
      }
      DWORD status = 0;
      if (whatif) {  // a member already there needs no adding; one not there, no removing
        const bool listed = is_listed(list, m.get());
        if (listed == c.add) status = no_change_code(c, scope);
        if (!listed && account_unknown(s.get(), m.get())) status = scope ? ERROR_NO_SUCH_MEMBER : NERR_UserNotFound;
      }
      else if (!(c.add ? net_group_add_member(s.get(), scope, g.get(), m.get())
                       : net_group_delete_member(s.get(), scope, g.get(), m.get())))
        status = GetLastError();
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
  if (whatif) announce(L, c.fname, nargs, code);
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

// The end of a share change: as conclude, but a failure that names an account (pushed on
// top by share_descriptor) says "<account>: <the system's text>".
int conclude_share(lua_State* L, const char* fname, int nargs, bool whatif, DWORD code, bool named) {
  if (!named) return conclude(L, fname, nargs, whatif, code);
  const int account = lua_gettop(L);
  push_failure(L, code);  // nil, text, code: the text is the message's end
  lua_pop(L, 1);
  lua_pushfstring(L, "%s: %s", lua_tostring(L, account), lua_tostring(L, -1));
  const char* message = lua_tostring(L, -1);
  if (whatif) announce(L, fname, nargs, code, message);
  return push_failure_message(L, message, code);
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
  const bool whatif = whatif_active(L);
  DWORD code = 0;
  bool named = false;
  {
    WideText s, n, p, r;
    std::vector<BYTE> sd;
    if (!s.set_server(server) || !n.set(a.name) || !p.set(a.path) || !r.set(a.remark)) code = ERROR_NOT_ENOUGH_MEMORY;
    // The names resolve first, as the real call needs them before it asks the server.
    else if (a.permissions && (code = share_descriptor(L, a.permissions, s.get(), sd, named)) != 0) {
    } else if (whatif) code = predict_share_new(s.get(), n.get());
    else code = net_share_add(s.get(), n.get(), p.get(), r.get(), a.max_uses, sd.empty() ? nullptr : sd.data())
                    ? 0
                    : GetLastError();
  }
  return conclude_share(L, "kx.shareadd", nargs, whatif, code, named);
}

constexpr const char* kPathStays = "the path of a share cannot be changed (delete the share and add it again)";

// kx.shareset([server], name, {remark, maxuses, permissions}) -> true | nil, msg, code. A
// path that differs from the share's is refused: the system cannot move a share. A
// permissions map replaces the share's whole list (level 1501), after the other fields.
int l_shareset(lua_State* L) {
  const int nargs = lua_gettop(L);
  const char* server = opt_utf8(L, 1);
  const char* name = check_utf8(L, 2);
  ShareArgs a;
  read_share_fields(L, 3, a);
  const bool whatif = whatif_active(L);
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
      if (!moved && !code && !whatif) {
        if (r.get() && !net_share_set_remark(s.get(), n.get(), r.get())) code = GetLastError();
        if (!code && a.have_max && !net_share_set_max_uses(s.get(), n.get(), a.max_uses)) code = GetLastError();
        if (!code && !sd.empty() && !net_share_set_security(s.get(), n.get(), sd.data())) code = GetLastError();
      }
    }
  }
  if (moved) {
    if (whatif) announce(L, "kx.shareset", nargs, ERROR_INVALID_PARAMETER, kPathStays);
    return push_failure_message(L, kPathStays, ERROR_INVALID_PARAMETER);
  }
  if (named) return conclude_share(L, "kx.shareset", nargs, whatif, code, named);
  if (whatif) announce(L, "kx.shareset", nargs, code);
  return answer(L, code);
}

DWORD delete_share(const wchar_t* server, const wchar_t* name) noexcept {
  return net_share_delete(server, name) ? 0 : GetLastError();
}

// kx.sharedel([server], name) -> true | nil, msg, code
int l_sharedel(lua_State* L) { return change_named(L, "kx.sharedel", &share_status, &delete_share); }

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
  const bool whatif = whatif_active(L);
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
        else if (!whatif && !cancel_connection(d.get(), flags, false)) code = GetLastError();
        else outcome = Outcome::replaced;
      }
      if (!code && outcome != Outcome::already && whatif) code = predict_remote_share(r.get());
      if (!code && outcome != Outcome::already && !whatif &&
          !connect_resource(d.get(), r.get(), u.get(), p.get(), flags))
        code = GetLastError();
    }
  }
  if (whatif) announce(L, "kx.connect", nargs, code);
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
  const bool whatif = whatif_active(L);
  DWORD code = 0;
  {
    WideText n;
    std::wstring now;
    if (!n.set(name)) code = ERROR_NOT_ENOUGH_MEMORY;
    // A drive or remote name that is not connected is foreseen, as netdel foresees it.
    else if (whatif) code = predict_connected(n.get());
    else code = cancel_connection(n.get(), persistent ? CONNECT_UPDATE_PROFILE : 0, force) ? 0 : GetLastError();
  }
  return conclude(L, "kx.disconnect", nargs, whatif, code);
}

}  // namespace

// What the what-if line of each changing function shows.
const WhatifCall kNetExtWhatif[] = {
    {"kx.useradd", 2},  // its table's password is masked by the announcement
    {"kx.userset", 3},
    {"kx.userdel", 2},
    {"kx.changepassword", 4, whatif_secret(3) | whatif_secret(4)},
    {"kx.groupadd", 3},
    {"kx.groupdel", 3},
    {"kx.addmembers", 4},
    {"kx.removemembers", 4},
    {"kx.shareadd", 2},
    {"kx.shareset", 3},
    {"kx.sharedel", 2},
    {"kx.connect", 1},
    {"kx.disconnect", 2},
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
