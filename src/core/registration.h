// The module's registration: each family contributes a table of its entries; the loader
// puts them into the module table in the one fixed order of kRegistrationOrder.
#pragma once

#include "core/lua.hpp"

namespace karvo {

// Each family's entries, ended by {nullptr, nullptr}.
extern const luaL_Reg kCoreFunctions[];
extern const luaL_Reg kConfigFunctions[];
extern const luaL_Reg kSystemFunctions[];
extern const luaL_Reg kNetFunctions[];
extern const luaL_Reg kFilesFunctions[];
extern const luaL_Reg kAclFunctions[];

constexpr int kFunctionCount = 94;
extern const char* const kRegistrationOrder[kFunctionCount];

struct ConstantRecord {
  long value;  // 32-bit signed on the module's platforms
  const char* name;
};
constexpr int kConstantCount = 23;
extern const ConstantRecord kConstants[kConstantCount + 1];

// The registration table of the entries built, in order, ended by {nullptr, nullptr}.
const luaL_Reg* registration_table() noexcept;

}  // namespace karvo

extern "C" __declspec(dllexport) int luaopen_karvo(lua_State* L);
