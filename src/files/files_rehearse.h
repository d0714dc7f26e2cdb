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

// kx.open's predictor (a writing mode): `path` the long form of argument 1, `append` for
// "a", `must_exist` for "r+", which opens only a file that is there.
struct OpenForecastArgs {
  const wchar_t* path;
  bool append;
  bool must_exist;
};
[[nodiscard]] WhatifForecast forecast_open(const void* args) noexcept;

}  // namespace karvo
