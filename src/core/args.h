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

// Option words (a scope, a view, a type name, an option table's key or value) follow the
// same rule: "user\0x" must not pass for "user".
// True when the string at stack index `index` holds a zero byte; false for other values.
[[nodiscard]] bool holds_zero_byte(lua_State* L, int index) noexcept;
// Raises the argument error of check_name for arg when the string at `index` holds one.
void check_no_zero_byte(lua_State* L, int index, int arg);
// luaL_checkoption with the same rule; with a default, a value that is neither nil nor a
// string raises under every host (LuaJIT would take the default).
int check_option(lua_State* L, int arg, const char* def, const char* const list[]);

}  // namespace karvo
