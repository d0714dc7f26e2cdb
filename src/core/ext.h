// karvo.ext: the structured layer. Its results are values; an operating-system failure
// answers nil, a message and the system's code and prints nothing; misuse of arguments
// raises. Each family contributes a table of its entries, as for the module table.
#pragma once

#include "core/lua.hpp"

namespace karvo {

// Each family's karvo.ext entries, ended by {nullptr, nullptr}. A family that keeps
// resources across calls makes its metatables on first use (luaL_newmetatable).
extern const luaL_Reg kCoreExt[];
extern const luaL_Reg kConfigExt[];
extern const luaL_Reg kSystemExt[];
extern const luaL_Reg kNetExt[];
extern const luaL_Reg kNetChangeExt[];
extern const luaL_Reg kFilesExt[];
extern const luaL_Reg kFilesWorkersExt[];
extern const luaL_Reg kFilesChangeExt[];
extern const luaL_Reg kAclExt[];

// Pushes nil, the system's text for `code` (its UTF-16 form in UTF-8, trailing line ends
// removed) and the code; answers 3 for the binding to return. With `subject` (UTF-8), the
// message reads "subject: text".
int push_failure(lua_State* L, unsigned long code, const char* subject = nullptr);
// Pushes nil, `message` and `code` (nil when code is 0); answers 3.
int push_failure_message(lua_State* L, const char* message, unsigned long code);

// Calls push(L) in protected mode and leaves its results on the stack; answers lua_pcall's
// status (the error value on the stack when it is not 0). For a binding whose C++ values
// must be pushed while they live: the binding lets them unwind, then raises (lua_error)
// when the status says so, so a memory error skips no destructor.
template <class Push>
int call_protected(lua_State* L, Push& push) {
  lua_pushcfunction(L, [](lua_State* S) -> int {
    auto* f = static_cast<Push*>(lua_touserdata(S, 1));
    lua_settop(S, 0);
    return (*f)(S);
  });
  lua_pushlightuserdata(L, &push);
  return lua_pcall(L, 1, LUA_MULTRET, 0);
}

}  // namespace karvo

extern "C" __declspec(dllexport) int luaopen_karvo_ext(lua_State* L);
