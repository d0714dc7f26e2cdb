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

}  // namespace karvo
