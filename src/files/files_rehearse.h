// The files family's what-if answer for a karvo.ext function that changes one item, shared
// by the bindings of its several files.
#pragma once

#include "core/lua.hpp"
#include "core/whatif.h"

namespace karvo {

// In what-if mode: the gate of `name` ("kx.writefile", say: its entry in the family's
// table, whose predictor reads `path`, the long form of argument 1, and `append`), its one
// line with the failure foreseen, and the binding's results (true, or nil, message, code).
// Outside the mode answers -1: make the real call. Raises as whatif_gate does: call it
// while the frame owns nothing.
int files_rehearse(lua_State* L, const char* name, int top, const wchar_t* path, bool append);

}  // namespace karvo
