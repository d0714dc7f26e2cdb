// What-if mode: while a Lua state has it on, every function that would change the system
// changes nothing, prints "what if: <function> <arguments>" as ordinary output and answers
// as it does on success; where a read shows that the real call would fail, the line ends
// in "(predicted: <system text>)" and the function fails as the real call would. Off
// unless a script asks (kx.whatif(true)) or the environment does (KARVO_WHATIF).
#pragma once

#include <cstddef>

#include "core/lua.hpp"
#include "core/output.h"

namespace karvo {

// True while the state is in what-if mode. Never raises.
[[nodiscard]] bool whatif_active(lua_State* L) noexcept;

// Bits of `secret`: argument i (1-based) is shown as "***" when bit (i - 1) is set.
constexpr unsigned whatif_secret(int arg) noexcept { return 1u << (arg - 1); }

// What a family's read-only predictor answers for a call: 0 when nothing a read can see
// stands in the way, else the system code the real call fails with, and `text` when that
// failure is a sentence of the function's own (null: the system's text for the code).
struct WhatifForecast {
  unsigned long code = 0;
  const char* text = nullptr;
};

// A predictor reads what the binding hands it (`args`: its own argument block, pointing only
// at values the Lua stack keeps alive) and nothing else; it never raises and owns nothing
// once it returns.
using WhatifPredict = WhatifForecast (*)(const void* args) noexcept;

// What the line of a call shows: the function's name (as in its reports; "kx.<name>" for
// karvo.ext), the number of arguments it takes (the ones beyond are not shown, whatever
// the script passed), the arguments shown as "***", and the family's predictor for it
// (null: no read can foresee a failure of the call).
struct WhatifCall {
  const char* name;
  int takes;
  unsigned secret = 0;
  WhatifPredict predict = nullptr;
};

// Each family keeps the calls it can rehearse in one table beside its registration table,
// ended by an entry whose name is null; its bindings take their entry from it by name, and
// the module's private helpers (whatif_calls) show every table to the tests.
[[nodiscard]] const WhatifCall& whatif_call(const WhatifCall* family, const char* name) noexcept;

extern const WhatifCall kConfigWhatif[];
extern const WhatifCall kConfigExtWhatif[];
extern const WhatifCall kSystemWhatif[];
extern const WhatifCall kNetWhatif[];
extern const WhatifCall kNetExtWhatif[];
extern const WhatifCall kFilesWhatif[];
extern const WhatifCall kFilesExtWhatif[];
extern const WhatifCall kFilesChangeWhatif[];
extern const WhatifCall kAclWhatif[];
extern const WhatifCall kAclExtWhatif[];
extern const WhatifCall kEnsureWhatif[];

// An argument's shown text longer than this many bytes is cut and its length said; a path
// (a string that begins with a drive and a separator, or with two separators) keeps its
// first directories and its end, the file name, with "..." between.
constexpr size_t kWhatifShown = 260;

// Prints "what if: <name> <arguments 1..min(top, takes)>" at state 0 (whatif_line of no
// failure). Strings are shown
// in double quotes as they stand, tables with their entries, other values as Lua's
// tostring shows them, the secret ones as "***"; an argument whose text passes
// kWhatifShown bytes is cut there and followed by its length: `"abc..." (300000 bytes)`,
// `{...} (64 entries)`. The line is built in a fixed buffer: nothing of C++ allocates,
// so a lack of memory is Lua's own memory error. Raises that, or the error of a failing
// karvo.print; call it while the frame owns nothing.
void whatif_announce(lua_State* L, const WhatifCall& call);

// A line prepared to be printed later by code that must not raise (a walk's callback, which
// announces the call only at its first item): whatif_prepare pushes the announcing function
// and the arguments to show and answers how many values it pushed (it may raise: call it
// while the frame owns nothing); whatif_print_prepared, with those values still on top of
// the stack, prints the line in protected mode and pops them, keeping a failing
// karvo.print's error in `err`.
int whatif_prepare(lua_State* L, const WhatifCall& call);
[[nodiscard]] bool whatif_print_prepared(lua_State* L, int pushed, PendingError& err) noexcept;

// What the gate tells a changing binding.
enum class WhatIf {
  kRun,        // the mode is off: make the real call
  kRehearsed,  // announced: answer as on success
  kPredicted,  // the predictor foresaw a failure: fail as the real call would (the code is the last error)
};

// The one what-if gate of every function that changes the system, called once its
// arguments are read and checked. Outside the mode answers kRun at once and calls nothing.
// In the mode it asks the call's predictor (with `args`), then prints the call's one line
// at state 0, "what if: <name> <arguments>", showing the script's arguments
// 1..min(top, takes) (`top` negative: the whole stack; what the binding pushed above the
// script's arguments stays where it is), ending in " (predicted: <text>)" when a
// failure was foreseen (the forecast's text, else the system's text for the code: UTF-8 for
// karvo.ext, as its failures answer it, the classic text for karvo). The code is left as
// the thread's last error. Raises only Lua's memory error or a failing karvo.print's, so
// call it while the frame owns nothing.
[[nodiscard]] WhatIf whatif_gate(lua_State* L, const WhatifCall& call, const void* args = nullptr, int top = -1);

// The gate of a classic command: true when the binding is done (announced, or the foreseen
// failure reported as "<name>: <system text>." at state 2, as the real call reports it),
// false when it must make the real call.
[[nodiscard]] bool whatif_command(lua_State* L, const WhatifCall& call, const void* args = nullptr);

// The gate of a karvo.ext function that answers true on success: -1 outside the mode (make
// the real call); in it the number of values pushed, the real call's answer: true, or
// nil, message, code.
[[nodiscard]] int whatif_answer(lua_State* L, const WhatifCall& call, int top, const void* args = nullptr);

// The line alone, for a rehearsal whose reads are the rehearsal itself (a tree walk that
// lists each item it would touch and foresees a failure only by meeting it): the call's
// line as whatif_gate prints it, for `forecast`. Leaves a foreseen code as the last error.
void whatif_line(lua_State* L, const WhatifCall& call, const WhatifForecast& forecast, int top = -1);

// One further line of a rehearsal (an item a tree operation would touch), at state 0.
[[nodiscard]] bool whatif_item_checked(lua_State* L, const char* text, PendingError& err) noexcept;

// Starts the state in what-if mode when the environment has KARVO_WHATIF set (to anything
// but "" or "0"), once per state: the first what-if line is then preceded by
// "what if: KARVO_WHATIF is set, nothing will be changed". Never raises but for memory.
void whatif_from_environment(lua_State* L);

// kx.whatif and its kin.
extern const luaL_Reg kWhatifExt[];
// whatif_calls() -> {[name] = {takes = n, secret = {positions}, predicts = whether the entry
// has a predictor}}: every family's table, one
// of the module's private helpers (scripts do not see it; the tests read it).
int whatif_calls(lua_State* L);
// whatif_change(line): prints "what if: <line>" at state 0, a change an ensure function
// would make, as the other what-if lines are printed (after the environment's announcement).
int whatif_change(lua_State* L);

}  // namespace karvo
