// karvo.ext entries of the files family: a file's facts as a table, its times set, one
// directory or a whole tree as iterators, the system's wildcard match, the drives and the
// network connections. Strings are UTF-8 (WTF-8 for names that are not valid UTF-16) and
// paths go to the W calls in their long-path form. The Win32 work is in file_stat,
// tree_cursor, wildcard and drives; these bindings read arguments, call, and push values.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/args.h"
#include "core/ext.h"
#include "core/output.h"
#include "core/raii.h"
#include "core/whatif.h"
#include "core/wide.h"
#include "files/drives.h"
#include "files/file_info.h"
#include "files/file_predict.h"
#include "files/file_stat.h"
#include "files/tree_cursor.h"
#include "files/wildcard.h"

namespace karvo {
namespace {

constexpr const char* kCursorType = "cursor";

// The system's text for a code, copied out so nothing is owned while Lua is called.
void code_text(DWORD code, char (&out)[256]) noexcept {
  unique_cstr text(error_code_text(code));
  std::snprintf(out, sizeof out, "%s", text.get() ? text.get() : "unknown error");
}

void set_number(lua_State* L, const char* key, double value) {
  lua_pushnumber(L, value);
  lua_setfield(L, -2, key);
}

void set_string(lua_State* L, const char* key, const char* value, size_t length) {
  lua_pushlstring(L, value, length);
  lua_setfield(L, -2, key);
}

void set_wide(lua_State* L, const char* key, const wchar_t* value, size_t length) {
  push_wide(L, value, static_cast<long>(length));
  lua_setfield(L, -2, key);
}

void set_time(lua_State* L, const char* key, const FILETIME& time) {
  if (!is_zero(time)) set_number(L, key, unix_seconds(time));
}

// The fields a facts table can hold: kind, size, attributes, three times, shortname, link.
constexpr int kFactFields = 8;

// Pushes the facts table: kind, size, attributes (the letters attrib shows), created,
// accessed and written (os.time seconds, UTC; absent where the file system keeps none),
// shortname, and link = true for a reparse point.
void push_facts(lua_State* L, const FileFacts& f, const wchar_t* short_name, size_t short_length, int extra) {
  int fields = 3 + (short_name ? 1 : 0) + ((f.attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? 1 : 0);
  fields += (is_zero(f.created) ? 0 : 1) + (is_zero(f.accessed) ? 0 : 1) + (is_zero(f.written) ? 0 : 1);
  lua_createtable(L, 0, fields + extra);
  const bool directory = (f.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (directory)
    set_string(L, "kind", "directory", 9);
  else
    set_string(L, "kind", "file", 4);
  set_number(L, "size", static_cast<double>(f.size));
  char letters[kAttributeLettersMax + 1];
  attribute_letters(f.attributes, letters);
  set_string(L, "attributes", letters, std::strlen(letters));
  set_time(L, "created", f.created);
  set_time(L, "accessed", f.accessed);
  set_time(L, "written", f.written);
  if (short_name) set_wide(L, "shortname", short_name, short_length);
  if (f.attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    lua_pushboolean(L, 1);
    lua_setfield(L, -2, "link");
  }
}

// A facts table's shortname when it takes a search: looked up when first read (under
// some systems that search costs many times the rest of a stat), from the full path
// taken by stat, then stored in the table, which loses this metatable. Upvalues: the
// full path and the metatable itself, so that the function, taken out and called by hand,
// works only on the table it belongs to.
int l_shortname_index(lua_State* L) {
  bool own = lua_type(L, 1) == LUA_TTABLE && lua_getmetatable(L, 1);
  if (own) {
    own = lua_rawequal(L, -1, lua_upvalueindex(2)) != 0;
    lua_pop(L, 1);
  }
  if (!own) luaL_typerror(L, 1, "facts table of kx.stat");
  if (lua_type(L, 2) != LUA_TSTRING || std::strcmp(lua_tostring(L, 2), "shortname") != 0) return 0;
  const auto* path = static_cast<const wchar_t*>(lua_touserdata(L, lua_upvalueindex(1)));
  if (!path) return 0;
  wchar_t name[MAX_PATH];
  size_t name_length = 0;
  bool found = false;
  {
    std::wstring short_name;
    found = short_name_of(path, short_name) && short_name.size() < MAX_PATH;
    if (found) {
      name_length = short_name.size();
      std::memcpy(name, short_name.c_str(), name_length * sizeof(wchar_t));
    }
  }
  lua_pushnil(L);
  lua_setmetatable(L, 1);
  if (!found) return 0;
  push_wide(L, name, static_cast<long>(name_length));
  lua_pushvalue(L, -1);
  lua_setfield(L, 1, "shortname");
  return 1;
}

// stat(path) -> table | nil, message, code
int l_stat(lua_State* L) {
  DWORD code = 0;
  const wchar_t* path = push_long_path(L, 1, code);
  if (!path) return push_failure(L, code);
  const int path_index = lua_gettop(L);
  FileFacts facts;
  ShortName how = ShortName::none;
  wchar_t known[16];  // a name that is its own 8.3 form, a dot entry or a root's ""
  size_t known_length = 0;
  bool found = false;
  {
    std::wstring short_name;
    found = stat_path(path, facts, short_name, how);
    if (!found) {
      code = GetLastError();
    } else if (how == ShortName::known) {
      if (short_name.size() < 16) {
        known_length = short_name.size();
        std::memcpy(known, short_name.c_str(), known_length * sizeof(wchar_t));
      } else {
        how = ShortName::none;
      }
    }
  }
  if (!found) return push_failure(L, code);
  push_facts(L, facts, how == ShortName::known ? known : nullptr, known_length, 0);
  if (how == ShortName::lookup) {
    // The full path now (its long-path form, the userdata pushed at the start), so that a
    // later change of the current directory does not matter.
    lua_pushvalue(L, path_index);
    lua_createtable(L, 0, 1);
    lua_insert(L, -2);
    lua_pushvalue(L, -2);
    lua_pushcclosure(L, l_shortname_index, 2);
    lua_setfield(L, -2, "__index");
    lua_setmetatable(L, -2);
  }
  return 1;
}

struct TimeField {
  const char* key;
  int slot;
};
constexpr TimeField kTimeFields[] = {{"created", 0}, {"accessed", 1}, {"written", 2}};

// settimes(path, {created =, accessed =, written =}) -> true | nil, message, code
// Seconds as os.time counts them (UTC); a field left out keeps its stamp.
int l_settimes(lua_State* L) {
  check_utf8(L, 1);
  luaL_checktype(L, 2, LUA_TTABLE);
  FILETIME times[3];
  bool given[3] = {false, false, false};
  lua_pushnil(L);
  while (lua_next(L, 2) != 0) {
    const char* key = lua_type(L, -2) == LUA_TSTRING ? lua_tostring(L, -2) : nullptr;
    int slot = -1;
    for (const TimeField& field : kTimeFields)
      if (key && std::strcmp(key, field.key) == 0) slot = field.slot;
    if (slot < 0) {
      lua_pushvalue(L, -2);
      const char* shown = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : luaL_typename(L, -1);
      luaL_argerror(L, 2, lua_pushfstring(L, "unknown time '%s' (created, accessed or written)", shown));
    }
    if (lua_type(L, -1) != LUA_TNUMBER)
      luaL_argerror(L, 2, lua_pushfstring(L, "%s: number expected, got %s", key, luaL_typename(L, -1)));
    if (!file_time_from_seconds(lua_tonumber(L, -1), times[slot]))
      luaL_argerror(L, 2, lua_pushfstring(L, "%s: time out of range", key));
    given[slot] = true;
    lua_pop(L, 1);
  }
  DWORD code = 0;
  const wchar_t* path = push_long_path(L, 1, code);
  if (!path) return push_failure(L, code);
  const int rehearsed = whatif_answer(L, whatif_call(kFilesExtWhatif, "kx.settimes"), 2, path);
  if (rehearsed >= 0) return rehearsed;
  if (!set_file_times(path, given[0] ? &times[0] : nullptr, given[1] ? &times[1] : nullptr,
                      given[2] ? &times[2] : nullptr))
    return push_failure(L, GetLastError());
  lua_pushboolean(L, 1);
  return 1;
}

// ---- iterators ---------------------------------------------------------------------------

struct CursorBox {
  TreeCursor cursor;
  bool walk;  // a walk answers paths, a directory listing names
  // __gc has run: the cursor is destroyed. Called by hand (getmetatable(c).__gc(c)) it
  // must neither destroy it twice nor leave the methods a dead cursor: they see a closed one.
  bool destroyed;
};

int l_cursor_gc(lua_State* L);

// A cursor is a userdata whose metatable's __gc is ours. The metatable is made per cursor
// rather than kept in the registry, so a state holds nothing of this family between
// iterations.
CursorBox* to_cursor(lua_State* L, int index) {
  void* p = lua_touserdata(L, index);
  if (!p || !lua_getmetatable(L, index)) return nullptr;
  lua_getfield(L, -1, "__gc");
  const bool ours = lua_tocfunction(L, -1) == l_cursor_gc;
  lua_pop(L, 2);
  return ours ? static_cast<CursorBox*>(p) : nullptr;
}

CursorBox* check_cursor(lua_State* L, int index) {
  CursorBox* box = to_cursor(L, index);
  if (!box) luaL_typerror(L, index, kCursorType);
  return box;
}

int l_cursor_gc(lua_State* L) {
  CursorBox* box = check_cursor(L, 1);
  if (!box->destroyed) {
    box->destroyed = true;
    box->cursor.~TreeCursor();
  }
  return 0;
}

// cursor:close(): ends the iteration and releases its searches; closing twice is harmless.
int l_cursor_close(lua_State* L) {
  CursorBox* box = check_cursor(L, 1);
  if (!box->destroyed) box->cursor.close();
  return 0;
}

int l_cursor_tostring(lua_State* L) {
  CursorBox* box = check_cursor(L, 1);
  const bool closed = box->destroyed || box->cursor.closed();
  lua_pushfstring(L, "%s (%s)", box->walk ? "walk" : "dir", closed ? "closed" : "open");
  return 1;
}

// The iterator: the next entry's path (walk) or name (dir) and its facts, plus name, and
// error and code on a directory that could not be listed. Nil at the end; a listing that
// breaks off raises, as io.lines does for a failed read.
int l_cursor_next(lua_State* L) {
  CursorBox* box = check_cursor(L, 1);
  if (box->destroyed) return 0;
  TreeCursor& c = box->cursor;
  if (c.closed()) return 0;
  const TreeCursor::Step step = c.next();
  if (step == TreeCursor::Step::kEnd) return 0;
  if (step == TreeCursor::Step::kFailed) {
    char text[256];
    code_text(c.error(), text);
    const std::wstring& shown = c.shown_path();
    push_path(L, shown.data(), static_cast<long>(shown.size()));
    return luaL_error(L, "%s: %s", lua_tostring(L, -1), text);
  }
  const TreeCursor::Entry& e = c.entry();
  const wchar_t* name = c.name();
  const size_t name_length = c.name_length();
  if (box->walk) {
    const std::wstring& shown = c.shown_path();
    push_path(L, shown.data(), static_cast<long>(shown.size()));
  } else {
    push_wide(L, name, static_cast<long>(name_length));
  }
  FileFacts facts;
  facts.attributes = e.attributes;
  facts.size = e.size;
  facts.created = e.created;
  facts.accessed = e.accessed;
  facts.written = e.written;
  const bool has_alias = e.short_length > 0;
  push_facts(L, facts, has_alias ? e.short_name : name, has_alias ? e.short_length : name_length,
             c.entry_error() != 0 ? 3 : 1);
  if (box->walk) {
    set_wide(L, "name", name, name_length);
  } else {
    lua_pushvalue(L, -2);  // a listing's first value is the name itself
    lua_setfield(L, -2, "name");
  }
  if (c.entry_error() != 0) {
    char text[256];
    code_text(c.entry_error(), text);
    lua_pushstring(L, text);
    lua_setfield(L, -2, "error");
    set_number(L, "code", static_cast<double>(c.entry_error()));
  }
  return 2;
}

void push_cursor_metatable(lua_State* L) {
  lua_createtable(L, 0, 3);
  lua_pushcfunction(L, l_cursor_gc);
  lua_setfield(L, -2, "__gc");
  lua_pushcfunction(L, l_cursor_tostring);
  lua_setfield(L, -2, "__tostring");
  lua_createtable(L, 0, 2);
  lua_pushcfunction(L, l_cursor_close);
  lua_setfield(L, -2, "close");
  lua_pushcfunction(L, l_cursor_next);
  lua_setfield(L, -2, "next");
  lua_setfield(L, -2, "__index");
}

struct IterOptions {
  const char* pattern = nullptr;
  size_t pattern_length = 0;
  bool follow = false;
};

// Reads the options table at `arg` (absent or nil: the defaults); unknown keys are errors,
// so a misspelt option is not silently ignored.
IterOptions read_options(lua_State* L, int arg, bool walk) {
  IterOptions o;
  if (lua_isnoneornil(L, arg)) return o;
  luaL_checktype(L, arg, LUA_TTABLE);
  lua_getfield(L, arg, "pattern");
  if (!lua_isnil(L, -1)) {
    if (lua_type(L, -1) != LUA_TSTRING) luaL_argerror(L, arg, "pattern: string expected");
    o.pattern = lua_tolstring(L, -1, &o.pattern_length);
    if (std::strlen(o.pattern) != o.pattern_length) luaL_argerror(L, arg, "pattern: string contains a zero byte");
    if (wtf8_units(o.pattern, o.pattern_length) < 0) luaL_argerror(L, arg, "pattern: invalid UTF-8");
  }
  lua_pop(L, 1);  // the table still holds the string
  if (walk) {
    lua_getfield(L, arg, "follow");
    if (!lua_isnil(L, -1) && lua_type(L, -1) != LUA_TBOOLEAN)
      luaL_argerror(L, arg, lua_pushfstring(L, "follow: boolean expected, got %s", luaL_typename(L, -1)));
    o.follow = lua_toboolean(L, -1) != 0;
    lua_pop(L, 1);
  }
  lua_pushnil(L);
  while (lua_next(L, arg) != 0) {
    lua_pop(L, 1);
    const char* key = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : nullptr;
    const bool known = key && (std::strcmp(key, "pattern") == 0 || (walk && std::strcmp(key, "follow") == 0));
    if (!known) {
      const char* shown = key ? key : luaL_typename(L, -1);
      luaL_argerror(L, arg, lua_pushfstring(L, "unknown option '%s'", shown));
    }
  }
  return o;
}

bool is_bare_drive(const char* path, size_t length) noexcept {
  const char c = path[0];
  return length == 2 && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) && path[1] == ':';
}

int open_cursor(lua_State* L, bool walk) {
  size_t root_length = 0;
  const char* root_bytes = check_utf8(L, 1, &root_length);
  const IterOptions o = read_options(L, 2, walk);
  // An empty root names no directory (where a join would make it the drive's root).
  if (root_length == 0) return push_failure(L, ERROR_INVALID_NAME);
  const wchar_t* pattern = o.pattern ? push_wide_copy(L, o.pattern, o.pattern_length) : nullptr;
  const size_t pattern_length = pattern ? std::wcslen(pattern) : 0;
  const wchar_t* given = push_wide_copy(L, root_bytes, root_length);
  DWORD code = 0;
  const wchar_t* root = push_long_path(L, 1, code);
  if (!root) return push_failure(L, code);
  lua_pushcfunction(L, l_cursor_next);
  auto* box = static_cast<CursorBox*>(lua_newuserdata(L, sizeof(CursorBox)));
  new (box) CursorBox{};
  box->walk = walk;
  push_cursor_metatable(L);
  lua_setmetatable(L, -2);
  TreeCursorOptions options;
  options.recurse = walk;
  options.follow_links = o.follow;
  bool opened = false;
  code = 0;
  try {
    // Paths are shown below the root as the script spelt it, except a bare drive letter,
    // which stands for that drive's current directory, and a spelling that the system
    // reads as another name ("C:\x\data." is "data"): their full form is shown instead,
    // so that each path names the entry listed.
    const std::wstring call(root);
    const bool as_called = is_bare_drive(root_bytes, root_length) ||
                           (long_prefix_units(given, std::wcslen(given)) == 0 &&
                            plain_form_changes(given, std::wcslen(given), false));
    const std::wstring shown = as_called ? call : std::wstring(given);
    opened = box->cursor.open(call, shown, pattern, pattern_length, options);
    if (!opened) code = GetLastError();
  } catch (const std::bad_alloc&) {
    code = ERROR_NOT_ENOUGH_MEMORY;
  }
  if (!opened) return push_failure(L, code);
  return 2;
}

// walk(root [, {pattern = "*.log", follow = false}]) -> iterator, cursor | nil, message, code
// for path, info in kx.walk(root) do ... end: every entry below root, each directory before
// its contents; the pattern selects files only; links to directories are entered only
// with follow.
int l_walk(lua_State* L) { return open_cursor(L, true); }

// dir(directory [, {pattern = "*.txt"}]) -> iterator, cursor | nil, message, code
// for name, info in kx.dir(directory) do ... end: the entries of one directory.
int l_dir(lua_State* L) { return open_cursor(L, false); }

// match(name, pattern) -> boolean: whether a directory search for pattern finds name.
int l_match(lua_State* L) {
  size_t name_length = 0, pattern_length = 0;
  const char* name_bytes = check_utf8(L, 1, &name_length);
  const char* pattern_bytes = check_utf8(L, 2, &pattern_length);
  const wchar_t* name = push_wide_copy(L, name_bytes, name_length);
  const wchar_t* pattern = push_wide_copy(L, pattern_bytes, pattern_length);
  int matched = -1;
  try {
    matched = wildcard_match(name, std::wcslen(name), pattern, std::wcslen(pattern)) ? 1 : 0;
  } catch (const std::bad_alloc&) {
    matched = -1;
  }
  if (matched < 0) return luaL_error(L, "not enough memory");
  lua_pushboolean(L, matched);
  return 1;
}

// ---- drives and connections --------------------------------------------------------------

const char* drive_type_name(UINT type) noexcept {
  switch (type) {
    case DRIVE_REMOVABLE: return "removable";
    case DRIVE_FIXED: return "fixed";
    case DRIVE_REMOTE: return "remote";
    case DRIVE_CDROM: return "cdrom";
    case DRIVE_RAMDISK: return "ramdisk";
    default: return "unknown";
  }
}

// drives() -> array of {drive = "C:", root = "C:\\", type = "fixed", remote = ..., ready,
// free, total, totalfree, label, filesystem, serial | error, code}
int l_drives(lua_State* L) {
  const int runner = push_protected_runner(L);
  DWORD code = 0;
  int status = 0;
  bool listed = false;
  {
    std::vector<Drive> drives;
    listed = list_drives(drives);
    if (!listed) {
      code = GetLastError();
    } else {
      auto push = [&](lua_State* S) {
        lua_createtable(S, static_cast<int>(drives.size()), 0);
        int n = 0;
        for (const Drive& d : drives) {
          lua_createtable(S, 0, 4 + (d.remote.empty() ? 0 : 1) + (d.ready ? 6 : 2));
          const char drive[3] = {d.letter, ':', '\0'};
          const char root[4] = {d.letter, ':', '\\', '\0'};
          set_string(S, "drive", drive, 2);
          set_string(S, "root", root, 3);
          lua_pushstring(S, drive_type_name(d.type));
          lua_setfield(S, -2, "type");
          if (!d.remote.empty()) set_wide(S, "remote", d.remote.data(), d.remote.size());
          lua_pushboolean(S, d.ready);
          lua_setfield(S, -2, "ready");
          if (d.ready) {
            set_number(S, "free", static_cast<double>(d.space.available));
            set_number(S, "total", static_cast<double>(d.space.total));
            set_number(S, "totalfree", static_cast<double>(d.space.total_free));
            set_wide(S, "label", d.label.data(), d.label.size());
            set_wide(S, "filesystem", d.file_system.data(), d.file_system.size());
            set_number(S, "serial", static_cast<double>(d.serial));
          } else {
            char text[256];
            code_text(d.error, text);
            lua_pushstring(S, text);
            lua_setfield(S, -2, "error");
            set_number(S, "code", static_cast<double>(d.error));
          }
          lua_rawseti(S, -2, ++n);
        }
        return 1;
      };
      status = call_protected(L, runner, push);
    }
  }
  if (status != 0) lua_error(L);
  if (!listed) return push_failure(L, code);
  return 1;
}

// connections() -> array of {drive = "X:" (absent without a letter), remote, provider}
// | nil, message, code
int l_connections(lua_State* L) {
  const int runner = push_protected_runner(L);
  char message[512] = "";
  DWORD code = 0;
  int status = 0;
  bool listed = false;
  {
    std::vector<WideConnection> list;
    NetFailure failure;
    listed = list_connections(list, failure);
    if (listed) {
      auto push = [&](lua_State* S) {
        lua_createtable(S, static_cast<int>(list.size()), 0);
        int n = 0;
        for (const WideConnection& c : list) {
          lua_createtable(S, 0, c.drive.empty() ? 2 : 3);
          if (!c.drive.empty()) set_wide(S, "drive", c.drive.data(), c.drive.size());
          set_wide(S, "remote", c.remote.data(), c.remote.size());
          set_wide(S, "provider", c.provider.data(), c.provider.size());
          lua_rawseti(S, -2, ++n);
        }
        return 1;
      };
      status = call_protected(L, runner, push);
    } else {
      code = failure.code;
      std::snprintf(message, sizeof message, "%s", failure.message.c_str());
    }
  }
  if (status != 0) lua_error(L);
  if (listed) return 1;
  if (message[0]) return push_failure_message(L, message, code);
  return push_failure(L, code);
}

// settimes: the path (its UTF-16 form, on the stack) must be there.
WhatifForecast forecast_settimes(const void* path) noexcept {
  DWORD attributes = 0;
  return {predict::look(static_cast<const wchar_t*>(path), attributes)};
}

}  // namespace

// What the what-if line of each changing function shows, and what foresees its failure.
const WhatifCall kFilesExtWhatif[] = {
    {"kx.settimes", 2, 0, forecast_settimes},
    {nullptr, 0},
};

const luaL_Reg kFilesExt[] = {
    {"stat", l_stat},
    {"settimes", l_settimes},
    {"dir", l_dir},
    {"walk", l_walk},
    {"match", l_match},
    {"drives", l_drives},
    {"connections", l_connections},
    {nullptr, nullptr},
};

}  // namespace karvo
