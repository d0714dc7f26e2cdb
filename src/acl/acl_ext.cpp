// karvo.ext entries of the acl family: a file's DACL as a table, and a strict edit that
// raises on a malformed request and fails naming the account or the path.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "acl/acl_rehearsal.h"
#include "acl/acl_strict.h"
#include "acl/acl_view.h"
#include "core/args.h"
#include "core/ext.h"
#include "core/whatif.h"
#include "core/wide.h"

namespace karvo {

namespace {

using acl::DaclView;
using acl::EntryView;
using acl::StrictRequest;

const char* ace_type_name(BYTE type) {
  switch (type) {
    case acl::kAllowAce: return "allow";
    case acl::kDenyAce: return "deny";
    default: return "other";
  }
}

void set_bool(lua_State* L, const char* field, bool value) {
  lua_pushboolean(L, value);
  lua_setfield(L, -2, field);
}

void set_string(lua_State* L, const char* field, const std::string& value) {
  lua_pushlstring(L, value.data(), value.size());
  lua_setfield(L, -2, field);
}

// entry.rights: what the mask names in the file system's terms, each right true when all
// of its bits are in the mask once the generic bits are mapped.
void push_rights(lua_State* L, ACCESS_MASK mask) {
  const ACCESS_MASK mapped = acl::map_file_generic(mask);
  lua_createtable(L, 0, acl::kNamedRights);
  for (const acl::NamedRight& r : acl::kNamedRightTable) set_bool(L, r.name, (mapped & r.bits) == r.bits);
}

constexpr int kEntryFields = 15;  // the most an entry has: names, sid, letter and rights

// "domain\name" joined by Lua: the pusher runs in protected mode, where a C++ allocation
// that failed would throw through Lua's C frames.
void set_account(lua_State* L, const char* field, const EntryView& e) {
  if (e.domain.empty()) return set_string(L, field, e.name);
  lua_pushlstring(L, e.domain.data(), e.domain.size());
  lua_pushliteral(L, "\\");
  lua_pushlstring(L, e.name.data(), e.name.size());
  lua_concat(L, 3);
  lua_setfield(L, -2, field);
}

// Pushes the table of a DACL view; run by call_protected, so that a memory error cannot
// skip the view's destructor.
int push_view(lua_State* L, const DaclView* view) {
  lua_createtable(L, static_cast<int>(view->entries.size()), 6);
  set_bool(L, "null", view->null_dacl);
  set_bool(L, "protected", view->protected_dacl);
  // owner and group as the entries name their accounts; the SID beside, or alone where no
  // name maps to it.
  const struct {
    bool present;
    const EntryView* account;
    const char* name_field;
    const char* sid_field;
  } kAccounts[] = {{view->has_owner, &view->owner, "owner", "owner_sid"},
                   {view->has_group, &view->group, "group", "group_sid"}};
  for (const auto& a : kAccounts) {
    if (!a.present) continue;
    if (a.account->mapped) set_account(L, a.name_field, *a.account);
    if (!a.account->sid.empty()) set_string(L, a.sid_field, a.account->sid);
  }
  int i = 0;
  for (const EntryView& e : view->entries) {
    lua_createtable(L, 0, kEntryFields);
    if (e.mapped) {
      set_account(L, "account", e);
      set_string(L, "domain", e.domain);
      set_string(L, "name", e.name);
    }
    if (!e.sid.empty()) set_string(L, "sid", e.sid);
    lua_pushstring(L, ace_type_name(e.type));
    lua_setfield(L, -2, "type");
    lua_pushinteger(L, e.type);
    lua_setfield(L, -2, "ace_type");
    lua_pushnumber(L, static_cast<lua_Number>(e.mask));
    lua_setfield(L, -2, "mask");
    if (e.letter) {
      lua_pushstring(L, e.letter);
      lua_setfield(L, -2, "letter");
    }
    lua_pushinteger(L, e.flags);
    lua_setfield(L, -2, "flags");
    set_bool(L, "object_inherit", (e.flags & OBJECT_INHERIT_ACE) != 0);
    set_bool(L, "container_inherit", (e.flags & CONTAINER_INHERIT_ACE) != 0);
    set_bool(L, "no_propagate", (e.flags & NO_PROPAGATE_INHERIT_ACE) != 0);
    set_bool(L, "inherit_only", (e.flags & INHERIT_ONLY_ACE) != 0);
    set_bool(L, "inherited", (e.flags & INHERITED_ACE) != 0);
    push_rights(L, e.mask);
    lua_setfield(L, -2, "rights");
    lua_rawseti(L, -2, ++i);
  }
  return 1;
}

// acl(path) -> {null=, protected=, owner=, owner_sid=, group=, group_sid=, [i] = entry}
// | nil, message, code
int l_acl(lua_State* L) {
  const wchar_t* wide = check_wide(L, 1);
  const char* path = lua_tostring(L, 1);
  // Made while nothing of C++ lives: making a function allocates, which may raise.
  const int runner = push_protected_runner(L);
  DWORD code = 0;
  int status = 0;
  {
    std::wstring full;
    code = long_path(wide, full);
    if (code == 0) {
      DaclView view;
      code = acl::read_dacl_view(full.c_str(), view, acl::TextForm::kUtf8);
      if (code == 0) {
        auto push = [&view](lua_State* S) { return push_view(S, &view); };
        status = call_protected(L, runner, push);
      }
    }
  }
  if (status != 0) lua_error(L);
  if (code != 0) return push_failure(L, code, path);
  return 1;
}

// ---- the strict edit ------------------------------------------------------------------

constexpr int kRequestArg = 2;

[[noreturn]] void bad_request(lua_State* L, const char* format, const char* a = "", const char* b = "") {
  luaL_argerror(L, kRequestArg, lua_pushfstring(L, format, a, b));
  // Never reached: luaL_argerror does not return. Not an empty endless loop: on x64 a Lua
  // error unwinds these frames, and a jump right after the call spins the unwinder.
  std::abort();
}

// An account name of the request: a string without a zero byte, not empty.
const char* request_account(lua_State* L, int index, const char* field) {
  if (lua_type(L, index) != LUA_TSTRING)
    bad_request(L, "%s: account name expected, got %s", field, luaL_typename(L, index));
  size_t n = 0;
  const char* s = lua_tolstring(L, index, &n);
  if (n == 0) bad_request(L, "%s: empty account name", field);
  if (std::strlen(s) != n) bad_request(L, "%s: account name contains a zero byte", field);
  if (wtf8_units(s, n) < 0) bad_request(L, "%s: invalid UTF-8 in an account name", field);
  return s;
}

// The rights of a grant or set value: a letter or a whole positive mask.
ACCESS_MASK request_rights(lua_State* L, int index, const char* field, const char* account, bool no_access_allowed) {
  ACCESS_MASK mask = 0;
  if (lua_type(L, index) == LUA_TNUMBER) {
    const lua_Number n = lua_tonumber(L, index);
    if (!(n >= 1 && n <= 4294967295.0) || n != static_cast<lua_Number>(static_cast<unsigned long long>(n)))
      bad_request(L, "%s: invalid mask for '%s'", field, account);
    return static_cast<ACCESS_MASK>(n);
  }
  if (lua_type(L, index) != LUA_TSTRING || !acl::letter_mask(lua_tostring(L, index), mask) ||
      std::strlen(lua_tostring(L, index)) != lua_objlen(L, index))
    bad_request(L, "%s: invalid rights for '%s' (F, R, C, W or N, or a mask)", field, account);
  if (mask == 0 && !no_access_allowed) bad_request(L, "%s: N for '%s' is no grant (deny it instead)", field, account);
  return mask;
}

struct RequestSet {
  StrictRequest items[acl::kMaxRequests];
  int count = 0;
};

void add(lua_State* L, RequestSet& set, DWORD kind, const char* account, ACCESS_MASK mask) {
  if (set.count >= acl::kMaxRequests) bad_request(L, "more than %s accounts", "64");
  set.items[set.count++] = StrictRequest{kind, account, mask};
}

// grant and set: account -> rights, taken in the order of the names (a table has none).
void read_map(lua_State* L, int t, const char* field, DWORD kind, bool no_access_allowed, RequestSet& set) {
  lua_getfield(L, t, field);
  const int map = lua_gettop(L);
  if (lua_isnil(L, map)) {
    lua_pop(L, 1);
    return;
  }
  if (!lua_istable(L, map)) bad_request(L, "%s: table expected, got %s", field, luaL_typename(L, map));
  const int first = set.count;
  lua_pushnil(L);
  while (lua_next(L, map) != 0) {
    const char* account = request_account(L, -2, field);
    add(L, set, kind, account, request_rights(L, -1, field, account, no_access_allowed));
    lua_pop(L, 1);
  }
  std::sort(set.items + first, set.items + set.count,
            [](const StrictRequest& a, const StrictRequest& b) { return std::strcmp(a.account, b.account) < 0; });
  // The names stay referenced by the request table, which stays on the stack.
  lua_pop(L, 1);
}

// revoke and deny: a list of account names, in its order.
void read_list(lua_State* L, int t, const char* field, DWORD kind, RequestSet& set) {
  lua_getfield(L, t, field);
  const int list = lua_gettop(L);
  if (lua_isnil(L, list)) {
    lua_pop(L, 1);
    return;
  }
  if (!lua_istable(L, list)) bad_request(L, "%s: table expected, got %s", field, luaL_typename(L, list));
  const int n = static_cast<int>(lua_objlen(L, list));
  int pairs = 0;
  lua_pushnil(L);
  while (lua_next(L, list) != 0) {
    ++pairs;
    lua_pop(L, 1);
  }
  if (pairs != n) bad_request(L, "%s: a list of account names expected", field);
  for (int i = 1; i <= n; ++i) {
    lua_rawgeti(L, list, i);
    add(L, set, kind, request_account(L, -1, field), 0);
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
}

bool read_flag(lua_State* L, int t, const char* field) {
  lua_getfield(L, t, field);
  if (!lua_isnil(L, -1) && !lua_isboolean(L, -1))
    bad_request(L, "%s: boolean expected, got %s", field, luaL_typename(L, -1));
  const bool on = lua_toboolean(L, -1) != 0;
  lua_pop(L, 1);
  return on;
}

bool has_field(lua_State* L, int t, const char* field) {
  lua_getfield(L, t, field);
  const bool present = !lua_isnil(L, -1);
  lua_pop(L, 1);
  return present;
}

struct RehearsalContext {
  lua_State* L;
  PendingError err;
};

bool rehearse_write(void* context, const wchar_t* path, const acl::ProposedWrite& write) noexcept {
  auto* ctx = static_cast<RehearsalContext*>(context);
  if (ctx->err.failed()) return false;
  try {
    // Every DACL the run writes is shown, as before; the protection and owner where they change.
    std::vector<std::string> lines;
    if (!acl::rehearsal_lines(path, write, true, lines)) return false;
    for (const std::string& line : lines)
      if (!whatif_item_checked(ctx->L, line.c_str(), ctx->err)) return false;
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

struct EditRequest {
  RequestSet set;
  bool replace_all = false;
  bool tree = false;
  acl::StrictSecurity security;
};

// Reads and checks the request table at kRequestArg; raises on a malformed one.
void read_edit_request(lua_State* L, EditRequest& request) {
  luaL_checktype(L, kRequestArg, LUA_TTABLE);
  lua_settop(L, kRequestArg);
  static const char* const kFields[] = {"grant",   "set",   "revoke", "deny", "replace", "tree", "protected",
                                        "keep_inherited", "owner"};
  lua_pushnil(L);
  while (lua_next(L, kRequestArg) != 0) {
    bool known = false;
    if (lua_type(L, -2) == LUA_TSTRING)
      for (const char* f : kFields) known = known || std::strcmp(lua_tostring(L, -2), f) == 0;
    if (!known) {
      lua_pushvalue(L, -2);  // tostring on a copy: the traversal's key stays as it is
      const char* name = lua_tostring(L, -1);
      bad_request(L, "unknown field '%s'", name ? name : luaL_typename(L, -3));
    }
    lua_pop(L, 1);
  }
  request.replace_all = read_flag(L, kRequestArg, "replace");
  request.tree = read_flag(L, kRequestArg, "tree");
  if (has_field(L, kRequestArg, "protected")) request.security.protect = read_flag(L, kRequestArg, "protected") ? 1 : 0;
  if (has_field(L, kRequestArg, "keep_inherited")) {
    if (request.security.protect != 1) bad_request(L, "keep_inherited needs protected = true");
    request.security.keep_inherited = read_flag(L, kRequestArg, "keep_inherited");
  }
  lua_getfield(L, kRequestArg, "owner");
  // The name stays referenced by the request table, which stays on the stack.
  if (!lua_isnil(L, -1)) request.security.owner = request_account(L, lua_gettop(L), "owner");
  lua_pop(L, 1);
  if (request.replace_all && has_field(L, kRequestArg, "set"))
    bad_request(L, "set has no meaning with replace (use grant)");
  if (request.replace_all && has_field(L, kRequestArg, "revoke"))
    bad_request(L, "revoke has no meaning with replace");
  // The tool's order: set (its replace), revoke, deny, grant.
  RequestSet& set = request.set;
  read_map(L, kRequestArg, "set", acl::kKindReplace, true, set);
  read_list(L, kRequestArg, "revoke", acl::kKindRevoke, set);
  read_list(L, kRequestArg, "deny", acl::kKindDeny, set);
  read_map(L, kRequestArg, "grant", acl::kKindGrant, false, set);
  if (request.replace_all && set.count == 0) bad_request(L, "replace needs grant or deny entries");
}

// A failed edit as karvo.ext answers it: naming the account or the path.
int push_edit_failure(lua_State* L, DWORD code, const acl::StrictOutcome& outcome, const EditRequest& request,
                      const char* spec) {
  const RequestSet& set = request.set;
  if (outcome.failed_owner) return push_failure(L, code, request.security.owner);
  if (outcome.failed_request >= 0) {
    const char* account = set.items[outcome.failed_request].account;
    if (code == ERROR_BAD_ARGUMENTS)
      return push_failure_message(L, lua_pushfstring(L, "%s: account named twice", account), code);
    return push_failure(L, code, account);
  }
  if (!outcome.walk.failed_path[0]) return push_failure(L, code, spec);
  push_path(L, outcome.walk.failed_path);
  return push_failure(L, code, lua_tostring(L, -1));
}

// What the predictor of editacl reads: the path (a UTF-16 copy on the Lua stack) and the
// edit as the binding read it.
struct EditForecastArgs {
  const wchar_t* spec;
  bool replace_all;
  bool tree;
  const RequestSet* set;
  const acl::StrictSecurity* security;  // protection and owner: their failures too
};

// A run that writes nothing foresees the failure, if any, that the what-if line names.
WhatifForecast forecast_editacl(const void* a) noexcept {
  const auto& e = *static_cast<const EditForecastArgs*>(a);
  try {
    std::wstring full;
    DWORD foreseen = long_path(e.spec, full);
    if (foreseen == 0) {
      acl::StrictOutcome silent;
      acl::RehearsalStore rehearsal([](void*, const wchar_t*, PACL) noexcept { return true; }, nullptr);
      foreseen = acl::strict_edit(full.c_str(), e.replace_all, e.tree, e.set->items, e.set->count, silent,
                                  e.security);
    }
    return {foreseen};
  } catch (...) {
    return {};  // no room to look: the real run (rehearsed) tells
  }
}

// editacl(path, {grant=, set=, revoke=, deny=, replace=, tree=, protected=, keep_inherited=,
// owner=}) -> true, number of DACLs written | nil, message, code
int l_editacl(lua_State* L) {
  const char* spec = check_utf8(L, 1);
  EditRequest request;
  read_edit_request(L, request);
  const RequestSet& set = request.set;
  const bool replace_all = request.replace_all;
  const bool tree = request.tree;

  const bool rehearse = whatif_active(L);
  const wchar_t* wide_spec = push_wide_copy(L, spec, std::strlen(spec));
  if (rehearse) {
    const EditForecastArgs args{wide_spec, replace_all, tree, &set, &request.security};
    (void)whatif_gate(L, whatif_call(kAclExtWhatif, "kx.editacl"), &args);
  }
  RehearsalContext ctx{L, {}};
  acl::StrictOutcome outcome;
  DWORD code;
  {
    // The walk gets the long-path form, so that it reaches paths of any length; what it
    // shows drops the prefix again.
    std::wstring full;
    code = long_path(wide_spec, full);
    if (code == 0) {
      std::optional<acl::RehearsalStore> rehearsal;
      if (rehearse) rehearsal.emplace(rehearse_write, &ctx);
      code = acl::strict_edit(full.c_str(), replace_all, tree, set.items, set.count, outcome, &request.security);
    }
  }
  if (ctx.err.failed()) raise_pending(L, ctx.err);
  if (code == 0) {
    lua_pushboolean(L, 1);
    lua_pushnumber(L, static_cast<lua_Number>(outcome.walk.written));
    return 2;
  }
  return push_edit_failure(L, code, outcome, request, spec);
}

// The DACLs an edit would change, for the ensure functions: each one that differs from the
// DACL the file has now, as its rehearsal line (the edit itself writes nothing).
struct ChangeContext {
  std::vector<std::string> lines;
  bool failed = false;
};

bool observe_change(void* context, const wchar_t* path, const acl::ProposedWrite& write) noexcept {
  auto* ctx = static_cast<ChangeContext*>(context);
  try {
    if (!acl::rehearsal_lines(path, write, false, ctx->lines)) throw std::bad_alloc();
    return true;
  } catch (const std::bad_alloc&) {
    ctx->failed = true;
    return false;
  }
}

// Pushes the lines as an array; run by call_protected, so that a memory error cannot skip
// the vector's destructor.
int push_lines(lua_State* L, const std::vector<std::string>& lines) {
  lua_createtable(L, static_cast<int>(lines.size()), 0);
  int i = 0;
  for (const std::string& line : lines) {
    lua_pushlstring(L, line.data(), line.size());
    lua_rawseti(L, -2, ++i);
  }
  return 1;
}

}  // namespace

// acl_changes(path, request) -> array of the lines of what the edit would change (DACLs
// that differ from the present ones, protection, owner) | nil, message, code. The edit
// itself writes nothing.
int acl_changes(lua_State* L) {
  const char* spec = check_utf8(L, 1);
  EditRequest request;
  read_edit_request(L, request);
  const wchar_t* wide_spec = push_wide_copy(L, spec, std::strlen(spec));
  // Made before the lines exist: making a function allocates, which may raise.
  const int runner = push_protected_runner(L);
  acl::StrictOutcome outcome;
  DWORD code;
  int status = 0;
  {
    ChangeContext ctx;
    {
      std::wstring full;
      code = long_path(wide_spec, full);
      if (code == 0) {
        acl::RehearsalStore rehearsal(observe_change, &ctx);
        code = acl::strict_edit(full.c_str(), request.replace_all, request.tree, request.set.items,
                                request.set.count, outcome, &request.security);
      }
    }
    if (ctx.failed) code = ERROR_NOT_ENOUGH_MEMORY;
    if (code == 0) {
      auto push = [&ctx](lua_State* S) { return push_lines(S, ctx.lines); };
      status = call_protected(L, runner, push);
    }
  }
  if (code != 0) return push_edit_failure(L, code, outcome, request, spec);
  if (status != 0) lua_error(L);
  return 1;
}

// What the what-if line of each changing function shows.
const WhatifCall kAclExtWhatif[] = {
    {"kx.editacl", 2, 0, forecast_editacl},
    {nullptr, 0},
};

const luaL_Reg kAclExt[] = {
    {"acl", l_acl},
    {"editacl", l_editacl},
    {nullptr, nullptr},
};

}  // namespace karvo
