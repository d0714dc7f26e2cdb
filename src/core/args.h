// Argument readers shared by every family. A string that names something (a path, an
// account, a key, a program) must not hold a zero byte: the system would see only the
// part before it, which names something else.
#pragma once

#include <cstddef>

#include "core/lua.hpp"

namespace karvo {

// The longest narrow string (in bytes) that the system's A-functions can convert into a
// counted UTF-16 string, which holds at most 65534 bytes. Some convert a longer one without
// checking and corrupt the heap (Wine's MessageBoxA, RegisterEventSourceA), so such a
// string is stopped before the call.
constexpr size_t kLongestCountedText = 32766;

// luaL_checklstring that also refuses an embedded zero ("string contains a zero byte").
const char* check_name(lua_State* L, int arg, size_t* length = nullptr);
// luaL_optlstring with the same rule; nil or absent gives `fallback`.
const char* opt_name(lua_State* L, int arg, const char* fallback = nullptr, size_t* length = nullptr);

}  // namespace karvo
