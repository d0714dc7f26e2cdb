// karvo.ext's setting for the worker threads of copydir and deltree.
#include "core/ext.h"
#include "files/tree_workers.h"

namespace karvo {
namespace {

constexpr const char* kWorkersKey = "karvo.treeworkers";

// treeworkers([n]) -> the count in force after the call. n from 1 (the sequential walk)
// to 32; nil puts the default back. Without an argument it only answers.
int l_treeworkers(lua_State* L) {
  if (!lua_isnone(L, 1)) {
    if (lua_isnil(L, 1)) {
      lua_pushnil(L);
    } else {
      const lua_Integer n = luaL_checkinteger(L, 1);
      luaL_argcheck(L, n >= 1 && n <= kTreeWorkersMax, 1, "worker count out of range (1 to 32)");
      lua_pushinteger(L, n);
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
