// karvo.ext entries of the files family that change something: make and remove
// directories, remove, copy and move files, set attributes, remove and copy whole trees;
// and the bridges to the ANSI world of the classic functions and Lua's io library. Paths
// are UTF-8 and reach the W calls in their long-path form. In what-if mode each changes
// nothing; a failure that a read can foresee is predicted (the predict_* functions below
// only read), said on a line of its own and answered as the real call would answer it.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>

#include "core/ext.h"
#include "core/output.h"
#include "core/raii.h"
#include "core/whatif.h"
#include "core/wide.h"
#include "files/file_contents.h"
#include "files/file_predict.h"
#include "files/files_rehearse.h"
#include "files/tree_ops.h"
#include "files/tree_workers.h"

namespace karvo {
namespace {

// ---- arguments ---------------------------------------------------------------------------

// Reads the options table at `arg`: absent or nil gives false for every key; each key
// present must be one of `keys` and a boolean (or, with `progress`, "progress" and a
// function). Raises: call while the frame owns nothing.
void read_flags(lua_State* L, int arg, const char* const* keys, bool* values, size_t count, bool progress = false) {
  for (size_t i = 0; i < count; ++i) values[i] = false;
  if (lua_isnoneornil(L, arg)) return;
  luaL_checktype(L, arg, LUA_TTABLE);
  lua_pushnil(L);
  while (lua_next(L, arg) != 0) {
    const char* key = lua_type(L, -2) == LUA_TSTRING ? lua_tostring(L, -2) : nullptr;
    if (progress && key && std::strcmp(key, "progress") == 0) {
      if (lua_type(L, -1) != LUA_TFUNCTION)
        luaL_argerror(L, arg, lua_pushfstring(L, "progress: function expected, got %s", luaL_typename(L, -1)));
      lua_pop(L, 1);
      continue;
    }
    size_t slot = count;
    for (size_t i = 0; i < count && key; ++i)
      if (std::strcmp(key, keys[i]) == 0) slot = i;
    if (slot == count) {
      lua_pushvalue(L, -2);
      const char* shown = key ? key : luaL_typename(L, -1);
      luaL_argerror(L, arg, lua_pushfstring(L, "unknown option '%s'", shown));
    }
    if (lua_type(L, -1) != LUA_TBOOLEAN)
      luaL_argerror(L, arg, lua_pushfstring(L, "%s: boolean expected, got %s", key, luaL_typename(L, -1)));
    values[slot] = lua_toboolean(L, -1) != 0;
    lua_pop(L, 1);
  }
}

// A path (argument 1, or 1 and 2 with `two`) and one boolean option after it: checked
// first, then the paths' long forms pushed (the first answered, the second in `second`).
// Null when one has none: `code` says why, `failed` (when given) which argument.
// Raises only before anything is owned.
const wchar_t* read_paths(lua_State* L, bool two, const char* key, bool& value, DWORD& code,
                          const wchar_t** second = nullptr, int* failed = nullptr, bool progress = false) {
  check_utf8(L, 1);
  if (two) check_utf8(L, 2);
  const char* const keys[] = {key};
  read_flags(L, two ? 3 : 2, keys, &value, 1, progress);
  if (failed) *failed = 1;
  const wchar_t* first = push_long_path(L, 1, code);
  if (first && two) {
    if (failed) *failed = 2;
    *second = push_long_path(L, 2, code);
    if (!*second) return nullptr;
  }
  return first;
}

// ---- predictions: reads only, answering the code the real call would fail with (0: none) --

DWORD attributes_of(const wchar_t* path, DWORD& attributes) noexcept {
  attributes = GetFileAttributesW(path);
  return attributes == INVALID_FILE_ATTRIBUTES ? GetLastError() : 0;
}

// The code the system gives for a path whose parent is missing or is no directory.
DWORD parent_code(const wchar_t* path) noexcept {
  const wchar_t* cut = std::wcsrchr(path, L'\\');
  if (!cut) return 0;
  std::wstring parent;
  try {
    parent.assign(path, static_cast<size_t>(cut - path));
  } catch (const std::bad_alloc&) {
    return 0;
  }
  if (parent.size() <= 6) return 0;  // "\\?\C:" and shorter: a root
  const DWORD a = GetFileAttributesW(parent.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return ERROR_PATH_NOT_FOUND;
  if (!(a & FILE_ATTRIBUTE_DIRECTORY)) return ERROR_PATH_NOT_FOUND;
  return 0;
}

// With parents: the nearest item on the way that is there must be a directory; a file
// there stops the making of the first missing directory below it (183).
DWORD predict_parents(const wchar_t* path) noexcept {
  try {
    std::wstring way(path);
    for (;;) {
      while (!way.empty() && way.back() == L'\\') way.pop_back();
      const size_t cut = way.find_last_of(L'\\');
      if (cut == std::wstring::npos || cut < 6) return 0;  // "\\?\C:" and shorter: a root
      way.resize(cut);
      DWORD a = 0;
      if (attributes_of(way.c_str(), a) == 0) return (a & FILE_ATTRIBUTE_DIRECTORY) ? 0 : ERROR_ALREADY_EXISTS;
    }
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

DWORD predict_mkdir(const wchar_t* path, bool parents) noexcept {
  DWORD a = 0;
  if (attributes_of(path, a) == 0) return (parents && (a & FILE_ATTRIBUTE_DIRECTORY)) ? 0 : ERROR_ALREADY_EXISTS;
  return parents ? predict_parents(path) : parent_code(path);
}

bool directory_is_empty(const wchar_t* path) noexcept {
  try {
    std::wstring pattern(path);
    if (pattern.empty() || pattern.back() != L'\\') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW data;
    unique_find h(path_fits_system(pattern.c_str()) ? FindFirstFileW(pattern.c_str(), &data) : INVALID_HANDLE_VALUE);
    if (!h) return true;
    bool empty = true;
    do {
      const wchar_t* n = data.cFileName;
      if (!(n[0] == L'.' && (n[1] == 0 || (n[1] == L'.' && n[2] == 0)))) empty = false;
    } while (empty && FindNextFileW(h.get(), &data));
    return empty;
  } catch (const std::bad_alloc&) {
    return true;
  }
}

DWORD predict_rmdir(const wchar_t* path) noexcept {
  DWORD a = 0;
  if (const DWORD code = attributes_of(path, a)) return code;
  if (!(a & FILE_ATTRIBUTE_DIRECTORY)) return ERROR_DIRECTORY;
  if (!directory_is_empty(path)) return ERROR_DIR_NOT_EMPTY;
  return 0;
}

DWORD predict_remove(const wchar_t* path, bool force) noexcept {
  DWORD a = 0;
  if (const DWORD code = predict::trailing_separator(path)) return code;
  if (const DWORD code = attributes_of(path, a)) return code;
  if (a & FILE_ATTRIBUTE_DIRECTORY) return ERROR_ACCESS_DENIED;
  if ((a & FILE_ATTRIBUTE_READONLY) && !force) return ERROR_ACCESS_DENIED;
  return 0;
}

// kx.copy and kx.move: a missing source, a target that stands in the way, a missing parent.
DWORD predict_transfer(const wchar_t* source, const wchar_t* target, bool overwrite, bool move) noexcept {
  DWORD a = 0;
  if (const DWORD code = attributes_of(source, a)) return code;
  if (!move && (a & FILE_ATTRIBUTE_DIRECTORY)) return ERROR_ACCESS_DENIED;
  if (move && predict::lies_below(source, target)) return ERROR_INVALID_PARAMETER;
  if (const DWORD code = predict::trailing_separator(target)) return code;
  DWORD t = 0;
  if (attributes_of(target, t) == 0) {
    if (!overwrite) return move ? ERROR_ALREADY_EXISTS : ERROR_FILE_EXISTS;
    if (!move && predict::same_path(source, target)) return ERROR_SHARING_VIOLATION;  // its own source
    if (t & FILE_ATTRIBUTE_DIRECTORY) return ERROR_ACCESS_DENIED;
    if (!move && (t & FILE_ATTRIBUTE_READONLY)) return ERROR_ACCESS_DENIED;
    return 0;
  }
  return parent_code(target);
}

DWORD predict_exists(const wchar_t* path) noexcept {
  DWORD a = 0;
  return attributes_of(path, a);
}

DWORD predict_tree(const wchar_t* path) noexcept {
  DWORD a = 0;
  if (const DWORD code = attributes_of(path, a)) return code;
  return (a & FILE_ATTRIBUTE_DIRECTORY) ? 0 : ERROR_DIRECTORY;
}

// ---- what-if -----------------------------------------------------------------------------

// A tree function's counts: {files =, directories =, bytes =}.
void push_counts(lua_State* L, const TreeCounts& c) {
  lua_createtable(L, 0, 3);
  lua_pushnumber(L, static_cast<lua_Number>(c.files));
  lua_setfield(L, -2, "files");
  lua_pushnumber(L, static_cast<lua_Number>(c.directories));
  lua_setfield(L, -2, "directories");
  lua_pushnumber(L, static_cast<lua_Number>(c.bytes));
  lua_setfield(L, -2, "bytes");
}

// What the predictors of kFilesChangeWhatif read: the converted paths (userdata the stack
// keeps), the option, and for copytree what its checks found; `failed` is where a tree
// predictor says which argument's path it foresaw failing.
struct PathArgs {
  const wchar_t* path;
  const wchar_t* other = nullptr;
  bool option = false;  // parents, force, overwrite, append
  bool refused = false;  // copytree into itself
  TreeReport* conflicts = nullptr;  // copytree: files of the source whose targets are there
  mutable int failed = 1;
};
const PathArgs& path_args(const void* a) noexcept { return *static_cast<const PathArgs*>(a); }

// In what-if mode: the gate of the call (whatif_answer: its line, with the failure its
// predictor foresaw, and the real call's answer). Answers the binding's results, or -1
// outside what-if mode.
int rehearse_with(lua_State* L, const WhatifCall& call, int top, const PathArgs& args) {
  return whatif_answer(L, call, top, &args);
}

// After push_failure: the failures list of a tree function whose argument `failed_arg`
// names the path that failed, {{path =, message =, code =}}, the path made full as the
// real call shows it.
int push_failed_path(lua_State* L, int failed_arg) {
  DWORD code = 0;
  const wchar_t* path = push_long_path(L, failed_arg, code);
  lua_createtable(L, 1, 0);
  lua_createtable(L, 0, 3);
  if (path)
    push_path(L, path);
  else
    lua_pushvalue(L, failed_arg);
  lua_setfield(L, -2, "path");
  lua_pushvalue(L, -5);
  lua_setfield(L, -2, "message");
  lua_pushvalue(L, -4);
  lua_setfield(L, -2, "code");
  lua_rawseti(L, -2, 1);
  lua_remove(L, -2);  // the path's userdata
  push_counts(L, TreeCounts{});
  return 5;
}

int answer(lua_State* L, bool ok) {
  if (!ok) return push_failure(L, GetLastError());
  lua_pushboolean(L, 1);
  return 1;
}

// ---- single items ------------------------------------------------------------------------

// Where the components of a long-path form begin: after "\\?\C:\" or "\\?\UNC\server\share\".
size_t first_component(const wchar_t* path, size_t length) noexcept {
  size_t i = 4;
  if (length >= 8 && std::wcsncmp(path, L"\\\\?\\UNC\\", 8) == 0) {
    i = 8;
    for (int skip = 0; skip < 2 && i < length; ++skip) {
      while (i < length && path[i] != L'\\') ++i;
      if (i < length) ++i;
    }
    return i;
  }
  while (i < length && path[i] != L'\\') ++i;
  return i < length ? i + 1 : length;
}

// Makes every missing directory on the way; an existing directory is success.
bool make_parents(wchar_t* path) noexcept {
  const size_t length = std::wcslen(path);
  while (length > 0 && path[length - 1] == L'\\') path[length - 1] = L'\0';
  const size_t n = std::wcslen(path);
  for (size_t i = first_component(path, n); i <= n; ++i) {
    if (i < n && path[i] != L'\\') continue;
    const wchar_t saved = path[i];
    path[i] = L'\0';
    bool ok = CreateDirectoryW(path, nullptr) != 0;
    if (!ok) {
      const DWORD error = GetLastError();
      const DWORD a = GetFileAttributesW(path);
      ok = error == ERROR_ALREADY_EXISTS && a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
      if (!ok) {
        path[i] = saved;
        SetLastError(error);
        return false;
      }
    }
    path[i] = saved;
  }
  return true;
}

// mkdir(path [, {parents = true}]) -> true | nil, message, code
int l_mkdir(lua_State* L) {
  const int top = lua_gettop(L);
  bool parents = false;
  DWORD code = 0;
  const wchar_t* path = read_paths(L, false, "parents", parents, code);
  if (!path) return push_failure(L, code);
  const int rehearsed = rehearse_with(L, whatif_call(kFilesChangeWhatif, "kx.mkdir"), top, {path, nullptr, parents});
  if (rehearsed >= 0) return rehearsed;
  if (!parents) return answer(L, CreateDirectoryW(path, nullptr) != 0);
  return answer(L, make_parents(const_cast<wchar_t*>(path)));  // the userdata is ours to change
}

// rmdir(path) -> true | nil, message, code: an empty directory.
int l_rmdir(lua_State* L) {
  const int top = lua_gettop(L);
  DWORD code = 0;
  const wchar_t* path = push_long_path(L, 1, code);
  if (!path) return push_failure(L, code);
  const int rehearsed = rehearse_with(L, whatif_call(kFilesChangeWhatif, "kx.rmdir"), top, {path});
  if (rehearsed >= 0) return rehearsed;
  return answer(L, RemoveDirectoryW(path) != 0);
}

// remove(path [, {force = true}]) -> true | nil, message, code: a file; force clears its
// read-only attribute first (put back when the file stays).
int l_remove(lua_State* L) {
  const int top = lua_gettop(L);
  bool force = false;
  DWORD code = 0;
  const wchar_t* path = read_paths(L, false, "force", force, code);
  if (!path) return push_failure(L, code);
  const int rehearsed = rehearse_with(L, whatif_call(kFilesChangeWhatif, "kx.remove"), top, {path, nullptr, force});
  if (rehearsed >= 0) return rehearsed;
  const DWORD a = GetFileAttributesW(path);
  const bool cleared = force && a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY) &&
                       (a & FILE_ATTRIBUTE_READONLY) && SetFileAttributesW(path, a & ~FILE_ATTRIBUTE_READONLY);
  if (DeleteFileW(path)) return answer(L, true);
  const DWORD error = GetLastError();
  if (cleared) SetFileAttributesW(path, a);
  return push_failure(L, error);
}

// copy(source, target [, {overwrite = false}]) and move(...): one item to a new path.
int transfer(lua_State* L, bool move) {
  const int top = lua_gettop(L);
  bool overwrite = false;
  DWORD code = 0;
  const wchar_t* target = nullptr;
  const wchar_t* source = read_paths(L, true, "overwrite", overwrite, code, &target);
  if (!source) return push_failure(L, code);
  const int rehearsed = rehearse_with(L, whatif_call(kFilesChangeWhatif, move ? "kx.move" : "kx.copy"), top,
                                      {source, target, overwrite});
  if (rehearsed >= 0) return rehearsed;
  if (move) {
    const DWORD flags = MOVEFILE_COPY_ALLOWED | (overwrite ? MOVEFILE_REPLACE_EXISTING : 0);
    return answer(L, MoveFileExW(source, target, flags) != 0);
  }
  return answer(L, CopyFileW(source, target, overwrite ? FALSE : TRUE) != 0);
}

int l_copy(lua_State* L) { return transfer(L, false); }
int l_move(lua_State* L) { return transfer(L, true); }

struct AttributeKey {
  const char* key;
  DWORD bit;
};
constexpr AttributeKey kAttributeKeys[] = {{"readonly", FILE_ATTRIBUTE_READONLY},
                                           {"hidden", FILE_ATTRIBUTE_HIDDEN},
                                           {"system", FILE_ATTRIBUTE_SYSTEM},
                                           {"archive", FILE_ATTRIBUTE_ARCHIVE}};

// setattributes(path, {readonly =, hidden =, system =, archive =}) -> true | nil, message,
// code: each key given sets (true) or clears (false) its attribute; the others stay.
int l_setattributes(lua_State* L) {
  const int top = lua_gettop(L);
  check_utf8(L, 1);
  luaL_checktype(L, 2, LUA_TTABLE);
  DWORD set = 0, clear = 0;
  lua_pushnil(L);
  while (lua_next(L, 2) != 0) {
    const char* key = lua_type(L, -2) == LUA_TSTRING ? lua_tostring(L, -2) : nullptr;
    DWORD bit = 0;
    for (const AttributeKey& k : kAttributeKeys)
      if (key && std::strcmp(key, k.key) == 0) bit = k.bit;
    if (bit == 0) {
      lua_pushvalue(L, -2);
      const char* shown = key ? key : luaL_typename(L, -1);
      luaL_argerror(L, 2,
                    lua_pushfstring(L, "unknown attribute '%s' (readonly, hidden, system or archive)", shown));
    }
    if (lua_type(L, -1) != LUA_TBOOLEAN)
      luaL_argerror(L, 2, lua_pushfstring(L, "%s: boolean expected, got %s", key, luaL_typename(L, -1)));
    if (lua_toboolean(L, -1))
      set |= bit;
    else
      clear |= bit;
    lua_pop(L, 1);
  }
  DWORD code = 0;
  const wchar_t* path = push_long_path(L, 1, code);
  if (!path) return push_failure(L, code);
  const int rehearsed = rehearse_with(L, whatif_call(kFilesChangeWhatif, "kx.setattributes"), top, {path});
  if (rehearsed >= 0) return rehearsed;
  const DWORD a = GetFileAttributesW(path);
  if (a == INVALID_FILE_ATTRIBUTES) return push_failure(L, GetLastError());
  constexpr DWORD kSettable = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                              FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED |
                              FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_TEMPORARY;
  DWORD wanted = ((a & kSettable) | set) & ~clear;
  if (wanted == 0) wanted = FILE_ATTRIBUTE_NORMAL;
  return answer(L, SetFileAttributesW(path, wanted) != 0);
}

// ---- whole trees -------------------------------------------------------------------------

// The report of a tree function lives in a userdata, so that it is the collector's while
// the results are pushed.
struct ReportBox {
  TreeReport report;
};

int l_report_gc(lua_State* L) {
  static_cast<ReportBox*>(lua_touserdata(L, 1))->~ReportBox();
  return 0;
}

ReportBox* push_report(lua_State* L) {
  auto* box = static_cast<ReportBox*>(lua_newuserdata(L, sizeof(ReportBox)));
  new (box) ReportBox{};
  lua_createtable(L, 0, 1);
  lua_pushcfunction(L, l_report_gc);
  lua_setfield(L, -2, "__gc");
  lua_setmetatable(L, -2);
  return box;
}

// true, counts | nil, message, code, failures, counts (the first failure's message and
// code; 1223 when the progress function stopped it).
int push_tree_result(lua_State* L, const TreeReport& report) {
  if (!report.stopped && report.failures.empty() && !report.lost_failures) {
    lua_pushboolean(L, 1);
    push_counts(L, report.counts);
    return 2;
  }
  const DWORD first = report.stopped            ? ERROR_CANCELLED
                      : report.failures.empty() ? ERROR_NOT_ENOUGH_MEMORY
                                                : report.failures.front().code;
  push_failure(L, first);
  lua_createtable(L, static_cast<int>(report.failures.size()), 0);
  int n = 0;
  for (const TreeFailure& f : report.failures) {
    lua_createtable(L, 0, 3);
    push_path(L, f.path.data(), static_cast<long>(f.path.size()));
    lua_setfield(L, -2, "path");
    push_failure(L, f.code);
    lua_setfield(L, -4, "code");
    lua_setfield(L, -3, "message");
    lua_pop(L, 1);
    lua_rawseti(L, -2, ++n);
  }
  push_counts(L, report.counts);
  return 5;
}

// A tree function's progress function, called on this thread: at the first item, then at
// most every kProgressInterval milliseconds, and once more at the end.
constexpr DWORD kProgressInterval = 100;
struct Progress {
  lua_State* L = nullptr;
  int function = 0;  // stack index; 0: none
  const TreeCounts* counts = nullptr;
  DWORD last = 0;
  bool called = false;
  PendingError err;  // the function's error, raised once the tree call has cleaned up
};

// Calls it with (files, bytes); false when it answered false or raised.
bool call_progress(Progress& p) noexcept {
  lua_State* L = p.L;
  lua_pushvalue(L, p.function);
  lua_pushnumber(L, static_cast<lua_Number>(p.counts->files));
  lua_pushnumber(L, static_cast<lua_Number>(p.counts->bytes));
  if (lua_pcall(L, 2, 1, 0) != 0) {
    keep_error(L, p.err);
    return false;
  }
  const bool stop = lua_type(L, -1) == LUA_TBOOLEAN && !lua_toboolean(L, -1);
  lua_pop(L, 1);
  return !stop;
}

bool progress_tick(void* context) noexcept {
  auto& p = *static_cast<Progress*>(context);
  const DWORD now = GetTickCount();
  if (p.called && now - p.last < kProgressInterval) return true;
  p.called = true;
  p.last = now;
  return call_progress(p);
}

// The progress function of the options at `arg` into `p` (pushed; nothing when absent),
// wired into the report. Raises only for lack of memory: call while the frame owns nothing.
void take_progress(lua_State* L, int arg, Progress& p, TreeReport& report) {
  if (!lua_istable(L, arg)) return;
  lua_getfield(L, arg, "progress");
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    return;
  }
  p.L = L;
  p.function = lua_gettop(L);
  p.counts = &report.counts;
  report.tick = progress_tick;
  report.tick_context = &p;
}

// The end of a tree call with a progress function: its last call (unless it raised), then
// its error if it raised. The tree call's C++ values are gone by now.
void end_progress(lua_State* L, Progress& p) {
  if (p.function == 0) return;
  if (!p.err.failed()) (void)call_progress(p);
  if (p.err.failed()) raise_pending(L, p.err);
}

// A tree function whose path (argument `arg`) names nothing the system takes (empty, too
// long, a device): nil, message, code, the one failure listed under the path as given, and
// the counts of nothing done.
int push_path_failure(lua_State* L, DWORD code, int arg) {
  push_failure(L, code);
  lua_createtable(L, 1, 0);
  lua_createtable(L, 0, 3);
  lua_pushvalue(L, arg);
  lua_setfield(L, -2, "path");
  lua_pushvalue(L, -4);
  lua_setfield(L, -2, "message");
  lua_pushvalue(L, -3);
  lua_setfield(L, -2, "code");
  lua_rawseti(L, -2, 1);
  push_counts(L, TreeCounts{});
  return 5;
}

// A tree function in what-if mode: its gate, and the real call's answer. With no failure
// foreseen, true and the counts a read of the tree gives (`made`: the destination directory
// that copytree would make counts too); with one, the failure the real call answers.
int rehearse_tree(lua_State* L, const WhatifCall& call, int top, const PathArgs& args, bool links, bool made = false);

// rmtree(path [, {progress = f}]) -> true, counts | nil, message, code, failures, counts
int l_rmtree(lua_State* L) {
  const int top = lua_gettop(L);
  check_utf8(L, 1);
  read_flags(L, 2, nullptr, nullptr, 0, true);
  DWORD code = 0;
  const wchar_t* path = push_long_path(L, 1, code);
  if (!path) return push_path_failure(L, code, 1);
  if (whatif_active(L)) return rehearse_tree(L, whatif_call(kFilesChangeWhatif, "kx.rmtree"), top, {path}, true);
  ReportBox* box = push_report(L);
  Progress progress;
  take_progress(L, 2, progress, box->report);
  try {
    const std::wstring directory(path);
    (void)remove_tree_all(directory, box->report);  // the report says all
  } catch (const std::bad_alloc&) {
    box->report.lost_failures = true;
  }
  end_progress(L, progress);
  return push_tree_result(L, box->report);
}

constexpr const char* kIntoItself = "cannot copy a directory into itself";

int push_into_itself(lua_State* L) {
  lua_pushnil(L);
  lua_pushstring(L, kIntoItself);
  lua_pushnumber(L, ERROR_INVALID_PARAMETER);
  return 3;
}

// copytree(source, destination [, {overwrite = false, progress = f}]) -> true, counts |
// nil, message, code, failures, counts
int l_copytree(lua_State* L) {
  const int top = lua_gettop(L);
  bool overwrite = false;
  DWORD code = 0;
  const wchar_t* destination = nullptr;
  int failed = 1;
  const wchar_t* source = read_paths(L, true, "overwrite", overwrite, code, &destination, &failed, true);
  if (!source) return push_path_failure(L, code, failed);
  TreeResult refused = TreeResult::kOk;
  try {
    const std::wstring s(source), d(destination);
    refused = copy_tree_check(s, d);
  } catch (const std::bad_alloc&) {
    return push_failure(L, ERROR_NOT_ENOUGH_MEMORY);
  }
  if (whatif_active(L)) {
    // Files of the source whose targets are there already: the copy lists each and goes on.
    ReportBox* box = push_report(L);
    const PathArgs args{source, destination, overwrite, refused == TreeResult::kRefused, &box->report};
    return rehearse_tree(L, whatif_call(kFilesChangeWhatif, "kx.copytree"), top, args, false, predict_exists(destination) != 0);
  }
  if (refused == TreeResult::kRefused) {
    return push_into_itself(L);
  }
  const int workers = tree_workers(L);
  ReportBox* box = push_report(L);
  Progress progress;
  take_progress(L, 3, progress, box->report);
  try {
    const std::wstring s(source), d(destination);
    refused = copy_tree_all(s, d, overwrite, box->report, workers);
  } catch (const std::bad_alloc&) {
    box->report.lost_failures = true;
  }
  end_progress(L, progress);
  // copy_tree_all checks again before it writes; its refusal is no success with nothing copied
  if (refused == TreeResult::kRefused) return push_into_itself(L);
  return push_tree_result(L, box->report);
}

// ---- bridges to the ANSI code page -------------------------------------------------------

// The ANSI form of UTF-16 text into a userdata it pushes; false (with nothing more pushed
// than that userdata) when a character has no exact form there: never a best-fit guess.
bool push_ansi_of(lua_State* L, const wchar_t* units, int count, size_t& length) {
  length = 0;
  if (count == 0) {
    lua_newuserdata(L, 1);
    return true;
  }
  BOOL used_default = FALSE;
  const int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, units, count, nullptr, 0, nullptr, &used_default);
  auto* out = static_cast<char*>(lua_newuserdata(L, n > 0 ? static_cast<size_t>(n) : 1));
  if (n <= 0 || used_default) return false;
  used_default = FALSE;
  const int got = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, units, count, out, n, nullptr, &used_default);
  if (got <= 0 || used_default) return false;
  length = static_cast<size_t>(got);
  return true;
}

// toansi(s) -> ANSI bytes | nil, message, 1113
int l_toansi(lua_State* L) {
  size_t length = 0;
  const char* bytes = check_utf8(L, 1, &length);
  const wchar_t* units = push_wide_copy(L, bytes, length);
  size_t out = 0;
  if (!push_ansi_of(L, units, static_cast<int>(std::wcslen(units)), out))
    return push_failure(L, ERROR_NO_UNICODE_TRANSLATION);
  lua_pushlstring(L, static_cast<const char*>(lua_touserdata(L, -1)), out);
  return 1;
}

// fromansi(s) -> UTF-8 | nil, message, 1113 (bytes that are no text of the code page)
int l_fromansi(lua_State* L) {
  size_t length = 0;
  const char* bytes = luaL_checklstring(L, 1, &length);
  if (length == 0) {
    lua_pushliteral(L, "");
    return 1;
  }
  const int n = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes, static_cast<int>(length), nullptr, 0);
  if (n <= 0) return push_failure(L, ERROR_NO_UNICODE_TRANSLATION);
  auto* units = static_cast<wchar_t*>(lua_newuserdata(L, static_cast<size_t>(n) * sizeof(wchar_t)));
  const int got = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes, static_cast<int>(length), units, n);
  if (got <= 0) return push_failure(L, ERROR_NO_UNICODE_TRANSLATION);
  push_wide(L, units, got);
  return 1;
}

// The part of a long-path form that the classic calls take: without the prefix ("\\server"
// for "\\?\UNC\server").
void shown_form(const wchar_t* path, std::wstring& out) {
  const size_t n = std::wcslen(path);
  const size_t skip = long_prefix_units(path, n);
  if (skip == 6) {
    out.assign(L"\\\\");
    out.append(path + 8);
  } else {
    out.assign(path + skip);
  }
}

// ansipath(path) -> a path of an existing item that the classic functions and io.open
// take: its ANSI form when that is exact and short enough, else its 8.3 form's | nil,
// message, code.
int l_ansipath(lua_State* L) {
  DWORD code = 0;
  const wchar_t* path = push_long_path(L, 1, code);
  if (!path) return push_failure(L, code);
  if (GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) return push_failure(L, GetLastError());
  wchar_t forms[2][MAX_PATH];
  int count = 0;
  code = 0;
  // A form whose plain spelling the system reads as another name ("old." as "old", "CON"
  // as the console) would hand the classic functions another item: never answered. When
  // no form is left for that reason alone the answer is ERROR_INVALID_NAME.
  bool renamed = false;
  try {
    std::wstring shown;
    const size_t length = std::wcslen(path);
    if (needs_long_prefix(path, length)) {
      renamed = true;
    } else {
      shown_form(path, shown);
      if (shown.size() < MAX_PATH) std::memcpy(forms[count++], shown.c_str(), (shown.size() + 1) * sizeof(wchar_t));
    }
    const DWORD need = GetShortPathNameW(path, nullptr, 0);
    std::wstring short_path(need > 0 ? need : 1, L'\0');
    const DWORD n = need > 0 ? GetShortPathNameW(path, &short_path[0], need) : 0;
    if (n > 0 && n < need) {
      short_path.resize(n);
      if (needs_long_prefix(short_path.c_str(), short_path.size())) {
        renamed = true;
      } else {
        shown_form(short_path.c_str(), shown);
        if (shown.size() < MAX_PATH) {
          std::memcpy(forms[count++], shown.c_str(), (shown.size() + 1) * sizeof(wchar_t));
        } else {
          renamed = false;  // a form was there, only too long
        }
      }
    } else if (count == 0) {
      code = need == 0 ? GetLastError() : ERROR_FILENAME_EXCED_RANGE;
    }
  } catch (const std::bad_alloc&) {
    code = ERROR_NOT_ENOUGH_MEMORY;
  }
  if (count == 0 && renamed && code != ERROR_NOT_ENOUGH_MEMORY) return push_failure(L, ERROR_INVALID_NAME);
  if (count == 0) return push_failure(L, code ? code : ERROR_FILENAME_EXCED_RANGE);
  for (int i = 0; i < count; ++i) {
    size_t length = 0;
    if (push_ansi_of(L, forms[i], static_cast<int>(std::wcslen(forms[i])), length)) {
      lua_pushlstring(L, static_cast<const char*>(lua_touserdata(L, -1)), length);
      return 1;
    }
    lua_pop(L, 1);
  }
  return push_failure(L, ERROR_NO_UNICODE_TRANSLATION);
}

// ---- the predictors of kFilesChangeWhatif ------------------------------------------------

WhatifForecast forecast_mkdir(const void* a) noexcept { return {predict_mkdir(path_args(a).path, path_args(a).option)}; }
WhatifForecast forecast_rmdir(const void* a) noexcept { return {predict_rmdir(path_args(a).path)}; }
WhatifForecast forecast_remove(const void* a) noexcept { return {predict_remove(path_args(a).path, path_args(a).option)}; }
WhatifForecast forecast_copy(const void* a) noexcept {
  const PathArgs& p = path_args(a);
  return {predict_transfer(p.path, p.other, p.option, false)};
}
WhatifForecast forecast_move(const void* a) noexcept {
  const PathArgs& p = path_args(a);
  return {predict_transfer(p.path, p.other, p.option, true)};
}
WhatifForecast forecast_exists(const void* a) noexcept { return {predict_exists(path_args(a).path)}; }
WhatifForecast forecast_tree(const void* a) noexcept { return {predict_tree(path_args(a).path)}; }
WhatifForecast forecast_write(const void* a) noexcept { return {predict_write(path_args(a).path, path_args(a).option)}; }

// copytree: into itself; a source that is no directory; a destination whose parent is
// missing; without overwrite, the files whose targets are there (listed in `conflicts`).
WhatifForecast forecast_copytree(const void* a) noexcept {
  const PathArgs& p = path_args(a);
  if (p.refused) return {ERROR_INVALID_PARAMETER, kIntoItself};
  p.failed = 1;
  if (const DWORD code = predict_tree(p.path)) return {code};
  if (predict_exists(p.other) != 0) {
    p.failed = 2;
    return {parent_code(p.other)};
  }
  if (p.option || !p.conflicts) return {};
  try {
    const std::wstring s(p.path), d(p.other);
    if (!copy_tree_conflicts(s, d, *p.conflicts) || p.conflicts->lost_failures) p.conflicts->failures.clear();
  } catch (const std::bad_alloc&) {
    p.conflicts->failures.clear();
  }
  if (p.conflicts->failures.empty()) return {};
  return {p.conflicts->failures.front().code};
}

int rehearse_tree(lua_State* L, const WhatifCall& call, int top, const PathArgs& args, bool links, bool made) {
  switch (whatif_gate(L, call, &args, top)) {
    case WhatIf::kRun: return -1;
    case WhatIf::kRehearsed: break;
    case WhatIf::kPredicted: {
      const DWORD code = GetLastError();
      if (args.refused) {
        lua_pushnil(L);
        lua_pushstring(L, kIntoItself);
        lua_pushnumber(L, ERROR_INVALID_PARAMETER);
        return 3;
      }
      if (args.conflicts && !args.conflicts->failures.empty()) return push_tree_result(L, *args.conflicts);
      push_failure(L, code);
      return push_failed_path(L, args.failed);
    }
  }
  TreeCounts counts;
  try {
    const std::wstring r(args.path);
    if (!count_tree(r, links, counts)) counts = TreeCounts{};
  } catch (const std::bad_alloc&) {
    counts = TreeCounts{};
  }
  if (links || made) ++counts.directories;  // the top itself, removed or made
  lua_pushboolean(L, 1);
  push_counts(L, counts);
  return 2;
}

}  // namespace

int files_rehearse(lua_State* L, const char* name, int top, const wchar_t* path, bool append) {
  return rehearse_with(L, whatif_call(kFilesChangeWhatif, name), top, {path, nullptr, append});
}

// What the what-if line of each changing function shows, and what foresees its failure.
const WhatifCall kFilesChangeWhatif[] = {
    {"kx.mkdir", 2, 0, forecast_mkdir},
    {"kx.rmdir", 1, 0, forecast_rmdir},
    {"kx.remove", 2, 0, forecast_remove},
    {"kx.copy", 3, 0, forecast_copy},
    {"kx.move", 3, 0, forecast_move},
    {"kx.setattributes", 2, 0, forecast_exists},
    {"kx.rmtree", 2, 0, forecast_tree},
    {"kx.copytree", 3, 0, forecast_copytree},
    {"kx.writefile", 3, 0, forecast_write},
    {"kx.writecsv", 3, 0, forecast_write},
    {"kx.open", 2, 0, forecast_open},
    {nullptr, 0},
};

const luaL_Reg kFilesChangeExt[] = {
    {"mkdir", l_mkdir},
    {"rmdir", l_rmdir},
    {"remove", l_remove},
    {"copy", l_copy},
    {"move", l_move},
    {"setattributes", l_setattributes},
    {"rmtree", l_rmtree},
    {"copytree", l_copytree},
    {"toansi", l_toansi},
    {"fromansi", l_fromansi},
    {"ansipath", l_ansipath},
    {nullptr, nullptr},
};

}  // namespace karvo
