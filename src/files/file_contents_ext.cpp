// karvo.ext entries for a file's contents: readfile, writefile and writecsv. Paths are
// UTF-8 of any length and reach the W calls in their long-path form, where Lua's io.open
// takes ANSI paths of at most MAX_PATH. Whole writes replace the target atomically (see
// file_contents.h); each changing call has its what-if answer.
#include <windows.h>

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "core/ext.h"
#include "core/whatif.h"
#include "core/wide.h"
#include "files/file_contents.h"
#include "files/files_rehearse.h"

namespace karvo {
namespace {

// Bytes gathered in a userdata, so that the collector owns them while Lua calls may raise.
struct ByteBox {
  std::string bytes;
};

int l_bytebox_gc(lua_State* L) {
  static_cast<ByteBox*>(lua_touserdata(L, 1))->~ByteBox();
  return 0;
}

ByteBox* push_bytebox(lua_State* L) {
  auto* box = static_cast<ByteBox*>(lua_newuserdata(L, sizeof(ByteBox)));
  new (box) ByteBox{};
  lua_createtable(L, 0, 1);
  lua_pushcfunction(L, l_bytebox_gc);
  lua_setfield(L, -2, "__gc");
  lua_setmetatable(L, -2);
  return box;
}

[[nodiscard]] bool add(ByteBox* box, const char* text, size_t size) noexcept {
  try {
    box->bytes.append(text, size);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

// The options table at `arg`: each key present must be one of `keys` and of its type.
// Raises: call while the frame owns nothing.
struct OptionKey {
  const char* key;
  int type;
};
void check_options(lua_State* L, int arg, const OptionKey* keys, size_t count) {
  if (lua_isnoneornil(L, arg)) return;
  luaL_checktype(L, arg, LUA_TTABLE);
  lua_pushnil(L);
  while (lua_next(L, arg) != 0) {
    const char* key = lua_type(L, -2) == LUA_TSTRING ? lua_tostring(L, -2) : nullptr;
    const OptionKey* found = nullptr;
    for (size_t i = 0; i < count && key; ++i)
      if (std::strcmp(key, keys[i].key) == 0) found = &keys[i];
    if (!found) {
      lua_pushvalue(L, -2);
      const char* shown = key ? key : luaL_typename(L, -1);
      luaL_argerror(L, arg, lua_pushfstring(L, "unknown option '%s'", shown));
    }
    if (lua_type(L, -1) != found->type)
      luaL_argerror(L, arg,
                    lua_pushfstring(L, "%s: %s expected, got %s", key, lua_typename(L, found->type),
                                    luaL_typename(L, -1)));
    lua_pop(L, 1);
  }
}

// A boolean option of a checked table; `fallback` when absent.
bool flag(lua_State* L, int arg, const char* key, bool fallback) {
  if (lua_isnoneornil(L, arg)) return fallback;
  lua_getfield(L, arg, key);
  const bool value = lua_isnil(L, -1) ? fallback : lua_toboolean(L, -1) != 0;
  lua_pop(L, 1);
  return value;
}

// readfile(path) -> bytes | nil, message, code
int l_readfile(lua_State* L) {
  DWORD code = 0;
  const wchar_t* path = push_long_path(L, 1, code);
  if (!path) return push_failure(L, code);
  ByteBox* box = push_bytebox(L);
  code = read_file_all(path, box->bytes);
  if (code != 0) return push_failure(L, code);
  lua_pushlstring(L, box->bytes.data(), box->bytes.size());
  return 1;
}

// Writes `size` bytes at `data` to the path at argument 1, its long form at `path`: the
// what-if answer, or the write's.
int write_contents(lua_State* L, const char* name, int top, const wchar_t* path, const char* data, size_t size,
                   bool append, bool bom) {
  const int rehearsed = files_rehearse(L, name, top, path, append);
  if (rehearsed >= 0) return rehearsed;
  const DWORD code = append ? append_file(path, data, size, bom) : write_file_replacing(path, data, size, bom);
  if (code != 0) return push_failure(L, code);
  lua_pushboolean(L, 1);
  return 1;
}

// writefile(path, data [, {append = false, bom = false}]) -> true | nil, message, code
int l_writefile(lua_State* L) {
  const int top = lua_gettop(L);
  check_utf8(L, 1);
  size_t size = 0;
  const char* data = luaL_checklstring(L, 2, &size);
  const OptionKey keys[] = {{"append", LUA_TBOOLEAN}, {"bom", LUA_TBOOLEAN}};
  check_options(L, 3, keys, 2);
  const bool append = flag(L, 3, "append", false);
  const bool bom = flag(L, 3, "bom", false);
  DWORD code = 0;
  const wchar_t* path = push_long_path(L, 1, code);
  if (!path) return push_failure(L, code);
  return write_contents(L, "kx.writefile", top, path, data, size, append, bom);
}

// ---- CSV ---------------------------------------------------------------------------------

// A cell that a spreadsheet would take for a formula gets this before it.
constexpr char kTextMark = '\'';

bool formula_lead(char c) noexcept { return c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r'; }

// Adds one cell: the value on top of the stack (popped). Strings are marked as text when
// they begin like a formula; numbers and booleans are written as Lua shows them; nil is
// an empty cell. Quoted as RFC 4180 asks when it holds the separator, a quote or a line
// end. Raises for another type (the frame owns nothing). False when memory ran out.
bool add_cell(lua_State* L, ByteBox* box, char separator, int row, int column) {
  const int type = lua_type(L, -1);
  bool ok = true;
  if (type == LUA_TSTRING || type == LUA_TNUMBER) {
    size_t size = 0;
    const char* text = lua_tolstring(L, -1, &size);
    const bool mark = type == LUA_TSTRING && size > 0 && formula_lead(text[0]);
    bool quote = false;
    for (size_t i = 0; i < size && !quote; ++i)
      quote = text[i] == separator || text[i] == '"' || text[i] == '\r' || text[i] == '\n';
    if (quote) ok = add(box, "\"", 1);
    if (ok && mark) ok = add(box, &kTextMark, 1);
    for (size_t i = 0; ok && i < size;) {
      size_t run = i;
      while (run < size && text[run] != '"') ++run;
      ok = add(box, text + i, run - i);
      if (ok && run < size) ok = add(box, "\"\"", 2);
      i = run < size ? run + 1 : run;
    }
    if (ok && quote) ok = add(box, "\"", 1);
  } else if (type == LUA_TBOOLEAN) {
    ok = lua_toboolean(L, -1) ? add(box, "true", 4) : add(box, "false", 5);
  } else if (type != LUA_TNIL) {
    luaL_argerror(L, 2,
                  lua_pushfstring(L, "row %d, column %d: string, number or boolean expected, got %s", row, column,
                                  luaL_typename(L, -1)));
  }
  lua_pop(L, 1);
  return ok;
}

// writecsv(path, rows [, {columns =, bom = true, separator = ","}]) -> true | nil, message,
// code. Without columns each row is a list of cells; with them the first line names the
// columns and each row's cell is row[name], or row[i] where that is nil.
int l_writecsv(lua_State* L) {
  const int top = lua_gettop(L);
  check_utf8(L, 1);
  luaL_checktype(L, 2, LUA_TTABLE);
  const OptionKey keys[] = {{"columns", LUA_TTABLE}, {"bom", LUA_TBOOLEAN}, {"separator", LUA_TSTRING}};
  check_options(L, 3, keys, 3);
  const bool bom = flag(L, 3, "bom", true);
  char separator = ',';
  int columns = 0;  // index of the columns table, 0 without one
  int count = 0;
  if (!lua_isnoneornil(L, 3)) {
    lua_getfield(L, 3, "separator");
    if (!lua_isnil(L, -1)) {
      size_t n = 0;
      const char* s = lua_tolstring(L, -1, &n);
      if (n != 1 || s[0] == '"' || s[0] == '\r' || s[0] == '\n')
        luaL_argerror(L, 3, "separator: one byte expected, not a quote or a line end");
      separator = s[0];
    }
    lua_pop(L, 1);
    lua_getfield(L, 3, "columns");
    if (lua_isnil(L, -1)) {
      lua_pop(L, 1);
    } else {
      columns = lua_gettop(L);
      count = static_cast<int>(lua_objlen(L, columns));
      for (int i = 1; i <= count; ++i) {
        lua_rawgeti(L, columns, i);
        if (lua_type(L, -1) != LUA_TSTRING)
          luaL_argerror(L, 3, lua_pushfstring(L, "columns[%d]: string expected, got %s", i, luaL_typename(L, -1)));
        lua_pop(L, 1);
      }
    }
  }
  ByteBox* box = push_bytebox(L);
  const int box_index = lua_gettop(L);
  bool ok = true;
  for (int i = 1; ok && i <= count; ++i) {
    if (i > 1) ok = add(box, &separator, 1);
    lua_rawgeti(L, columns, i);
    if (ok) ok = add_cell(L, box, separator, 0, i);
  }
  if (ok && count > 0) ok = add(box, "\r\n", 2);
  const int rows = static_cast<int>(lua_objlen(L, 2));
  for (int r = 1; ok && r <= rows; ++r) {
    lua_rawgeti(L, 2, r);
    if (!lua_istable(L, -1))
      luaL_argerror(L, 2, lua_pushfstring(L, "row %d: table expected, got %s", r, luaL_typename(L, -1)));
    const int row = lua_gettop(L);
    const int cells = columns ? count : static_cast<int>(lua_objlen(L, row));
    for (int c = 1; ok && c <= cells; ++c) {
      if (c > 1) ok = add(box, &separator, 1);
      if (columns) {
        lua_rawgeti(L, columns, c);
        lua_rawget(L, row);
        if (lua_isnil(L, -1)) {
          lua_pop(L, 1);
          lua_rawgeti(L, row, c);
        }
      } else {
        lua_rawgeti(L, row, c);
      }
      if (ok) ok = add_cell(L, box, separator, r, c);
    }
    if (ok) ok = add(box, "\r\n", 2);
    lua_pop(L, 1);
  }
  if (!ok) return push_failure(L, ERROR_NOT_ENOUGH_MEMORY);
  DWORD code = 0;
  const wchar_t* path = push_long_path(L, 1, code);
  if (!path) return push_failure(L, code);
  const std::string& text = static_cast<ByteBox*>(lua_touserdata(L, box_index))->bytes;
  return write_contents(L, "kx.writecsv", top, path, text.data(), text.size(), false, bom);
}

}  // namespace

int file_open(lua_State* L);  // file_object_ext.cpp

const luaL_Reg kFilesContentsExt[] = {
    {"readfile", l_readfile},
    {"writefile", l_writefile},
    {"writecsv", l_writecsv},
    {"open", file_open},
    {nullptr, nullptr},
};

}  // namespace karvo
