// What-if mode: while a Lua state has it on, every function that would change the system
// changes nothing, prints "what if: <function> <arguments>" as ordinary output and answers
// as it does on success; where a read shows that the real call would fail, the line ends
// in "(predicted: <system text>)" and the function fails as the real call would. Off
// unless a script asks (kx.whatif(true)).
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
void whatif_predicted(lua_State* L, const char* name, unsigned long code, unsigned secret_args = 0,
                      const char* text = nullptr);

// For the binding of a function that changes the system, once its arguments are read and
// checked. Outside what-if mode answers kRun at once. In the mode it calls predict(), the
// reads that tell whether the real call would fail (it answers 0 or the system code of the
// failure, and must own nothing once it returns); 0 announces the call (kRehearsed), a code
// prints the predicted line (kPredicted, the code left as the last error). Nothing changes
// in either case.
template <class Predict>
[[nodiscard]] WhatIf whatif_check(lua_State* L, const char* name, Predict&& predict, unsigned secret_args = 0) {
  if (!whatif_active(L)) return WhatIf::kRun;
  const unsigned long code = predict();
  if (code == 0) {
    whatif_announce(L, name, secret_args);
    return WhatIf::kRehearsed;
  }
  whatif_predicted(L, name, code, secret_args);
  return WhatIf::kPredicted;
}

// whatif_check for a classic command that answers nothing: true when the binding is done
// (announced, or the predicted failure reported as "<name>: <system text>." at state 2, as
// the real call reports it), false when it must make the real call.
template <class Predict>
[[nodiscard]] bool whatif_command(lua_State* L, const char* name, Predict&& predict, unsigned secret_args = 0) {
  switch (whatif_check(L, name, predict, secret_args)) {
    case WhatIf::kRun: return false;
    case WhatIf::kRehearsed: return true;
    case WhatIf::kPredicted: break;
  }
  report_last_error(L, name);
  return true;
}

// One further line of a rehearsal (an item a tree operation would touch), at state 0.
[[nodiscard]] bool whatif_item_checked(lua_State* L, const char* text, PendingError& err) noexcept;

// kx.whatif and its kin.
extern const luaL_Reg kWhatifExt[];

}  // namespace karvo
