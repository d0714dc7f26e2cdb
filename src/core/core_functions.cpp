// print and echo: the script side of the output channel.
#include "core/output.h"
#include "core/registration.h"

namespace karvo {
namespace {

// print(...): hands every argument, in order, to the interpreter's global print.
int l_print(lua_State* L) {
  lua_getfield(L, LUA_GLOBALSINDEX, "print");
  lua_insert(L, 1);
  if (lua_pcall(L, lua_gettop(L) - 1, 0, 0) != 0) {
    PendingError err;
    keep_call_error(L, err);
    raise_pending(L, err);
  }
  return 0;
}

// echo(text): one line of ordinary output.
int l_echo(lua_State* L) {
  const char* text = luaL_checklstring(L, 1, nullptr);
  module_print(L, text, kStateOutput);
  return 0;
}

}  // namespace

const luaL_Reg kCoreFunctions[] = {
    {"echo", l_echo},
    {"print", l_print},
    {nullptr, nullptr},
};

}  // namespace karvo
