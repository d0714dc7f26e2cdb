// karvo.ext's setting for the worker threads of copydir and deltree.
#include "core/ext.h"
#include "files/tree_workers.h"

namespace karvo {
namespace {

constexpr const char* kWorkersKey = "karvo.treeworkers";

// treeworkers([n]) -> the count in force after the call. n from 1 (the sequential walk)
// to 32, a number with an integer value; nil puts the default back. Without an argument it only answers.
int l_treeworkers(lua_State* L) {
  if (!lua_isnone(L, 1)) {
    if (lua_isnil(L, 1)) {
      lua_pushnil(L);
    } else {
      // A number with an integer value only: luaL_checkinteger would round 1.5 to 2 and
      // read the string "0x10" as 16.
      if (lua_type(L, 1) != LUA_TNUMBER) luaL_typerror(L, 1, "number");
      const lua_Number n = lua_tonumber(L, 1);
      luaL_argcheck(L, n >= 1 && n <= kTreeWorkersMax && n == static_cast<lua_Number>(static_cast<int>(n)), 1,
                    "worker count out of range (an integer from 1 to 32)");
      lua_pushinteger(L, static_cast<lua_Integer>(n));
    }
    lua_setfield(L, LUA_REGISTRYINDEX, kWorkersKey);
  }
  lua_pushinteger(L, tree_workers(L));
  return 1;
}

}  // namespace

int tree_workers(lua_State* L) noexcept {
  lua_getfield(L, LUA_REGISTRYINDEX, kWorkersKey);
  const int n = lua_isnumber(L, -1) ? static_cast<int>(lua_tointeger(L, -1)) : 0;
  lua_pop(L, 1);
  return n >= 1 ? n : default_tree_workers();
}

const luaL_Reg kFilesWorkersExt[] = {
    {"treeworkers", l_treeworkers},
    {nullptr, nullptr},
};

}  // namespace karvo
