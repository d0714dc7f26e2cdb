// karvo.ext entries of the core family: the outcome of a classic function as values.
#include "core/ext.h"
#include "core/output.h"
#include "core/wide.h"

namespace karvo {
namespace {

bool callable(lua_State* L, int index) {
  if (lua_isfunction(L, index)) return true;
  if (!luaL_getmetafield(L, index, "__call")) return false;
  lua_pop(L, 1);
  return true;
}

// The message of one report: its text without the line feed that begins it, without the
// line ends after it (an ACL tool line ends in CR LF), and without the period that the
// report form "<name>: <text>." adds after a system text that already ends in one.
void trim_report(const char*& text, size_t& length) noexcept {
  if (length > 0 && text[0] == '\n') {
    ++text;
    --length;
  }
  while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n')) --length;
  if (length >= 2 && text[length - 1] == '.' && text[length - 2] == '.') --length;
}

// Pushes the messages of the captured reports of table t, joined by line feeds, as UTF-8:
// the reports are in the ANSI code page, as karvo.print got them.
void push_captured_text(lua_State* L, int t, int n) {
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  for (int i = 1; i <= n; ++i) {
    if (i > 1) luaL_addchar(&b, '\n');
    lua_rawgeti(L, t, i);
    size_t length = 0;
    const char* text = lua_tolstring(L, -1, &length);
    lua_pop(L, 1);  // the capture table keeps the string alive
    trim_report(text, length);
    luaL_addlstring(&b, text, length);
  }
  luaL_pushresult(&b);
  size_t length = 0;
  const char* ansi = lua_tolstring(L, -1, &length);
  push_ansi_text(L, ansi, length);
  lua_remove(L, -2);
}

// try(f, ...) -> f's results (true when it answers none), or nil, message, code, name when
// f reported a failure. Reports are captured instead of printed; ordinary lines still
// print. Lua errors inside f propagate unchanged.
int l_try(lua_State* L) {
  luaL_checkany(L, 1);
  if (!callable(L, 1)) luaL_typerror(L, 1, "function");
  const int nargs = lua_gettop(L) - 1;
  // A try inside a try (or inside a karvo.print called by one) captures for itself and
  // then gives the outer capture back.
  lua_getfield(L, LUA_REGISTRYINDEX, kCaptureKey);
  lua_insert(L, 1);
  lua_newtable(L);
  lua_pushvalue(L, -1);
  lua_setfield(L, LUA_REGISTRYINDEX, kCaptureKey);
  lua_insert(L, 2);
  // Stack: outer capture, own capture, f, arguments.
  const int status = lua_pcall(L, nargs, LUA_MULTRET, 0);
  lua_pushvalue(L, 1);
  lua_setfield(L, LUA_REGISTRYINDEX, kCaptureKey);
  if (status != 0) lua_error(L);
  lua_getfield(L, 2, "n");
  const int reports = static_cast<int>(lua_tointeger(L, -1));
  lua_pop(L, 1);
  if (reports == 0) {
    const int results = lua_gettop(L) - 2;
    if (results > 0) return results;
    lua_pushboolean(L, 1);
    return 1;
  }
  lua_pushnil(L);
  push_captured_text(L, 2, reports);
  lua_getfield(L, 2, "code");
  lua_getfield(L, 2, "name");
  return 4;
}

}  // namespace

const luaL_Reg kCoreExt[] = {
    {"try", l_try},
    {nullptr, nullptr},
};

}  // namespace karvo
