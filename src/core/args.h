// Argument readers shared by every family. A string that names something (a path, an
// account, a key, a program) must not hold a zero byte: the system would see only the
// part before it, which names something else.
#pragma once

#include "core/lua.hpp"

namespace karvo {

// luaL_checklstring that also refuses an embedded zero ("string contains a zero byte").
const char* check_name(lua_State* L, int arg, size_t* length = nullptr);
// luaL_optlstring with the same rule; nil or absent gives `fallback`.
const char* opt_name(lua_State* L, int arg, const char* fallback, size_t* length = nullptr);

}  // namespace karvo
