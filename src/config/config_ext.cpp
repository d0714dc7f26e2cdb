// karvo.ext entries of the config family: registry values with their types, and
// environment variables of the process, the user and the machine. The system calls are
// those of the registry store and the environment routines that the classic functions use;
// these bindings read arguments, call, and push values or nil, message, code.
//
// Arguments are read and checked (and a value to store encoded, as a Lua string) before any
// C++ value is made, so no argument error unwinds past a destructor.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>
#include <vector>

#include "config/environment.h"
#include "core/args.h"
#include "core/ext.h"
#include "core/whatif.h"
#include "core/wide.h"
#include "platform/registry_store.h"

namespace karvo {
namespace {

// ---- Arguments -------------------------------------------------------------------------

struct RootName {
  const char* shortname;
  const char* longname;
};

// In the order of the classic root index (KEY_CLASSES_ROOT .. KEY_USERS).
const RootName kRootNames[kRootKeyCount] = {
    {"HKCR", "HKEY_CLASSES_ROOT"},
    {"HKCU", "HKEY_CURRENT_USER"},
    {"HKLM", "HKEY_LOCAL_MACHINE"},
    {"HKU", "HKEY_USERS"},
};

struct Root {
  HKEY key;
  const char* name;  // the short name, for messages
};

// A root key: the classic index 0..3, or its name, short or long, in any case.
Root check_root_key(lua_State* L, int arg) {
  const int t = lua_type(L, arg);
  if (t == LUA_TNUMBER) {
    const lua_Number n = lua_tonumber(L, arg);
    for (long i = 0; i < kRootKeyCount; ++i)
      if (n == static_cast<lua_Number>(i)) return {root_key(i), kRootNames[i].shortname};
  } else if (t == LUA_TSTRING) {
    const char* s = check_name(L, arg);
    for (long i = 0; i < kRootKeyCount; ++i) {
      if (lstrcmpiA(s, kRootNames[i].shortname) == 0 || lstrcmpiA(s, kRootNames[i].longname) == 0)
        return {root_key(i), kRootNames[i].shortname};
    }
  } else {
    luaL_typerror(L, arg, "root key");
  }
  luaL_argerror(L, arg, "root key 0..3, \"HKCR\", \"HKCU\", \"HKLM\" or \"HKU\" expected");
  return {nullptr, nullptr};
}

// "32" or "64" (string or number) at `index` as the registry view's access bit.
REGSAM check_view(lua_State* L, int index, int arg) {
  const int t = lua_type(L, index);
  check_no_zero_byte(L, index, arg);
  if (t == LUA_TNUMBER || t == LUA_TSTRING) {
    lua_pushvalue(L, index);  // tostring of a copy: a number stays a number
    const char* s = lua_tostring(L, -1);
    const REGSAM view = std::strcmp(s, "32") == 0 ? KEY_WOW64_32KEY : std::strcmp(s, "64") == 0 ? KEY_WOW64_64KEY : 0;
    lua_pop(L, 1);
    if (view) return view;
  }
  luaL_argerror(L, arg, "view \"32\" or \"64\" expected");
  return 0;
}

// Raises "unknown option '<key>'" for the key below the value at the top.
[[noreturn]] void unknown_option(lua_State* L, int arg) {
  const char* key = lua_type(L, -2) == LUA_TSTRING ? lua_tostring(L, -2) : luaL_typename(L, -2);
  luaL_argerror(L, arg, lua_pushfstring(L, "unknown option '%s'", key));
  std::abort();  // luaL_argerror does not return
}

struct RegOptions {
  REGSAM view = 0;
  bool expand = false;
};

// The last, optional argument of the registry functions: nil, a view ("32"/"64"), or a
// table {view = ..., expand = ...}.
RegOptions check_reg_options(lua_State* L, int arg, bool expand_allowed) {
  RegOptions o;
  const int t = lua_type(L, arg);
  if (t == LUA_TNONE || t == LUA_TNIL) return o;
  if (t != LUA_TTABLE) {
    o.view = check_view(L, arg, arg);
    return o;
  }
  lua_pushnil(L);
  while (lua_next(L, arg) != 0) {
    check_no_zero_byte(L, -2, arg);
    const char* key = lua_type(L, -2) == LUA_TSTRING ? lua_tostring(L, -2) : "";
    if (std::strcmp(key, "view") == 0)
      o.view = check_view(L, lua_gettop(L), arg);
    else if (expand_allowed && std::strcmp(key, "expand") == 0)
      o.expand = lua_toboolean(L, -1) != 0;
    else
      unknown_option(L, arg);
    lua_pop(L, 1);
  }
  return o;
}

// ---- Value types -----------------------------------------------------------------------

struct TypeName {
  DWORD type;
  const char* name;
};

const TypeName kTypeNames[] = {
    {REG_NONE, "REG_NONE"},
    {REG_SZ, "REG_SZ"},
    {REG_EXPAND_SZ, "REG_EXPAND_SZ"},
    {REG_BINARY, "REG_BINARY"},
    {REG_DWORD, "REG_DWORD"},
    {REG_DWORD_BIG_ENDIAN, "REG_DWORD_BIG_ENDIAN"},
    {REG_LINK, "REG_LINK"},
    {REG_MULTI_SZ, "REG_MULTI_SZ"},
    {REG_RESOURCE_LIST, "REG_RESOURCE_LIST"},
    {REG_FULL_RESOURCE_DESCRIPTOR, "REG_FULL_RESOURCE_DESCRIPTOR"},
    {REG_RESOURCE_REQUIREMENTS_LIST, "REG_RESOURCE_REQUIREMENTS_LIST"},
    {REG_QWORD, "REG_QWORD"},
};

// The type's name, or its number when it has none.
void push_type(lua_State* L, DWORD type) {
  for (const TypeName& t : kTypeNames) {
    if (t.type == type) {
      lua_pushstring(L, t.name);
      return;
    }
  }
  lua_pushnumber(L, static_cast<lua_Number>(type));
}

// A type argument: one of the names, or any type number 0..2^32-1.
DWORD check_type(lua_State* L, int arg) {
  if (lua_type(L, arg) == LUA_TNUMBER) {
    const lua_Number n = lua_tonumber(L, arg);
    if (n >= 0 && n <= 4294967295.0 && std::floor(n) == n) return static_cast<DWORD>(n);
    luaL_argerror(L, arg, "type number 0..4294967295 expected");
  }
  const char* s = check_name(L, arg);
  for (const TypeName& t : kTypeNames)
    if (std::strcmp(s, t.name) == 0) return t.type;
  luaL_argerror(L, arg, lua_pushfstring(L, "unknown registry type '%s'", s));
  return REG_NONE;
}

constexpr lua_Number kTwo32 = 4294967296.0;
constexpr lua_Number kTwo64 = 18446744073709551616.0;

// A whole number 0 <= n < limit at arg.
lua_Number check_whole(lua_State* L, int arg, lua_Number limit, const char* what) {
  const lua_Number n = luaL_checknumber(L, arg);
  if (!(n >= 0 && n < limit && std::floor(n) == n)) luaL_argerror(L, arg, what);
  return n;
}

// Pushes WTF-8 text (checked) as the UTF-16 bytes the registry stores, with a terminator.
void push_stored_text(lua_State* L, const char* s, size_t n) {
  const wchar_t* wide = push_wide_copy(L, s, n);
  lua_pushlstring(L, reinterpret_cast<const char*>(wide), (std::wcslen(wide) + 1) * sizeof(wchar_t));
  lua_remove(L, -2);
}

// Pushes the data to store for `type`, encoded from the value at arg, as a Lua string:
// strings in UTF-16, as the system keeps them.
void push_encoded(lua_State* L, int arg, DWORD type) {
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
      size_t n = 0;
      const char* s = check_utf8(L, arg, &n);
      push_stored_text(L, s, n);
      return;
    }
    case REG_MULTI_SZ: {
      luaL_checktype(L, arg, LUA_TTABLE);
      const int count = static_cast<int>(lua_objlen(L, arg));
      // Every item is checked before any is encoded.
      for (int i = 1; i <= count; ++i) {
        lua_rawgeti(L, arg, i);
        size_t n = 0;
        const char* s = lua_type(L, -1) == LUA_TSTRING || lua_type(L, -1) == LUA_TNUMBER ? lua_tolstring(L, -1, &n)
                                                                                          : nullptr;
        // An empty string or a zero byte would end the list early: the rest would be lost.
        if (!s) luaL_argerror(L, arg, lua_pushfstring(L, "string expected at [%d]", i));
        if (n == 0) luaL_argerror(L, arg, lua_pushfstring(L, "empty string at [%d]", i));
        if (std::strlen(s) != n) luaL_argerror(L, arg, lua_pushfstring(L, "zero byte in the string at [%d]", i));
        if (wtf8_units(s, n) < 0) luaL_argerror(L, arg, lua_pushfstring(L, "invalid UTF-8 in the string at [%d]", i));
        lua_pop(L, 1);
      }
      luaL_Buffer b;
      luaL_buffinit(L, &b);
      for (int i = 1; i <= count; ++i) {
        lua_rawgeti(L, arg, i);
        size_t n = 0;
        const char* s = lua_tolstring(L, -1, &n);
        push_stored_text(L, s, n);
        lua_remove(L, -2);
        luaL_addvalue(&b);
      }
      const wchar_t end = L'\0';
      luaL_addlstring(&b, reinterpret_cast<const char*>(&end), sizeof end);
      luaL_pushresult(&b);
      return;
    }
    case REG_DWORD:
    case REG_DWORD_BIG_ENDIAN: {
      const auto v = static_cast<DWORD>(check_whole(L, arg, kTwo32, "whole number 0..4294967295 expected"));
      unsigned char bytes[4];
      for (int i = 0; i < 4; ++i) {
        const int shift = type == REG_DWORD ? 8 * i : 8 * (3 - i);
        bytes[i] = static_cast<unsigned char>((v >> shift) & 0xFF);
      }
      lua_pushlstring(L, reinterpret_cast<const char*>(bytes), 4);
      return;
    }
    case REG_QWORD: {
      const auto v = static_cast<unsigned long long>(check_whole(L, arg, kTwo64, "whole number 0..2^64 expected"));
      unsigned char bytes[8];
      for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xFF);
      lua_pushlstring(L, reinterpret_cast<const char*>(bytes), 8);
      return;
    }
    default: {
      size_t n = 0;
      const char* s = luaL_checklstring(L, arg, &n);  // any bytes, as stored
      lua_pushlstring(L, s, n);
      return;
    }
  }
}

unsigned long long little_endian(const std::string& data, size_t n) noexcept {
  unsigned long long v = 0;
  for (size_t i = n; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(data[i]);
  return v;
}

unsigned long long big_endian(const std::string& data, size_t n) noexcept {
  unsigned long long v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(data[i]);
  return v;
}

// With `expand`, an expandable string's expansion into `out`; 0 or the system's code.
// Made before anything is pushed, so that no C++ string lives while Lua may raise.
DWORD expand_value(DWORD type, const std::string& data, bool expand, std::wstring& out) noexcept {
  if (type != REG_EXPAND_SZ || !expand) return 0;
  try {
    return expand_env_string(std::wstring(registry_text(data), registry_text_units(data)).c_str(), out);
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

// Pushes the value that `data` of `type` holds, strings in WTF-8; an expandable string as
// `expanded` when expand_value made it (null: as stored).
void push_data(lua_State* L, DWORD type, const std::string& data, const std::wstring* expanded) {
  const wchar_t* text = registry_text(data);
  const size_t units = data.size() / sizeof(wchar_t);
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      if (type == REG_EXPAND_SZ && expanded)
        push_wide(L, expanded->data(), static_cast<long>(expanded->size()));
      else
        push_wide(L, text, static_cast<long>(registry_text_units(data)));
      return;
    case REG_MULTI_SZ: {
      // The strings up to the empty one that ends the list.
      int count = 0;
      for (size_t pos = 0; pos < units && text[pos]; ++count) {
        while (pos < units && text[pos]) ++pos;
        ++pos;
      }
      lua_createtable(L, count, 0);
      size_t pos = 0;
      for (int i = 1; i <= count; ++i) {
        size_t end = pos;
        while (end < units && text[end]) ++end;
        push_wide(L, text + pos, static_cast<long>(end - pos));
        lua_rawseti(L, -2, i);
        pos = end + 1;
      }
      return;
    }
    case REG_DWORD:
    case REG_DWORD_BIG_ENDIAN:
      if (data.size() != 4) break;  // not a number of the type's size: the bytes as stored
      lua_pushnumber(L, static_cast<lua_Number>(type == REG_DWORD ? little_endian(data, 4) : big_endian(data, 4)));
      return;
    case REG_QWORD:
      if (data.size() != 8) break;
      // Exact up to 2^53; larger ones are the nearest number Lua holds.
      lua_pushnumber(L, static_cast<lua_Number>(little_endian(data, 8)));
      return;
    default: break;
  }
  lua_pushlstring(L, data.data(), data.size());
}

// nil, "<root>\<subkey>[\<name>]: <system text>", code.
int push_registry_failure(lua_State* L, LONG status, const Root& root, const char* subkey, const char* name) {
  if (name)
    lua_pushfstring(L, "%s\\%s\\%s", root.name, subkey, *name ? name : "(default)");
  else
    lua_pushfstring(L, "%s\\%s", root.name, subkey);
  const int n = push_failure(L, static_cast<unsigned long>(status), lua_tostring(L, -1));
  lua_remove(L, -(n + 1));
  return n;
}

// The gate of a changing call that no read can foresee a failure of: true when the binding
// is to answer success. The line shows the script's own arguments.
bool rehearsed(lua_State* L, const WhatifCall& call, int top) {
  return whatif_gate(L, call, nullptr, top) == WhatIf::kRehearsed;
}

constexpr const char kKeyNotEmpty[] = "key has subkeys or values";

// What the registry predictors read: the key and value the binding converted (UTF-16
// copies on the Lua stack).
struct RegForecastArgs {
  HKEY root;
  const wchar_t* subkey;
  const wchar_t* name;
  REGSAM view;
};
const RegForecastArgs& reg_args(const void* a) noexcept { return *static_cast<const RegForecastArgs*>(a); }

// regdelete: the value must be there.
WhatifForecast forecast_regdelete(const void* a) noexcept {
  const RegForecastArgs& r = reg_args(a);
  try {
    DWORD type = REG_NONE;
    std::string data;
    return {static_cast<DWORD>(registry_query(r.root, r.subkey, r.name, r.view, type, data))};
  } catch (...) {
    return {};  // no room to look: the call will tell
  }
}

// regdeletekey: the key must be there, without subkeys or values.
WhatifForecast forecast_regdeletekey(const void* a) noexcept {
  const RegForecastArgs& r = reg_args(a);
  try {
    std::vector<std::wstring> names;
    LONG found = registry_subkeys(r.root, r.subkey, r.view, names);
    std::vector<RegistryValue> values;
    if (found == ERROR_SUCCESS && registry_values(r.root, r.subkey, r.view, values) == ERROR_SUCCESS && !values.empty())
      names.emplace_back();
    if (found == ERROR_SUCCESS && !names.empty()) return {ERROR_DIR_NOT_EMPTY, kKeyNotEmpty};
    return {static_cast<unsigned long>(found)};
  } catch (...) {
    return {};
  }
}

// ---- Registry --------------------------------------------------------------------------

// The key path and value name of a registry call: the script's UTF-8 for messages, the
// UTF-16 copies (on the Lua stack) for the system.
struct KeyArgs {
  const char* subkey;
  const char* name;  // null when the call names no value
  const wchar_t* wide_subkey;
  const wchar_t* wide_name;
};

KeyArgs check_key_args(lua_State* L, int subkey_arg, int name_arg) {
  KeyArgs k{check_utf8(L, subkey_arg), name_arg ? check_utf8(L, name_arg) : nullptr, nullptr, nullptr};
  k.wide_subkey = push_wide_copy(L, k.subkey, std::strlen(k.subkey));
  if (k.name) k.wide_name = push_wide_copy(L, k.name, std::strlen(k.name));
  return k;
}

// regget(root, key, name [, options]) -> value, type | nil, message, code
int l_regget(lua_State* L) {
  const Root root = check_root_key(L, 1);
  check_utf8(L, 2);
  check_utf8(L, 3);
  const RegOptions o = check_reg_options(L, 4, true);
  const KeyArgs k = check_key_args(L, 2, 3);
  const int runner = push_protected_runner(L);
  DWORD type = REG_NONE;
  int status = 0;
  LONG code = 0;
  {
    std::string data;
    std::wstring expanded;
    code = registry_query(root.key, k.wide_subkey, k.wide_name, o.view, type, data);
    if (code == ERROR_SUCCESS) code = static_cast<LONG>(expand_value(type, data, o.expand, expanded));
    if (code == ERROR_SUCCESS) {
      auto push = [&](lua_State* S) {
        push_data(S, type, data, o.expand ? &expanded : nullptr);
        push_type(S, type);
        return 2;
      };
      status = call_protected(L, runner, push);
    }
  }
  if (status != 0) lua_error(L);
  if (code != ERROR_SUCCESS) return push_registry_failure(L, code, root, k.subkey, k.name);
  return 2;
}

// regset(root, key, name, value, type [, options]) -> true | nil, message, code
int l_regset(lua_State* L) {
  const int top = lua_gettop(L);
  const Root root = check_root_key(L, 1);
  const char* subkey = check_utf8(L, 2);
  const char* name = check_utf8(L, 3);
  const DWORD type = check_type(L, 5);
  const RegOptions o = check_reg_options(L, 6, false);
  push_encoded(L, 4, type);
  const int encoded = lua_gettop(L);
  if (rehearsed(L, whatif_call(kConfigExtWhatif, "kx.regset"), top)) {
    lua_pushboolean(L, 1);
    return 1;
  }
  const KeyArgs k = check_key_args(L, 2, 3);
  size_t size = 0;
  const char* data = lua_tolstring(L, encoded, &size);
  const LONG status = registry_set(root.key, k.wide_subkey, k.wide_name, o.view, type, data, static_cast<DWORD>(size));
  if (status != ERROR_SUCCESS) return push_registry_failure(L, status, root, subkey, name);
  lua_pushboolean(L, 1);
  return 1;
}

// regdelete(root, key, name [, options]) -> true | nil, message, code
int l_regdelete(lua_State* L) {
  const int top = lua_gettop(L);
  const Root root = check_root_key(L, 1);
  check_utf8(L, 2);
  check_utf8(L, 3);
  const RegOptions o = check_reg_options(L, 4, false);
  const KeyArgs k = check_key_args(L, 2, 3);
  const RegForecastArgs forecast{root.key, k.wide_subkey, k.wide_name, o.view};
  switch (whatif_gate(L, whatif_call(kConfigExtWhatif, "kx.regdelete"), &forecast, top)) {
    case WhatIf::kRun: break;
    case WhatIf::kRehearsed: lua_pushboolean(L, 1); return 1;
    case WhatIf::kPredicted: return push_registry_failure(L, static_cast<LONG>(GetLastError()), root, k.subkey, k.name);
  }
  const LONG status = registry_delete_value(root.key, k.wide_subkey, k.wide_name, o.view);
  if (status != ERROR_SUCCESS) return push_registry_failure(L, status, root, k.subkey, k.name);
  lua_pushboolean(L, 1);
  return 1;
}

// regdeletekey(root, key [, options]) -> true | nil, message, code; only an empty key goes.
int l_regdeletekey(lua_State* L) {
  const int top = lua_gettop(L);
  const Root root = check_root_key(L, 1);
  const char* subkey = check_utf8(L, 2);
  // An empty path would name the root key itself.
  luaL_argcheck(L, *subkey != '\0', 2, "key path expected");
  const RegOptions o = check_reg_options(L, 3, false);
  const KeyArgs k = check_key_args(L, 2, 0);
  LONG status = ERROR_SUCCESS;
  const RegForecastArgs forecast{root.key, k.wide_subkey, nullptr, o.view};
  switch (whatif_gate(L, whatif_call(kConfigExtWhatif, "kx.regdeletekey"), &forecast, top)) {
    case WhatIf::kRun: status = registry_delete_empty_key(root.key, k.wide_subkey, o.view); break;
    case WhatIf::kRehearsed: lua_pushboolean(L, 1); return 1;
    case WhatIf::kPredicted: status = static_cast<LONG>(GetLastError()); break;
  }
  if (status == ERROR_DIR_NOT_EMPTY) {
    lua_pushfstring(L, "%s\\%s: %s", root.name, subkey, kKeyNotEmpty);
    return push_failure_message(L, lua_tostring(L, -1), ERROR_DIR_NOT_EMPTY);
  }
  if (status != ERROR_SUCCESS) return push_registry_failure(L, status, root, subkey, nullptr);
  lua_pushboolean(L, 1);
  return 1;
}

// regkeys(root, key [, options]) -> {name, ...} | nil, message, code
int l_regkeys(lua_State* L) {
  const Root root = check_root_key(L, 1);
  check_utf8(L, 2);
  const RegOptions o = check_reg_options(L, 3, false);
  const KeyArgs k = check_key_args(L, 2, 0);
  const int runner = push_protected_runner(L);
  int status = 0;
  LONG code = 0;
  {
    std::vector<std::wstring> names;
    code = registry_subkeys(root.key, k.wide_subkey, o.view, names);
    if (code == ERROR_SUCCESS) {
      auto push = [&](lua_State* S) {
        lua_createtable(S, static_cast<int>(names.size()), 0);
        for (size_t i = 0; i < names.size(); ++i) {
          push_wide(S, names[i].data(), static_cast<long>(names[i].size()));
          lua_rawseti(S, -2, static_cast<int>(i + 1));
        }
        return 1;
      };
      status = call_protected(L, runner, push);
    }
  }
  if (status != 0) lua_error(L);
  if (code != ERROR_SUCCESS) return push_registry_failure(L, code, root, k.subkey, nullptr);
  return 1;
}

// regvalues(root, key [, options]) -> {{name =, type =, value =}, ...} | nil, message, code
int l_regvalues(lua_State* L) {
  const Root root = check_root_key(L, 1);
  check_utf8(L, 2);
  const RegOptions o = check_reg_options(L, 3, true);
  const KeyArgs k = check_key_args(L, 2, 0);
  const int runner = push_protected_runner(L);
  int status = 0;
  LONG code = 0;
  bool failed_name = false;
  {
    std::vector<RegistryValue> values;
    std::vector<std::wstring> expanded;
    code = registry_values(root.key, k.wide_subkey, o.view, values);
    if (code == ERROR_SUCCESS && o.expand) {
      try {
        expanded.resize(values.size());
      } catch (const std::bad_alloc&) {
        code = ERROR_NOT_ENOUGH_MEMORY;
      }
      size_t i = 0;
      while (code == ERROR_SUCCESS && i < values.size()) {
        code = static_cast<LONG>(expand_value(values[i].type, values[i].data, true, expanded[i]));
        if (code == ERROR_SUCCESS) ++i;
      }
      if (code != ERROR_SUCCESS && i < values.size()) {
        // The failure names the value that would not expand.
        auto push = [&](lua_State* S) {
          push_wide(S, values[i].name.data(), static_cast<long>(values[i].name.size()));
          return 1;
        };
        failed_name = call_protected(L, runner, push) == 0;
      }
    }
    if (code == ERROR_SUCCESS) {
      auto push = [&](lua_State* S) {
        lua_createtable(S, static_cast<int>(values.size()), 0);
        for (size_t i = 0; i < values.size(); ++i) {
          const RegistryValue& v = values[i];
          lua_createtable(S, 0, 3);
          push_wide(S, v.name.data(), static_cast<long>(v.name.size()));
          lua_setfield(S, -2, "name");
          push_type(S, v.type);
          lua_setfield(S, -2, "type");
          push_data(S, v.type, v.data, o.expand ? &expanded[i] : nullptr);
          lua_setfield(S, -2, "value");
          lua_rawseti(S, -2, static_cast<int>(i + 1));
        }
        return 1;
      };
      status = call_protected(L, runner, push);
    }
  }
  if (status != 0) lua_error(L);
  if (code != ERROR_SUCCESS)
    return push_registry_failure(L, code, root, k.subkey, failed_name ? lua_tostring(L, -1) : nullptr);
  return 1;
}

// ---- Environment -----------------------------------------------------------------------

constexpr DWORD kDefaultBroadcastTimeout = 5000;  // milliseconds for each window

EnvScope check_scope(lua_State* L, int arg) {
  // "machine" is the system scope's other name, the one Ansible and PowerShell use.
  static const char* const kScopes[] = {"process", "user", "system", "machine", nullptr};
  switch (check_option(L, arg, "process", kScopes)) {
    case 1: return EnvScope::kUser;
    case 2:
    case 3: return EnvScope::kSystem;
    default: return EnvScope::kProcess;
  }
}

// A variable's name: not empty and without '=' (which would end the name early).
const char* check_env_name(lua_State* L, int arg) {
  const char* name = check_utf8(L, arg);
  luaL_argcheck(L, *name != '\0' && !std::strchr(name, '='), arg, "variable name without '=' expected");
  return name;
}

struct EnvOptions {
  EnvKind kind = EnvKind::kKeep;
  bool expand = false;
  bool broadcast = true;
  DWORD timeout = kDefaultBroadcastTimeout;
};

enum EnvOptionSet : unsigned { kOptType = 1, kOptExpand = 2, kOptBroadcast = 4 };

EnvOptions check_env_options(lua_State* L, int arg, unsigned allowed, EnvScope scope) {
  EnvOptions o;
  if (lua_isnoneornil(L, arg)) return o;
  luaL_checktype(L, arg, LUA_TTABLE);
  lua_pushnil(L);
  while (lua_next(L, arg) != 0) {
    check_no_zero_byte(L, -2, arg);
    const char* key = lua_type(L, -2) == LUA_TSTRING ? lua_tostring(L, -2) : "";
    if ((allowed & kOptType) && std::strcmp(key, "type") == 0) {
      check_no_zero_byte(L, -1, arg);
      const char* type = lua_tostring(L, -1);
      if (type && std::strcmp(type, "REG_SZ") == 0 && lua_type(L, -1) == LUA_TSTRING)
        o.kind = EnvKind::kPlain;
      else if (type && std::strcmp(type, "REG_EXPAND_SZ") == 0 && lua_type(L, -1) == LUA_TSTRING)
        o.kind = EnvKind::kExpandable;
      else
        luaL_argerror(L, arg, "type \"REG_SZ\" or \"REG_EXPAND_SZ\" expected");
      if (scope == EnvScope::kProcess) luaL_argerror(L, arg, "a type applies to the user and system scopes");
    } else if ((allowed & kOptExpand) && std::strcmp(key, "expand") == 0) {
      o.expand = lua_toboolean(L, -1) != 0;
    } else if ((allowed & kOptBroadcast) && std::strcmp(key, "broadcast") == 0) {
      o.broadcast = lua_toboolean(L, -1) != 0;
    } else if ((allowed & kOptBroadcast) && std::strcmp(key, "timeout") == 0) {
      const lua_Number ms = lua_tonumber(L, -1);
      if (lua_type(L, -1) != LUA_TNUMBER || !(ms >= 0 && ms <= 4294967295.0))
        luaL_argerror(L, arg, "timeout in milliseconds expected");
      o.timeout = static_cast<DWORD>(ms);
    } else {
      unknown_option(L, arg);
    }
    lua_pop(L, 1);
  }
  return o;
}

void push_env_type(lua_State* L, const EnvVariable& v) { lua_pushstring(L, v.expandable ? "REG_EXPAND_SZ" : "REG_SZ"); }

const wchar_t* wide_copy_of(lua_State* L, const char* s) { return push_wide_copy(L, s, std::strlen(s)); }

// getenv(name [, scope [, options]]) -> value[, type] | nil, message, code
int l_getenv(lua_State* L) {
  const char* name = check_env_name(L, 1);
  const EnvScope scope = check_scope(L, 2);
  const EnvOptions o = check_env_options(L, 3, kOptExpand, scope);
  const wchar_t* wide_name = wide_copy_of(L, name);
  const int runner = push_protected_runner(L);
  DWORD code = 0;
  int status = 0;
  int results = 0;
  {
    EnvVariable v;
    std::wstring expanded;
    code = env_get(scope, wide_name, v);
    const bool expand = code == 0 && scope != EnvScope::kProcess && o.expand && v.expandable;
    if (expand) code = expand_env_string(v.value.c_str(), expanded);
    if (code == 0) {
      auto push = [&](lua_State* S) {
        const std::wstring& value = expand ? expanded : v.value;
        push_wide(S, value.data(), static_cast<long>(value.size()));
        if (scope == EnvScope::kProcess) return 1;
        push_env_type(S, v);
        return 2;
      };
      status = call_protected(L, runner, push);
      results = scope == EnvScope::kProcess ? 1 : 2;
    }
  }
  if (status != 0) lua_error(L);
  if (code != 0) return push_failure(L, code, name);
  return results;
}

// environ([scope]) -> {name = value, ...}[, {name = type, ...}] | nil, message, code
int l_environ(lua_State* L) {
  const EnvScope scope = check_scope(L, 1);
  const int runner = push_protected_runner(L);
  DWORD code = 0;
  int status = 0;
  {
    std::vector<EnvVariable> vars;
    code = env_list(scope, vars);
    if (code == 0) {
      auto push = [&](lua_State* S) {
        lua_createtable(S, 0, static_cast<int>(vars.size()));
        for (const EnvVariable& v : vars) {
          push_wide(S, v.name.data(), static_cast<long>(v.name.size()));
          push_wide(S, v.value.data(), static_cast<long>(v.value.size()));
          lua_rawset(S, -3);
        }
        if (scope == EnvScope::kProcess) return 1;
        lua_createtable(S, 0, static_cast<int>(vars.size()));
        for (const EnvVariable& v : vars) {
          push_wide(S, v.name.data(), static_cast<long>(v.name.size()));
          push_env_type(S, v);
          lua_rawset(S, -3);
        }
        return 2;
      };
      status = call_protected(L, runner, push);
    }
  }
  if (status != 0) lua_error(L);
  if (code != 0) return push_failure(L, code);
  return scope == EnvScope::kProcess ? 1 : 2;
}

// setenv(name, value [, scope [, options]]) -> true | nil, message, code
int l_setenv(lua_State* L) {
  const int top = lua_gettop(L);
  const char* name = check_env_name(L, 1);
  const char* value = check_utf8(L, 2);
  const EnvScope scope = check_scope(L, 3);
  const EnvOptions o = check_env_options(L, 4, kOptType | kOptBroadcast, scope);
  if (rehearsed(L, whatif_call(kConfigExtWhatif, "kx.setenv"), top)) {
    lua_pushboolean(L, 1);
    return 1;
  }
  const DWORD code = env_set(scope, wide_copy_of(L, name), wide_copy_of(L, value), o.kind);
  if (code != 0) return push_failure(L, code, name);
  if (scope != EnvScope::kProcess && o.broadcast) broadcast_env_change(o.timeout);
  lua_pushboolean(L, 1);
  return 1;
}

// unsetenv(name [, scope [, options]]) -> true | nil, message, code
int l_unsetenv(lua_State* L) {
  const int top = lua_gettop(L);
  const char* name = check_env_name(L, 1);
  const EnvScope scope = check_scope(L, 2);
  const EnvOptions o = check_env_options(L, 3, kOptBroadcast, scope);
  if (rehearsed(L, whatif_call(kConfigExtWhatif, "kx.unsetenv"), top)) {
    lua_pushboolean(L, 1);
    return 1;
  }
  const DWORD code = env_unset(scope, wide_copy_of(L, name));
  if (code != 0) return push_failure(L, code, name);
  if (scope != EnvScope::kProcess && o.broadcast) broadcast_env_change(o.timeout);
  lua_pushboolean(L, 1);
  return 1;
}

}  // namespace

// What the what-if line of each changing function shows.
const WhatifCall kConfigExtWhatif[] = {
    {"kx.regset", 6},
    {"kx.regdelete", 4, 0, forecast_regdelete},
    {"kx.regdeletekey", 3, 0, forecast_regdeletekey},
    {"kx.setenv", 4},
    {"kx.unsetenv", 3},
    {nullptr, 0},
};

const luaL_Reg kConfigExt[] = {
    {"regget", l_regget},
    {"regset", l_regset},
    {"regdelete", l_regdelete},
    {"regdeletekey", l_regdeletekey},
    {"regkeys", l_regkeys},
    {"regvalues", l_regvalues},
    {"getenv", l_getenv},
    {"environ", l_environ},
    {"setenv", l_setenv},
    {"unsetenv", l_unsetenv},
    {nullptr, nullptr},
};

}  // namespace karvo
