// What-if mode: while a Lua state has it on, every function that would change the system
// changes nothing, prints "what if: <function> <arguments>" as ordinary output and answers
// as it does on success; where a read shows that the real call would fail, the line ends
// in "(predicted: <system text>)" and the function fails as the real call would. Off
// unless a script asks (kx.whatif(true)).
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

// A line prepared to be printed later by code that must not raise (a walk's callback, which
// announces the call only at its first item): whatif_prepare pushes the announcing function
// and the arguments to show and answers how many values it pushed (it may raise: call it
// while the frame owns nothing); whatif_print_prepared, with those values still on top of
// the stack, prints the line in protected mode and pops them, keeping a failing
// karvo.print's error in `err`.
int whatif_prepare(lua_State* L, const WhatifCall& call);
[[nodiscard]] bool whatif_print_prepared(lua_State* L, int pushed, PendingError& err) noexcept;

// For the binding of a function that changes the system, once its arguments are read and
// checked: in what-if mode announces the call (whatif_announce) and answers true, and the
// binding then returns what it returns on success without doing anything; otherwise answers
// false. Raises as whatif_announce does.
[[nodiscard]] bool whatif_rehearse(lua_State* L, const WhatifCall& call);

// What a changing binding does in what-if mode, as whatif_check tells it.
enum class WhatIf {
  kRun,        // the mode is off: make the real call
  kRehearsed,  // announced: answer as on success
  kPredicted,  // a read showed the real call would fail: fail as it would (the code is the last error)
};

// Prints "what if: <name> <arguments> (predicted: <system text for code>)" at state 0 and
// leaves `code` as the thread's last error, so that the binding then fails exactly as the
// real call would: a classic function with report_last_error (its report, state 2, and its
// failure result), a function of karvo.ext with push_failure(L, code). Raises only when
// karvo.print fails, so call it while the frame owns nothing.
// With `text`, the line shows it in place of the system's text (a function whose failure
// is a sentence of its own).
void whatif_predicted(lua_State* L, const WhatifCall& call, unsigned long code, const char* text = nullptr);

// For the binding of a function that changes the system, once its arguments are read and
// checked. Outside what-if mode answers kRun at once. In the mode it calls predict(), the
// reads that tell whether the real call would fail (it answers 0 or the system code of the
// failure, and must own nothing once it returns); 0 announces the call (kRehearsed), a code
// prints the predicted line (kPredicted, the code left as the last error). Nothing changes
// in either case.
template <class Predict>
[[nodiscard]] WhatIf whatif_check(lua_State* L, const WhatifCall& call, Predict&& predict) {
  if (!whatif_active(L)) return WhatIf::kRun;
  const unsigned long code = predict();
  if (code == 0) {
    whatif_announce(L, call);
    return WhatIf::kRehearsed;
  }
  whatif_predicted(L, call, code);
  return WhatIf::kPredicted;
}

// whatif_check for a classic command that answers nothing: true when the binding is done
// (announced, or the predicted failure reported as "<name>: <system text>." at state 2, as
// the real call reports it), false when it must make the real call.
template <class Predict>
[[nodiscard]] bool whatif_command(lua_State* L, const WhatifCall& call, Predict&& predict) {
  switch (whatif_check(L, call, predict)) {
    case WhatIf::kRun: return false;
    case WhatIf::kRehearsed: return true;
    case WhatIf::kPredicted: break;
  }
  report_last_error(L, call.name);
  return true;
}

// The what-if gate of a karvo.ext binding that answers true on success, once its arguments
// are read and checked, with `code` what its predictor read (0: nothing in the way).
// Outside the mode answers -1 and the binding makes the real call. In the mode it drops
// what the binding pushed above the script's `top` arguments, announces the call (with a
// code: "what if: <name> <arguments> (predicted: <message>)", the message the real call
// answers) and pushes the real call's answer: true, or nil, message, code. Answers the
// number of values pushed. Raises only when karvo.print fails: call it while the frame
// owns nothing.
int whatif_gate(lua_State* L, const WhatifCall& call, int top, unsigned long code);

// One further line of a rehearsal (an item a tree operation would touch), at state 0.
[[nodiscard]] bool whatif_item_checked(lua_State* L, const char* text, PendingError& err) noexcept;

// kx.whatif and its kin.
extern const luaL_Reg kWhatifExt[];
// whatif_calls() -> {[name] = {takes = n, secret = {positions}}}: every family's table, one
// of the module's private helpers (scripts do not see it; the tests read it).
int whatif_calls(lua_State* L);

}  // namespace karvo
