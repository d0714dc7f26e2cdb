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

// Pushes the table of a DACL view (light userdata at 1); run in protected mode, so that
// a memory error cannot skip the view's destructor.
int push_view(lua_State* L) {
  const auto* view = static_cast<const DaclView*>(lua_touserdata(L, 1));
  lua_createtable(L, static_cast<int>(view->entries.size()), 2);
  set_bool(L, "null", view->null_dacl);
  set_bool(L, "protected", view->protected_dacl);
  int i = 0;
  for (const EntryView& e : view->entries) {
    lua_createtable(L, 0, kEntryFields);
    if (e.mapped) {
      set_string(L, "account", e.domain.empty() ? e.name : e.domain + "\\" + e.name);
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

// acl(path) -> {null=, protected=, [i] = entry} | nil, message, code
int l_acl(lua_State* L) {
  const wchar_t* wide = check_wide(L, 1);
  const char* path = lua_tostring(L, 1);
  // Made while nothing of C++ lives: making a function allocates, which may raise.
  lua_pushcfunction(L, push_view);
  const int pusher = lua_gettop(L);
  DWORD code = 0;
  int status = 0;
  {
    std::wstring full;
    code = long_path(wide, full);
    if (code == 0) {
      DaclView view;
      code = acl::read_dacl_view(full.c_str(), view, acl::TextForm::kUtf8);
      if (code == 0) {
        lua_pushvalue(L, pusher);
        lua_pushlightuserdata(L, &view);
        status = lua_pcall(L, 1, 1, 0);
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

bool rehearse_write(void* context, const wchar_t* path, PACL dacl) noexcept {
  auto* ctx = static_cast<RehearsalContext*>(context);
  if (ctx->err.failed()) return false;
  std::string line;
  return acl::rehearsal_line(path, dacl, line, acl::TextForm::kUtf8) &&
         whatif_item_checked(ctx->L, line.c_str(), ctx->err);
}

struct EditRequest {
  RequestSet set;
  bool replace_all = false;
  bool tree = false;
};

// Reads and checks the request table at kRequestArg; raises on a malformed one.
void read_edit_request(lua_State* L, EditRequest& request) {
  luaL_checktype(L, kRequestArg, LUA_TTABLE);
  lua_settop(L, kRequestArg);
  static const char* const kFields[] = {"grant", "set", "revoke", "deny", "replace", "tree"};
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
int push_edit_failure(lua_State* L, DWORD code, const acl::StrictOutcome& outcome, const RequestSet& set,
                      const char* spec) {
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
      foreseen = acl::strict_edit(full.c_str(), e.replace_all, e.tree, e.set->items, e.set->count, silent);
    }
    return {foreseen};
  } catch (...) {
    return {};  // no room to look: the real run (rehearsed) tells
  }
}

// editacl(path, {grant=, set=, revoke=, deny=, replace=, tree=}) -> true, number of DACLs
// written | nil, message, code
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
    const EditForecastArgs args{wide_spec, replace_all, tree, &set};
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
      code = acl::strict_edit(full.c_str(), replace_all, tree, set.items, set.count, outcome);
    }
  }
  if (ctx.err.failed()) raise_pending(L, ctx.err);
  if (code == 0) {
    lua_pushboolean(L, 1);
    lua_pushnumber(L, static_cast<lua_Number>(outcome.walk.written));
    return 2;
  }
  return push_edit_failure(L, code, outcome, set, spec);
}

// The DACLs an edit would change, for the ensure functions: each one that differs from the
// DACL the file has now, as its rehearsal line (the edit itself writes nothing).
struct ChangeContext {
  std::vector<std::string> lines;
  bool failed = false;
};

bool same_dacl(const wchar_t* path, PACL proposed) noexcept {
  DWORD needed = 0;
  BYTE small[1024];
  std::string large;
  PSECURITY_DESCRIPTOR sd = small;
  DWORD code = acl::store_read(path, DACL_SECURITY_INFORMATION, sd, sizeof small, &needed);
  if (code == ERROR_INSUFFICIENT_BUFFER && needed > sizeof small) {
    try {
      large.resize(needed);
    } catch (const std::bad_alloc&) {
      return false;
    }
    sd = &large[0];
    code = acl::store_read(path, DACL_SECURITY_INFORMATION, sd, needed, &needed);
  }
  if (code != 0) return false;
  BOOL present = FALSE, defaulted = FALSE;
  PACL current = nullptr;
  if (!GetSecurityDescriptorDacl(sd, &present, &current, &defaulted)) return false;
  if (!present) current = nullptr;
  if (!current || !proposed) return current == proposed;
  return current->AclSize == proposed->AclSize && current->AceCount == proposed->AceCount &&
         std::memcmp(current, proposed, current->AclSize) == 0;
}

bool observe_change(void* context, const wchar_t* path, PACL dacl) noexcept {
  auto* ctx = static_cast<ChangeContext*>(context);
  if (same_dacl(path, dacl)) return true;
  try {
    std::string line;
    if (!acl::rehearsal_line(path, dacl, line, acl::TextForm::kUtf8)) throw std::bad_alloc();
    ctx->lines.push_back(std::move(line));
    return true;
  } catch (const std::bad_alloc&) {
    ctx->failed = true;
    return false;
  }
}

// Pushes the lines (light userdata at 1) as an array; run in protected mode, so that a
// memory error cannot skip the vector's destructor.
int push_lines(lua_State* L) {
  const auto* lines = static_cast<const std::vector<std::string>*>(lua_touserdata(L, 1));
  lua_createtable(L, static_cast<int>(lines->size()), 0);
  int i = 0;
  for (const std::string& line : *lines) {
    lua_pushlstring(L, line.data(), line.size());
    lua_rawseti(L, -2, ++i);
  }
  return 1;
}

}  // namespace

// acl_changes(path, request) -> array of the DACL lines the edit would write that differ
// from the present ones | nil, message, code. The edit itself writes nothing.
int acl_changes(lua_State* L) {
  const char* spec = check_utf8(L, 1);
  EditRequest request;
  read_edit_request(L, request);
  const wchar_t* wide_spec = push_wide_copy(L, spec, std::strlen(spec));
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
                                request.set.count, outcome);
      }
    }
    if (ctx.failed) code = ERROR_NOT_ENOUGH_MEMORY;
    if (code == 0) {
      lua_pushcfunction(L, push_lines);
      lua_pushlightuserdata(L, &ctx.lines);
      status = lua_pcall(L, 1, 1, 0);
    }
  }
  if (code != 0) return push_edit_failure(L, code, outcome, request.set, spec);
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
