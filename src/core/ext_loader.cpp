// luaopen_karvo_ext: the karvo.ext table, found by Lua's loader for submodules in karvo.dll
// itself, so deployment stays one file.
#include <winsock2.h>
#include <windows.h>

#include "core/ext.h"
#include "core/output.h"
#include "core/raii.h"
#include "core/registration.h"
#include "core/whatif.h"

namespace karvo {

int push_failure(lua_State* L, unsigned long code, const char* subject) {
  unique_cstr text(error_code_text(code));
  lua_pushnil(L);
  const char* message = text.get() ? text.get() : "unknown error";
  if (subject)
    lua_pushfstring(L, "%s: %s", subject, message);
  else
    lua_pushstring(L, message);
  lua_pushnumber(L, static_cast<lua_Number>(code));
  return 3;
}

int push_failure_message(lua_State* L, const char* message, unsigned long code) {
  lua_pushnil(L);
  lua_pushstring(L, message);
  if (code != 0)
    lua_pushnumber(L, static_cast<lua_Number>(code));
  else
    lua_pushnil(L);
  return 3;
}

}  // namespace karvo

namespace {

const luaL_Reg* const kExtFamilies[] = {karvo::kCoreExt, karvo::kConfigExt, karvo::kSystemExt,
                                        karvo::kNetExt,  karvo::kFilesExt,  karvo::kAclExt, karvo::kWhatifExt,
                                        karvo::kFilesWorkersExt};

}  // namespace

extern "C" __declspec(dllexport) int luaopen_karvo_ext(lua_State* L) {
  // The layer prints and reports through karvo's own channel, so karvo must be there.
  lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
  lua_getfield(L, -1, "karvo");
  const bool loaded = lua_istable(L, -1);
  lua_pop(L, 2);
  if (!loaded) {
    lua_pushcfunction(L, luaopen_karvo);
    lua_call(L, 0, 0);
  }
  lua_newtable(L);
  for (const luaL_Reg* family : kExtFamilies) luaL_register(L, nullptr, family);
  karvo::open_ensure(L, lua_gettop(L));
  lua_pushliteral(L, "3.0");
  lua_setfield(L, -2, "_version");
  return 1;
}
