// What-if mode: while a Lua state has it on, every function that would change the system
// changes nothing, prints "what if: <function> <arguments>" as ordinary output and answers
// as it does on success. Off unless a script asks (kx.whatif(true)).
#pragma once

#include "core/lua.hpp"
#include "core/output.h"

namespace karvo {

// True while the state is in what-if mode. Never raises.
[[nodiscard]] bool whatif_active(lua_State* L) noexcept;

// Bits of `secret_args`: argument i (1-based) is shown as "***" when bit (i - 1) is set.
constexpr unsigned whatif_secret(int arg) noexcept { return 1u << (arg - 1); }

// Prints "what if: <name> <arguments 1..top as the script gave them>" at state 0.
// Strings are shown in double quotes as they stand, tables with their entries, other
// values as Lua's tostring shows them; the arguments in secret_args as "***".
[[nodiscard]] bool whatif_announce_checked(lua_State* L, const char* name, unsigned secret_args,
                                           PendingError& err) noexcept;
void whatif_announce(lua_State* L, const char* name, unsigned secret_args = 0);

// For the binding of a function that changes the system, once its arguments are read and
// checked: in what-if mode announces the call (whatif_announce) and answers true, and the
// binding then returns what it returns on success without doing anything; otherwise answers
// false. Raises only when karvo.print fails, so call it while the frame owns nothing.
[[nodiscard]] bool whatif_rehearse(lua_State* L, const char* name, unsigned secret_args = 0);

// One further line of a rehearsal (an item a tree operation would touch), at state 0.
[[nodiscard]] bool whatif_item_checked(lua_State* L, const char* text, PendingError& err) noexcept;

// kx.whatif and its kin.
extern const luaL_Reg kWhatifExt[];

}  // namespace karvo
