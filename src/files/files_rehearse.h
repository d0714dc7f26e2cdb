// The files family's what-if answer for a karvo.ext function that changes one item, shared
// by the bindings of its several files.
#pragma once

#include "core/lua.hpp"
#include "core/whatif.h"

namespace karvo {

// In what-if mode: announces the call with the script's `top` arguments, its one line
// ending in the predicted failure when `predicted` is a system code; answers the binding's
// results (true, or nil, message, code). Outside the mode answers -1: make the real call.
// Raises as whatif_announce does: call it while the frame owns nothing.
int files_rehearse(lua_State* L, const WhatifCall& call, int top, unsigned long predicted);

}  // namespace karvo
