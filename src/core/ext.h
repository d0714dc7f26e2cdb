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
extern const luaL_Reg kFilesContentsExt[];
extern const luaL_Reg kAclExt[];
extern const luaL_Reg kWhoExt[];

// Pushes nil, the system's text for `code` (its UTF-16 form in UTF-8, trailing line ends
// removed) and the code; answers 3 for the binding to return. With `subject` (UTF-8), the
// message reads "subject: text".
int push_failure(lua_State* L, unsigned long code, const char* subject = nullptr);
// The DACL lines an ACL edit would change (for the ensure functions; not in karvo.ext).
int acl_changes(lua_State* L);
// Sets an existing group's comment in UTF-8 (for the ensure functions; not in karvo.ext).
int group_comment(lua_State* L);
// share_sid(server, account) -> the account's SID text as the server resolves it | nil, msg, code
int share_sid(lua_State* L);
// Adds the ensure functions to the karvo.ext table at index `ext`.
void open_ensure(lua_State* L, int ext);

// Pushes nil, `message` and `code` (nil when code is 0); answers 3.
int push_failure_message(lua_State* L, const char* message, unsigned long code);

// Pushing C++ values in protected mode: a binding pushes the runner first, while it owns
// nothing (making it allocates, which may raise), then lets call_protected run push(L) with
// its C++ values alive. call_protected leaves push's results on the stack and answers
// lua_pcall's status (the error value on the stack when it is not 0); the binding lets its
// values unwind, then raises (lua_error) when the status says so, so a memory error skips
// no destructor. The runner stays below the results.
struct ProtectedPush {
  int (*call)(lua_State* L, void* push);
  void* push;
};
// Pushes the runner; answers its index.
int push_protected_runner(lua_State* L);

template <class Push>
int call_protected(lua_State* L, int runner, Push& push) {
  ProtectedPush p{[](lua_State* S, void* f) { return (*static_cast<Push*>(f))(S); }, &push};
  lua_pushvalue(L, runner);
  lua_pushlightuserdata(L, &p);
  return lua_pcall(L, 1, LUA_MULTRET, 0);
}

}  // namespace karvo

extern "C" __declspec(dllexport) int luaopen_karvo_ext(lua_State* L);
