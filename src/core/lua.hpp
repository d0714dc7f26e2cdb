// The Lua 5.1 API for C++ translation units (the headers carry no linkage of their own
// when Lua is built as a DLL).
#pragma once
extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}
