// The script functions of this family, in the module's registration table: dumpacls and
// cacls build the ACL tool's argument vector from their Lua arguments and run the tool,
// whose lines reach karvo.print.
#include <cstring>
#include <optional>
#include <string>

#include "acl/acl_rehearsal.h"
#include "acl/acl_tool.h"
#include "core/args.h"
#include "core/output.h"
#include "core/registration.h"
#include "core/whatif.h"

namespace karvo {

namespace {

// The tool's writer for a script call. It must not raise: the tool's frames own buffers,
// so a failing karvo.print is kept and raised by the binding once the tool has returned.
struct LuaToolContext {
  lua_State* L;
  PendingError err;
  const char* name;  // the script function, for kx.try
};

// The codes behind the tool's fixed error lines, for kx.try; the others carry the code the
// run answers.
ReportOrigin tool_line_origin(const char* line, const char* name) noexcept {
  if (std::strcmp(line, "Access Denied") == 0) return report_code_origin(ERROR_ACCESS_DENIED, name);
  if (std::strcmp(line, "Sharing Violation") == 0) return report_code_origin(ERROR_SHARING_VIOLATION, name);
  ReportOrigin origin;
  origin.name = name;
  return origin;
}

void lua_tool_writer(const char* line, int is_error, void* context) {
  auto* ctx = static_cast<LuaToolContext*>(context);
  if (ctx->err.failed()) return;
  const bool ok = is_error ? module_report_checked(ctx->L, line, tool_line_origin(line, ctx->name), ctx->err)
                           : module_print_checked(ctx->L, line, kStateOutput, ctx->err);
  if (!ok) acl::cancel_output();
}

// In a rehearsal, each DACL the run would write becomes one what-if line.
bool rehearse_write(void* context, const wchar_t* path, PACL dacl) noexcept {
  auto* ctx = static_cast<LuaToolContext*>(context);
  if (ctx->err.failed()) return false;
  std::string line;
  if (!acl::rehearsal_line(path, dacl, line)) return false;
  if (!whatif_item_checked(ctx->L, line.c_str(), ctx->err)) {
    acl::cancel_output();
    return false;
  }
  return true;
}

int g_tool_depth = 0;  // runs in progress: a script's print may call the tool again

// Runs the tool over argv; raises the kept error of karvo.print, if any, afterwards.
// A rehearsal reads the real descriptors and writes nothing.
void run_tool(lua_State* L, int argc, const char* const* argv, bool rehearse = false) {
  LuaToolContext ctx{L, {}, argv[0]};
  const int mark = captured_reports(L);
  DWORD code = 0;
  {
    // A run inside a run must leave the outer run's writer and pending line as they were.
    std::optional<acl::OutputScope> outer;
    if (g_tool_depth > 0) outer.emplace();
    std::optional<acl::RehearsalStore> rehearsal;
    if (rehearse) rehearsal.emplace(rehearse_write, &ctx);
    ++g_tool_depth;
    // the specification is the script's path argument, never an option
    code = acl::acl_tool_main(argc, argv, &ctx, lua_tool_writer, acl::FirstWord::kPath);
    --g_tool_depth;
  }
  if (code != 0 && code != acl::kRunCancelled) amend_report_code(L, mark, static_cast<lua_Number>(code));
  if (ctx.err.failed()) raise_pending(L, ctx.err);
}

// The what-if gate of cacls, with the eight arguments as the script gave them; a ninth,
// light userdata, is the tool's argument vector (CaclsArgs) for the predictor.
int announce_cacls(lua_State* L) {
  const void* args = lua_touserdata(L, 9);
  (void)whatif_gate(L, whatif_call(kAclWhatif, "cacls"), args, 8);
  return 0;
}

void discard_line(const char*, int, void*) {}
bool discard_write(void*, const wchar_t*, PACL) noexcept { return true; }

// The code a rehearsed run of the tool ends with, found by a run that prints nothing.
DWORD foreseen_code(int argc, const char* const* argv) noexcept {
  std::optional<acl::OutputScope> outer;
  if (g_tool_depth > 0) outer.emplace();
  acl::RehearsalStore rehearsal(discard_write, nullptr);
  ++g_tool_depth;
  const DWORD code = acl::acl_tool_main(argc, argv, nullptr, discard_line);
  --g_tool_depth;
  return code == acl::kRunCancelled ? 0 : code;
}

// What the predictor of cacls reads: the tool's words, which a silent run takes.
struct CaclsArgs {
  int argc;
  const char* const* argv;
};

WhatifForecast predict_cacls(const void* a) noexcept {
  const auto& args = *static_cast<const CaclsArgs*>(a);
  return {foreseen_code(args.argc, args.argv)};
}

// The value at the top, a key or value of the table at position arg, as a whole string
// (a copy is converted, so the traversal's key stays as it is).
const char* table_word(lua_State* L, int arg, int index) {
  const int t = lua_type(L, index);
  if (t != LUA_TSTRING && t != LUA_TNUMBER)
    luaL_argerror(L, arg, lua_pushfstring(L, "string expected in table, got %s", lua_typename(L, t)));
  lua_pushvalue(L, index);
  size_t length = 0;
  const char* s = lua_tolstring(L, -1, &length);
  if (std::strlen(s) != length) luaL_argerror(L, arg, "string in table contains a zero byte");
  // A word that begins with "/" would be read as one of the tool's options (a tree walk,
  // a grant of its own): no account name or letter begins with one.
  if (s[0] == '/') luaL_argerror(L, arg, "string in table begins with '/'");
  return s;  // left on the stack above index
}

enum class Slot { kMayBeNil, kTable, kNil };

void check_slot(lua_State* L, int arg, Slot rule) {
  luaL_checkany(L, arg);
  if (rule == Slot::kTable || (rule == Slot::kMayBeNil && !lua_isnil(L, arg))) luaL_checktype(L, arg, LUA_TTABLE);
  if (rule == Slot::kNil && !lua_isnil(L, arg)) luaL_typerror(L, arg, "nil");
}

// dumpacls(spec, tree): lists the DACL entries of every file that spec names (through
// all subdirectories when tree is nonzero); access refusals are skipped. No results.
int l_dumpacls(lua_State* L) {
  const char* spec = check_name(L, 1);
  const lua_Integer tree = luaL_checkinteger(L, 2);
  const char* argv[4] = {"dumpacls", spec, nullptr, nullptr};
  int argc = 2;
  if (tree != 0) argv[argc++] = "/T";
  argv[argc++] = "/C";
  run_tool(L, argc, argv);
  return 0;
}

// cacls(spec, tree, continue, replace, grant, replace_list, revoke, deny): edits (replace
// 0) or replaces the DACL of every file that spec names. grant and replace_list map
// account names to letters F, R, C, N, W; revoke and deny list account names. No results.
int l_cacls(lua_State* L) {
  const char* spec = check_name(L, 1);
  const lua_Integer tree = luaL_checkinteger(L, 2);
  const lua_Integer keep_going = luaL_checkinteger(L, 3);
  const lua_Integer replace = luaL_checkinteger(L, 4);
  const bool editing = replace == 0;
  check_slot(L, 5, editing ? Slot::kMayBeNil : Slot::kTable);
  check_slot(L, 6, editing ? Slot::kMayBeNil : Slot::kNil);
  check_slot(L, 7, editing ? Slot::kMayBeNil : Slot::kNil);
  check_slot(L, 8, editing ? Slot::kMayBeNil : Slot::kTable);
  lua_settop(L, 8);

  // The words live in a Lua table for the call, so any number and length of them fits
  // and the collector owns them: nothing here needs a destructor.
  lua_newtable(L);
  const int words = lua_gettop(L);
  int n = 0;
  auto add = [&](const char* w) {
    lua_pushstring(L, w);
    lua_rawseti(L, words, ++n);
  };
  add(spec);
  if (tree != 0) add("/T");
  if (keep_going != 0) add("/C");
  if (editing) add("/E");
  static const char* const kOptions[4] = {"/G", "/P", "/R", "/D"};
  for (int arg = 5; arg <= 8; ++arg) {
    if (!lua_istable(L, arg)) continue;
    add(kOptions[arg - 5]);
    const bool pairs = arg <= 6;  // grant and replace map account to letter
    lua_pushnil(L);
    while (lua_next(L, arg) != 0) {
      const int value = lua_gettop(L);
      if (pairs) {
        const char* account = table_word(L, arg, value - 1);
        const char* letter = table_word(L, arg, value);
        lua_pushfstring(L, "%s:%s", account, letter);
        lua_rawseti(L, words, ++n);
      } else {
        // The keys are not used, but one that reads as an option is refused all the same.
        if (lua_type(L, value - 1) == LUA_TSTRING && lua_tostring(L, value - 1)[0] == '/')
          luaL_argerror(L, arg, "string in table begins with '/'");
        (void)table_word(L, arg, value);  // the value's string copy, on the top
        lua_rawseti(L, words, ++n);
      }
      lua_settop(L, value - 1);  // the key, for the traversal
    }
  }
  auto** argv = static_cast<const char**>(lua_newuserdata(L, (static_cast<size_t>(n) + 1) * sizeof(char*)));
  argv[0] = "cacls";
  for (int i = 1; i <= n; ++i) {
    lua_rawgeti(L, words, i);
    argv[i] = lua_tostring(L, -1);  // kept alive by the words table
    lua_pop(L, 1);
  }
  const bool rehearse = whatif_active(L);
  if (rehearse) {
    // A failure the run would end with is foreseen by a silent run first, so that the
    // what-if line can say so; the rehearsed run then prints what the real one prints.
    // Nothing here owns a resource: the announce may raise as it likes.
    const CaclsArgs args{n + 1, argv};
    lua_pushcfunction(L, announce_cacls);
    for (int i = 1; i <= 8; ++i) lua_pushvalue(L, i);
    lua_pushlightuserdata(L, const_cast<CaclsArgs*>(&args));
    lua_call(L, 9, 0);
  }
  run_tool(L, n + 1, argv, rehearse);
  return 0;
}

}  // namespace

// What the what-if line of each changing function shows.
const WhatifCall kAclWhatif[] = {
    {"cacls", 8, 0, predict_cacls},
    {nullptr, 0},
};

const luaL_Reg kAclFunctions[] = {
    {"cacls", l_cacls},
    {"dumpacls", l_dumpacls},
    {nullptr, nullptr},
};

}  // namespace karvo
