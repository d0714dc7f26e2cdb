// What-if mode: while a Lua state has it on, every function that would change the system
// changes nothing, prints "what if: <function> <arguments>" as ordinary output and answers
// as it does on success. Off unless a script asks (kx.whatif(true)).
#pragma once

#include <cstddef>

#include "core/lua.hpp"
#include "core/output.h"

namespace karvo {

// True while the state is in what-if mode. Never raises.
[[nodiscard]] bool whatif_active(lua_State* L) noexcept;

// Bits of `secret`: argument i (1-based) is shown as "***" when bit (i - 1) is set.
constexpr unsigned whatif_secret(int arg) noexcept { return 1u << (arg - 1); }

// What the line of a call shows: the function's name (as in its reports; "kx.<name>" for
// karvo.ext), the number of arguments it takes (the ones beyond are not shown, whatever
// the script passed) and the arguments shown as "***".
struct WhatifCall {
  const char* name;
  int takes;
  unsigned secret = 0;
};

// An argument's shown text longer than this many bytes is cut and its length said.
constexpr size_t kWhatifShown = 260;

// Prints "what if: <name> <arguments 1..min(top, takes)>" at state 0. Strings are shown
// in double quotes as they stand, tables with their entries, other values as Lua's
// tostring shows them, the secret ones as "***"; an argument whose text passes
// kWhatifShown bytes is cut there and followed by its length: `"abc..." (300000 bytes)`,
// `{...} (64 entries)`. The line is built in a fixed buffer: nothing of C++ allocates,
// so a lack of memory is Lua's own memory error. Raises that, or the error of a failing
// karvo.print; call it while the frame owns nothing.
void whatif_announce(lua_State* L, const WhatifCall& call);

// For the binding of a function that changes the system, once its arguments are read and
// checked: in what-if mode announces the call (whatif_announce) and answers true, and the
// binding then returns what it returns on success without doing anything; otherwise answers
// false. Raises as whatif_announce does.
[[nodiscard]] bool whatif_rehearse(lua_State* L, const WhatifCall& call);

// One further line of a rehearsal (an item a tree operation would touch), at state 0.
[[nodiscard]] bool whatif_item_checked(lua_State* L, const char* text, PendingError& err) noexcept;

// kx.whatif and its kin.
extern const luaL_Reg kWhatifExt[];

}  // namespace karvo
