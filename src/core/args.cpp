#include "core/args.h"

#include <cstring>

namespace karvo {

const char* check_name(lua_State* L, int arg, size_t* length) {
  size_t n = 0;
  const char* s = luaL_checklstring(L, arg, &n);
  if (std::strlen(s) != n) luaL_argerror(L, arg, "string contains a zero byte");
  if (length) *length = n;
  return s;
}

const char* opt_name(lua_State* L, int arg, const char* fallback, size_t* length) {
  if (lua_isnoneornil(L, arg)) {
    if (length) *length = fallback ? std::strlen(fallback) : 0;
    return fallback;
  }
  return check_name(L, arg, length);
}

bool holds_zero_byte(lua_State* L, int index) noexcept {
  // The type test comes first because lua_tolstring would turn a number in that stack slot into a
  // string in place.
  if (lua_type(L, index) != LUA_TSTRING) return false;
  size_t n = 0;
  const char* s = lua_tolstring(L, index, &n);
  return std::strlen(s) != n;
}

void check_no_zero_byte(lua_State* L, int index, int arg) {
  if (holds_zero_byte(L, index)) luaL_argerror(L, arg, "string contains a zero byte");
}

int check_option(lua_State* L, int arg, const char* def, const char* const list[]) {
  check_no_zero_byte(L, arg, arg);
  // LuaJIT's luaL_checkoption takes the default for any value that is not a string, so
  // kx.environ(true) would read the process scope there and raise under Lua: refuse it first.
  if (def && !lua_isnoneornil(L, arg)) luaL_checkstring(L, arg);
  return luaL_checkoption(L, arg, def, list);
}

}  // namespace karvo
