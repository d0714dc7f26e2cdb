// The configuration stores as script functions: the persistent environment, registry values
// and INI files. Every binding checks all its arguments first and then works with fixed
// buffers on its own stack, so nothing it owns needs a destructor when Lua raises.
#include <cstring>

#include "config/environment.h"
#include "core/args.h"
#include "config/ini_store.h"
#include "platform/registry_store.h"
#include "core/output.h"
#include "core/registration.h"
#include "core/whatif.h"
#include "files/file_predict.h"

namespace karvo {
namespace {

// The root index of argument 1: one of the KEY_* constants, else an argument error.
long check_root(lua_State* L, int arg) {
  const lua_Integer root = luaL_checkinteger(L, arg);
  if (root < 0 || root >= kRootKeyCount) luaL_argerror(L, arg, "root key index 0..3 expected");
  return static_cast<long>(root);
}

// ---- Environment -----------------------------------------------------------------------

// setenv(name, value [, broadcast]): makes name=value persistent for the user; no results,
// no report whatever happens.
int l_setenv(lua_State* L) {
  const char* name = check_name(L, 1);
  const char* value = luaL_checkstring(L, 2);
  const lua_Integer broadcast = luaL_optinteger(L, 3, 0);
  if (whatif_command(L, whatif_call(kConfigWhatif, "setenv"))) return 0;
  (void)set_persistent_env(name, value, broadcast != 0 ? 1 : 0);
  return 0;
}

// getsysenv(name) -> the machine-wide persistent value, or nil.
int l_getsysenv(lua_State* L) {
  const char* name = check_name(L, 1);
  char value[kEnvValueSize];
  if (read_system_env(name, value))
    lua_pushstring(L, value);
  else
    lua_pushnil(L);
  return 1;
}

// getusrenv(name) -> the per-user persistent value, or nil.
int l_getusrenv(lua_State* L) {
  const char* name = check_name(L, 1);
  char value[kEnvValueSize];
  if (read_user_env(name, value))
    lua_pushstring(L, value);
  else
    lua_pushnil(L);
  return 1;
}

// expandenv(text) -> text with %NAME% references of the process environment expanded, or nil.
// An expansion longer than the first buffer is made again in one that fits, so the result is
// always whole.
int l_expandenv(lua_State* L) {
  const char* text = luaL_checkstring(L, 1);
  char small[kEnvValueSize];
  DWORD n = expand_env(text, small, kEnvValueSize);
  if (n == 0) {
    lua_pushnil(L);
    return 1;
  }
  if (n <= kEnvValueSize) {
    lua_pushstring(L, small);
    return 1;
  }
  // The environment may grow between two calls on another thread; a few tries settle it.
  for (int attempt = 0; attempt < 4; ++attempt) {
    const DWORD size = n;
    char* big = static_cast<char*>(lua_newuserdata(L, size));  // collected by Lua, even on an error
    n = expand_env(text, big, size);
    if (n != 0 && n <= size) {
      lua_pushstring(L, big);
      lua_remove(L, -2);
      return 1;
    }
    lua_pop(L, 1);
    if (n == 0) break;
  }
  lua_pushnil(L);
  return 1;
}

// ---- Registry --------------------------------------------------------------------------

// readregkey(root, subkey, name) -> the value's data up to its first zero byte, or nil.
int l_readregkey(lua_State* L) {
  const long root = check_root(L, 1);
  const char* subkey = check_name(L, 2);
  const char* name = check_name(L, 3);
  char data[kRegistryValueSize];
  DWORD size = 0;
  if (!registry_read_value(root, subkey, name, data, &size)) {
    lua_pushnil(L);
    return 1;
  }
  if (size > kRegistryValueSize) size = kRegistryValueSize;
  const void* zero = std::memchr(data, '\0', size);
  const size_t length = zero ? static_cast<size_t>(static_cast<const char*>(zero) - data) : size;
  lua_pushlstring(L, data, length);
  return 1;
}

// writeregkey(root, subkey, name, text): stores text as an expandable string; no results.
int l_writeregkey(lua_State* L) {
  const long root = check_root(L, 1);
  const char* subkey = check_name(L, 2);
  const char* name = check_name(L, 3);
  const char* text = luaL_checkstring(L, 4);
  if (whatif_command(L, whatif_call(kConfigWhatif, "writeregkey"))) return 0;
  if (!registry_write_string(root, subkey, name, text)) report_error(L, "writeregkey: can not write registry key.");
  return 0;
}

// writeregbin(root, subkey, name, data, size): stores the first size bytes of data as a
// binary value; a size below 0 or beyond the data is an argument error. No results.
int l_writeregbin(lua_State* L) {
  const long root = check_root(L, 1);
  const char* subkey = check_name(L, 2);
  const char* name = check_name(L, 3);
  size_t length = 0;
  const char* data = luaL_checklstring(L, 4, &length);
  const lua_Integer size = luaL_checkinteger(L, 5);
  if (size < 0 || static_cast<size_t>(size) > length || static_cast<unsigned long long>(size) > MAXDWORD)
    luaL_argerror(L, 5, "size out of the data's range");
  if (whatif_command(L, whatif_call(kConfigWhatif, "writeregbin"))) return 0;
  if (!registry_write_binary(root, subkey, name, data, static_cast<DWORD>(size)))
    report_error(L, "writeregbin: can not write registry key.");
  return 0;
}

// ---- INI files -------------------------------------------------------------------------

// Pushes {name = position, ...} for a list of names.
void push_name_positions(lua_State* L, const char* list, DWORD length) {
  lua_newtable(L);
  for_each_name(list, length, [L](const char* name, long position) {
    lua_pushstring(L, name);
    lua_pushinteger(L, static_cast<lua_Integer>(position));
    lua_rawset(L, -3);
  });
}

// Pushes {key = value, ...} for a list of keys of one section; empty values are left out.
void push_section_values(lua_State* L, const char* list, DWORD length, const char* file, const char* section) {
  lua_newtable(L);
  for_each_name(list, length, [L, file, section](const char* key, long) {
    char value[kIniValueSize];
    lua_pushstring(L, key);
    if (ini_read_value(file, section, key, value) != 0)
      lua_pushstring(L, value);
    else
      lua_pushnil(L);
    lua_rawset(L, -3);
  });
}

// readinikey(file, section, key) -> the value, or nil when it is missing or empty.
int l_readinikey(lua_State* L) {
  const char* file = check_name(L, 1);
  const char* section = check_name(L, 2);
  const char* key = check_name(L, 3);
  char value[kIniValueSize];
  if (ini_read_value(file, section, key, value) != 0)
    lua_pushstring(L, value);
  else
    lua_pushnil(L);
  return 1;
}

// readinisections(file) -> {section = position, ...}, or nil when there is none.
int l_readinisections(lua_State* L) {
  const char* file = check_name(L, 1);
  char list[kIniListSize];
  const DWORD n = ini_read_names(file, nullptr, list);
  if (n == 0)
    lua_pushnil(L);
  else
    push_name_positions(L, list, n);
  return 1;
}

// readinikeys(file, section) -> {key = position, ...}, or nil when there is none.
int l_readinikeys(lua_State* L) {
  const char* file = check_name(L, 1);
  const char* section = check_name(L, 2);
  char list[kIniListSize];
  const DWORD n = ini_read_names(file, section, list);
  if (n == 0)
    lua_pushnil(L);
  else
    push_name_positions(L, list, n);
  return 1;
}

// readinisection(file, section) -> {key = value, ...} without the empty values, or nil.
int l_readinisection(lua_State* L) {
  const char* file = check_name(L, 1);
  const char* section = check_name(L, 2);
  char list[kIniListSize];
  const DWORD n = ini_read_names(file, section, list);
  if (n == 0)
    lua_pushnil(L);
  else
    push_section_values(L, list, n, file, section);
  return 1;
}

// What writeinikey's predictor reads: a new file needs its directory.
struct IniArgs {
  const char* file;
  const char* value;
};

WhatifForecast predict_ini_write(const void* a) noexcept {
  const auto& args = *static_cast<const IniArgs*>(a);
  DWORD attributes = 0;
  const DWORD code = args.value && predict::look(args.file, attributes) != 0 ? predict::parent_exists(args.file) : 0;
  return {code, "can not write ini key"};
}

// writeinikey(file, section, key [, value]): creates or replaces the key, or deletes it when
// value is absent or nil. No results.
int l_writeinikey(lua_State* L) {
  const char* file = check_name(L, 1);
  const char* section = check_name(L, 2);
  const char* key = check_name(L, 3);
  const char* value = luaL_optstring(L, 4, nullptr);
  const IniArgs args{file, value};
  switch (whatif_gate(L, whatif_call(kConfigWhatif, "writeinikey"), &args)) {
    case WhatIf::kRun: break;
    case WhatIf::kRehearsed: return 0;
    case WhatIf::kPredicted: report_error(L, "writeinikey: can not write ini key."); return 0;
  }
  if (!ini_write_value(file, section, key, value)) report_error(L, "writeinikey: can not write ini key.");
  return 0;
}

}  // namespace

// What the what-if line of each changing function shows.
const WhatifCall kConfigWhatif[] = {
    {"setenv", 3},
    {"writeregkey", 4},
    {"writeregbin", 5},
    {"writeinikey", 4, 0, predict_ini_write},
    {nullptr, 0},
};

const luaL_Reg kConfigFunctions[] = {
    {"setenv", l_setenv},
    {"getsysenv", l_getsysenv},
    {"getusrenv", l_getusrenv},
    {"expandenv", l_expandenv},
    {"writeregkey", l_writeregkey},
    {"readregkey", l_readregkey},
    {"writeregbin", l_writeregbin},
    {"writeinikey", l_writeinikey},
    {"readinikey", l_readinikey},
    {"readinikeys", l_readinikeys},
    {"readinisections", l_readinisections},
    {"readinisection", l_readinisection},
    {nullptr, nullptr},
};

}  // namespace karvo
