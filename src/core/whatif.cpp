#include "core/whatif.h"

#include <string>

#include <windows.h>

#include "core/ext.h"
#include "core/raii.h"

namespace karvo {
namespace {

constexpr const char* kModeKey = "karvo.whatif";

void append_value(lua_State* L, int index, std::string& out, int depth);

// The line is handed on as a C string: a zero byte is written as Lua writes it.
void append_bytes(const char* s, size_t len, std::string& out) {
  for (size_t i = 0; i < len; ++i) {
    if (s[i] == '\0')
      out += "\\0";
    else
      out += s[i];
  }
}

void append_table(lua_State* L, int index, std::string& out, int depth) {
  if (depth > 2) {
    out += "{...}";
    return;
  }
  out += '{';
  bool first = true;
  const size_t n = lua_objlen(L, index);
  for (size_t i = 1; i <= n; ++i) {
    if (!first) out += ", ";
    first = false;
    lua_rawgeti(L, index, static_cast<int>(i));
    append_value(L, lua_gettop(L), out, depth + 1);
    lua_pop(L, 1);
  }
  lua_pushnil(L);
  while (lua_next(L, index) != 0) {
    const int key = lua_gettop(L) - 1;
    const bool in_array = lua_type(L, key) == LUA_TNUMBER && lua_tonumber(L, key) >= 1 &&
                          lua_tonumber(L, key) <= static_cast<lua_Number>(n) &&
                          lua_tonumber(L, key) == static_cast<lua_Number>(static_cast<size_t>(lua_tonumber(L, key)));
    if (!in_array) {
      if (!first) out += ", ";
      first = false;
      if (lua_type(L, key) == LUA_TSTRING) {
        size_t len = 0;
        const char* s = lua_tolstring(L, key, &len);
        append_bytes(s, len, out);
      } else {
        out += '[';
        append_value(L, key, out, depth + 1);
        out += ']';
      }
      out += '=';
      append_value(L, key + 1, out, depth + 1);
    }
    lua_pop(L, 1);
  }
  out += '}';
}

void append_value(lua_State* L, int index, std::string& out, int depth) {
  switch (lua_type(L, index)) {
    case LUA_TSTRING: {
      size_t len = 0;
      const char* s = lua_tolstring(L, index, &len);
      out += '"';
      append_bytes(s, len, out);
      out += '"';
      break;
    }
    case LUA_TNUMBER: {
      lua_pushvalue(L, index);  // tostring on a copy: the argument itself stays a number
      size_t len = 0;
      const char* s = lua_tolstring(L, -1, &len);
      out.append(s, len);
      lua_pop(L, 1);
      break;
    }
    case LUA_TNIL: out += "nil"; break;
    case LUA_TNONE: break;
    case LUA_TBOOLEAN: out += lua_toboolean(L, index) ? "true" : "false"; break;
    case LUA_TTABLE: append_table(L, index, out, depth); break;
    default: out += lua_typename(L, lua_type(L, index)); break;
  }
}

// whatif([on]) -> the mode after the call. Without an argument it only answers.
int l_whatif(lua_State* L) {
  if (!lua_isnone(L, 1)) {
    // off is no entry at all, so that a state that tried the mode holds nothing more
    if (lua_toboolean(L, 1))
      lua_pushboolean(L, 1);
    else
      lua_pushnil(L);
    lua_setfield(L, LUA_REGISTRYINDEX, kModeKey);
  }
  lua_pushboolean(L, whatif_active(L));
  return 1;
}

}  // namespace

bool whatif_active(lua_State* L) noexcept {
  lua_getfield(L, LUA_REGISTRYINDEX, kModeKey);
  const bool on = lua_toboolean(L, -1) != 0;
  lua_pop(L, 1);
  return on;
}

namespace {

// The announce line, with `suffix` after the arguments.
bool announce_line(lua_State* L, const char* name, unsigned secret_args, const char* suffix,
                   PendingError& err) noexcept {
  std::string line = "what if: ";
  line += name;
  const int top = lua_gettop(L);
  for (int i = 1; i <= top; ++i) {
    line += i == 1 ? " " : ", ";
    if (i <= 32 && (secret_args & whatif_secret(i)) && !lua_isnil(L, i))
      line += "***";
    else
      append_value(L, i, line, 0);
  }
  if (suffix) line += suffix;
  return module_print_checked(L, line.c_str(), kStateOutput, err);
}

}  // namespace

bool whatif_announce_checked(lua_State* L, const char* name, unsigned secret_args, PendingError& err) noexcept {
  return announce_line(L, name, secret_args, nullptr, err);
}

void whatif_announce(lua_State* L, const char* name, unsigned secret_args) {
  PendingError err;
  if (!whatif_announce_checked(L, name, secret_args, err)) raise_pending(L, err);
}

void whatif_predicted(lua_State* L, const char* name, unsigned long code, unsigned secret_args, const char* text) {
  PendingError err;
  bool printed = false;
  {
    unique_cstr system_text(text ? nullptr : error_code_text(code));
    if (!text) text = system_text.get() ? system_text.get() : "(null)";
    std::string suffix = " (predicted: ";
    suffix += text;
    suffix += ")";
    printed = announce_line(L, name, secret_args, suffix.c_str(), err);
  }
  if (!printed) raise_pending(L, err);
  SetLastError(code);  // karvo.print may have changed it
}

bool whatif_rehearse(lua_State* L, const char* name, unsigned secret_args) {
  if (!whatif_active(L)) return false;
  whatif_announce(L, name, secret_args);
  return true;
}

bool whatif_item_checked(lua_State* L, const char* text, PendingError& err) noexcept {
  return module_print_checked(L, text, kStateOutput, err);
}

const luaL_Reg kWhatifExt[] = {
    {"whatif", l_whatif},
    {nullptr, nullptr},
};

}  // namespace karvo
