// The ensure functions of karvo.ext: desired state written in Lua over the other functions
// (src/core/ensure.lua, compiled into the DLL), with a few helpers of the module's own that
// scripts do not see.
#include <windows.h>

#include <cstring>

#include "core/ext.h"
#include "core/output.h"
#include "core/raii.h"
#include "core/transcript.h"
#include "core/whatif.h"
#include "core/wide.h"

#include "ensure_chunk.h"

namespace karvo {
namespace {

// error_text(code) -> the system's text for the code, as push_failure gives it
int l_error_text(lua_State* L) {
  const auto code = static_cast<unsigned long>(luaL_checknumber(L, 1));
  push_failure(L, code);  // nil, text, code: the text is the answer
  lua_pop(L, 1);
  return 1;
}

// Upper-cases a name by the system's casing table, as account and file names are compared.
bool fold(const char* s, size_t n, std::wstring& out) noexcept {
  if (!utf8_to_wide(s, n, out)) return false;
  if (out.empty()) return true;
  CharUpperBuffW(&out[0], static_cast<DWORD>(out.size()));
  return true;
}

// same_name(a, b) -> whether the system takes the two names for one (case-insensitive)
int l_same_name(lua_State* L) {
  size_t na = 0, nb = 0;
  const char* a = luaL_checklstring(L, 1, &na);
  const char* b = luaL_checklstring(L, 2, &nb);
  bool same;
  {
    std::wstring wa, wb;
    same = fold(a, na, wa) && fold(b, nb, wb) ? wa == wb : (na == nb && std::memcmp(a, b, na) == 0);
  }
  lua_pushboolean(L, same);
  return 1;
}

// transcript_change(name, line): a change an ensure function made, for the transcript.
int l_transcript_change(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  const char* line = luaL_checkstring(L, 2);
  transcript_line(line, name);
  return 0;
}

const luaL_Reg kPrivate[] = {
    {"transcript_change", l_transcript_change},
    {"error_text", l_error_text},
    {"same_name", l_same_name},
    {"acl_changes", acl_changes},
    {"group_comment", group_comment},
    {"share_sid", share_sid},
    {"whatif_calls", whatif_calls},
    {"whatif_change", whatif_change},
    {nullptr, nullptr},
};

}  // namespace

// The ensure functions print the changes they would make, not their arguments; what they
// take is here all the same, beside the other families' what-if tables.
const WhatifCall kEnsureWhatif[] = {
    {"kx.ensureuser", 2}, {"kx.ensuregroup", 2}, {"kx.ensureshare", 2}, {"kx.ensuredrive", 1},
    {"kx.ensuredir", 2},  {"kx.ensurereg", 6},   {"kx.ensureenv", 4},   {nullptr, 0},
};

void open_ensure(lua_State* L, int ext) {
  if (luaL_loadbuffer(L, reinterpret_cast<const char*>(kEnsureChunk), sizeof kEnsureChunk, "=karvo.ext") != 0)
    lua_error(L);
  lua_pushvalue(L, ext);
  lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
  lua_getfield(L, -1, "karvo");
  lua_remove(L, -2);
  lua_newtable(L);
  luaL_register(L, nullptr, kPrivate);
  lua_call(L, 3, 0);
}

}  // namespace karvo
