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
extern const luaL_Reg kFilesExt[];
extern const luaL_Reg kFilesWorkersExt[];
extern const luaL_Reg kAclExt[];

// Pushes nil, the system's text for `code` (trailing line ends removed) and the code;
// answers 3 for the binding to return. With `subject`, the message reads "subject: text".
int push_failure(lua_State* L, unsigned long code, const char* subject = nullptr);
// The DACL lines an ACL edit would change (for the ensure functions; not in karvo.ext).
int acl_changes(lua_State* L);
// Adds the ensure functions to the karvo.ext table at index `ext`.
void open_ensure(lua_State* L, int ext);

// Pushes nil, `message` and `code` (nil when code is 0); answers 3.
int push_failure_message(lua_State* L, const char* message, unsigned long code);

}  // namespace karvo

extern "C" __declspec(dllexport) int luaopen_karvo_ext(lua_State* L);
