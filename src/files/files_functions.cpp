// The script functions of the files family: tree walks, single-step commands and file
// queries. Bindings read and check every argument first, call the plain functions of
// walker, tree_ops and file_info, then push results or report. Where a frame owns
// anything (a search, a string, a reference) reports go through the checked forms and a
// Lua error is raised only after everything has been released.
#include <windows.h>

#include <cstdint>
#include <new>
#include <string>

#include "core/args.h"
#include "core/ext.h"
#include "core/output.h"
#include "core/raii.h"
#include "core/registration.h"
#include "core/whatif.h"
#include "files/file_info.h"
#include "files/file_predict.h"
#include "files/paths.h"
#include "files/tree_ops.h"
#include "files/tree_workers.h"
#include "files/walker.h"

namespace karvo {
namespace {

// What the predictor of a single-step command reads: its checked paths.
struct FileArgs {
  const char* path;
  const char* other = nullptr;  // a copy's or move's destination
};
const FileArgs& file_args(const void* a) noexcept { return *static_cast<const FileArgs*>(a); }

WhatifForecast predict_mkdir(const void* a) noexcept { return {predict::make_directory(file_args(a).path)}; }
WhatifForecast predict_rmdir(const void* a) noexcept { return {predict::remove_directory(file_args(a).path)}; }
WhatifForecast predict_copy(const void* a) noexcept { return {predict::copy_file(file_args(a).path, file_args(a).other)}; }
WhatifForecast predict_move(const void* a) noexcept { return {predict::move_file(file_args(a).path, file_args(a).other)}; }
WhatifForecast predict_del(const void* a) noexcept { return {predict::delete_file(file_args(a).path)}; }

// Reports the given error code as "<name>: <system text>.", raising only if karvo.print
// fails; the caller owns nothing at this point.
void report_code(lua_State* L, const char* name, DWORD code) {
  SetLastError(code);
  report_last_error(L, name);
}

// One item line of a tree rehearsal, after the announce line: `  <action> "<path>"`, a
// copy with `, "<target>"` after it.
// The announce line waits for the first item: a walk that fails before it has one is a
// predicted failure.
struct RehearsalLines {
  lua_State* L;
  int prepared;  // values of the announce line waiting on top of the stack (whatif_prepare)
  bool announced;
  PendingError error;
};

bool rehearsal_line(const char* action, const char* path, const char* target, void* context) noexcept {
  auto& lines = *static_cast<RehearsalLines*>(context);
  if (!lines.announced) {
    lines.announced = true;
    if (!whatif_print_prepared(lines.L, lines.prepared, lines.error)) return false;
  }
  try {
    std::string text = "  ";
    text.append(action).append(" \"").append(path).append("\"");
    if (target) text.append(", \"").append(target).append("\"");
    return whatif_item_checked(lines.L, text.c_str(), lines.error);
  } catch (const std::bad_alloc&) {
    return whatif_item_checked(lines.L, "  (item line lost: not enough memory)", lines.error);
  }
}

// Runs a tree rehearsal after the announce line; reports as the real run would.
void rehearse_tree(lua_State* L, const WhatifCall& call, TreeResult (*run)(RehearsalLines&, void*), void* args) {
  const char* name = call.name;
  RehearsalLines lines{L, whatif_prepare(L, call), false, {}};
  const TreeResult result = run(lines, args);
  if (result == TreeResult::kAborted) raise_pending(L, lines.error);
  if (!lines.announced) {
    const DWORD code = GetLastError();
    lua_pop(L, lines.prepared);
    if (result == TreeResult::kFailed) {
      whatif_line(L, call, {code});
      report_last_error(L, name);
      return;
    }
    whatif_announce(L, call);
  }
  if (result == TreeResult::kRefused) report_error(L, "copydir: cannot copy a directory into itself.");
  if (result == TreeResult::kFailed) report_last_error(L, name);
}

// ---- tree walks ------------------------------------------------------------------------

struct ScriptContext {
  LuaCallback callback;
  PendingError error;
};

VisitAnswer script_visitor(const WalkItem& item, int event, void* context) noexcept {
  auto& ctx = *static_cast<ScriptContext*>(context);
  lua_State* L = ctx.callback.L;
  lua_pushlstring(L, item.path, item.length);
  lua_pushinteger(L, event);
  lua_Integer answer = 0;
  if (!invoke_callback(ctx.callback, 2, answer, ctx.error)) return VisitAnswer::kAbort;
  return answer == 0 ? VisitAnswer::kStop : VisitAnswer::kContinue;
}

// forfiles(directory, pattern, recurse, callback): calls callback(path, event) for every
// entry (event 0 file, 1 entering a subdirectory, -1 leaving it); no results.
int l_forfiles(lua_State* L) {
  const char* directory = check_name(L, 1);
  const char* pattern = check_name(L, 2);
  const lua_Integer recurse = luaL_checkinteger(L, 3);
  if (lua_type(L, 4) != LUA_TFUNCTION) luaL_error(L, "invalid function parameter");
  ScriptContext ctx;
  (void)take_callback(L, 4, ctx.callback);
  if (walk_tree(directory, pattern, recurse != 0, &ctx, script_visitor) == WalkOutcome::kFailed)
    (void)report_last_error_checked(L, "forfiles", ctx.error);
  release_callback(ctx.callback);
  if (ctx.error.failed()) raise_pending(L, ctx.error);
  return 0;
}

// getdir keeps the table of each open level on the Lua stack, at base + depth, so that a
// failed or abandoned walk leaves nothing referenced behind.
constexpr int kListingLevels = 50;

struct ListingContext {
  lua_State* L;
  int base;
  int depth;
  lua_Integer next[kListingLevels];
};

VisitAnswer listing_visitor(const WalkItem& item, int event, void* context) noexcept {
  auto& ctx = *static_cast<ListingContext*>(context);
  lua_State* L = ctx.L;
  const char* name = item.path + item.name;
  const size_t name_length = item.length - item.name;
  if (event == kWalkFile) {
    lua_pushlstring(L, name, name_length);
    lua_rawseti(L, ctx.base + ctx.depth, static_cast<int>(ctx.next[ctx.depth]++));
  } else if (event == kWalkEnter) {
    if (ctx.depth + 1 == kListingLevels) return VisitAnswer::kStop;
    lua_newtable(L);
    ++ctx.depth;
    ctx.next[ctx.depth] = 1;
  } else {
    lua_pushlstring(L, name, name_length);
    lua_insert(L, -2);
    lua_rawset(L, -3);
    --ctx.depth;
  }
  return VisitAnswer::kContinue;
}

// getdir(directory [, pattern], recurse): the tree as nested tables (file names in the
// array part, subdirectories under their names); the table also after a failure.
int l_getdir(lua_State* L) {
  const char* directory = check_name(L, 1);
  const char* pattern = opt_name(L, 2, "*.*");
  const lua_Integer recurse = luaL_checkinteger(L, 3);
  luaL_checkstack(L, kListingLevels + 8, "directory listing too deep");
  lua_newtable(L);
  ListingContext ctx{L, lua_gettop(L), 0, {}};
  ctx.next[0] = 1;
  const WalkOutcome outcome = walk_tree(directory, pattern, recurse != 0, &ctx, listing_visitor);
  lua_settop(L, ctx.base);  // the tables of levels a failed walk left open
  if (outcome == WalkOutcome::kFailed) report_last_error(L, "getdir");
  return 1;
}

struct CopyReports {
  lua_State* L;
  PendingError error;
};

// A file that cannot be copied, or a directory that cannot be made, is reported with the
// source item's path; the rest of its directory is skipped, as the walk's rule says.
bool copy_failure(const char* item_path, DWORD error, void* context) noexcept {
  auto& reports = *static_cast<CopyReports*>(context);
  unique_cstr text(error_code_text(error));
  return report_code_checked(reports.L, reports.error, error, "%s: %s: %s.", "copydir", item_path,
                              text.get() ? text.get() : "(null)");
}

// copydir(source, destination): copies the tree; no results.
int l_copydir(lua_State* L) {
  const char* source = check_name(L, 1);
  const char* destination = check_name(L, 2);
  if (whatif_active(L)) {
    const char* paths[2] = {source, destination};
    rehearse_tree(L, whatif_call(kFilesWhatif, "copydir"), [](RehearsalLines& lines, void* args) {
      const char* const* p = static_cast<const char* const*>(args);
      return rehearse_copy_tree(p[0], p[1], rehearsal_line, &lines);
    }, paths);
    return 0;
  }
  CopyReports reports{L, {}};
  const TreeResult result = copy_tree(source, destination, copy_failure, &reports, tree_workers(L));
  if (result == TreeResult::kAborted) raise_pending(L, reports.error);
  if (result == TreeResult::kRefused) report_error(L, "copydir: cannot copy a directory into itself.");
  if (result == TreeResult::kFailed) report_last_error(L, "copydir");
  return 0;
}

// deltree(directory), prune(directory): deletes the tree; no results.
int l_deltree(lua_State* L) {
  const char* directory = check_name(L, 1);
  if (whatif_active(L)) {
    rehearse_tree(L, whatif_call(kFilesWhatif, "deltree"), [](RehearsalLines& lines, void* args) {
      return rehearse_remove_tree(static_cast<const char*>(args), rehearsal_line, &lines);
    }, const_cast<char*>(directory));
    return 0;
  }
  if (remove_tree(directory) != TreeResult::kOk) report_last_error(L, "deltree");
  return 0;
}

// ---- single-step commands --------------------------------------------------------------

// Pushes a string that a C++ frame owns, in protected mode (the runner pushed before the
// owner was made): answers lua_pcall's status, for the caller to raise once the owner is gone.
int push_owned_text(lua_State* L, int runner, const std::string& text) {
  auto push = [&text](lua_State* S) {
    lua_pushlstring(S, text.data(), text.size());
    return 1;
  };
  return call_protected(L, runner, push);
}

// Pushes the answer of a buffer query, or reports the failure and pushes nil.
int push_query(lua_State* L, const char* name, BufferQuery query, const char* argument, DWORD initial) {
  const int runner = push_protected_runner(L);
  DWORD code = ERROR_SUCCESS;
  int status = 0;
  bool answered = false;
  {
    std::string out;
    answered = query_buffer(query, argument, initial, out);
    if (answered)
      status = push_owned_text(L, runner, out);
    else
      code = GetLastError();
  }
  if (status != 0) lua_error(L);
  if (answered) return 1;
  report_code(L, name, code);
  lua_pushnil(L);
  return 1;
}

// exist(path): 1 when the path names a file or directory, else nil (never reported).
int l_exist(lua_State* L) {
  const char* path = check_name(L, 1);
  if (GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES) {
    lua_pushnil(L);
  } else {
    lua_pushinteger(L, 1);
  }
  return 1;
}

// windir(): the Windows directory.
int l_windir(lua_State* L) { return push_query(L, "windir", query_windows_dir, nullptr, MAX_PATH); }

// sysdir(): the system directory.
int l_sysdir(lua_State* L) { return push_query(L, "sysdir", query_system_dir, nullptr, MAX_PATH); }

// getcwd(), pwd(): the current directory.
int l_getcwd(lua_State* L) { return push_query(L, "getcwd", query_current_dir, nullptr, MAX_PATH); }

// chdir([directory]), cd: without argument the current directory; with one, moves there.
int l_chdir(lua_State* L) {
  if (lua_type(L, 1) == LUA_TNONE) return push_query(L, "chdir", query_current_dir, nullptr, MAX_PATH);
  const char* directory = check_name(L, 1);
  if (!SetCurrentDirectoryA(directory)) report_last_error(L, "chdir");
  return 0;
}

// mkdir(directory), md: one level; the parent must exist. No results.
int l_mkdir(lua_State* L) {
  const char* directory = check_name(L, 1);
  const FileArgs args{directory};
  if (whatif_command(L, whatif_call(kFilesWhatif, "mkdir"), &args)) return 0;
  if (!CreateDirectoryA(directory, nullptr)) report_last_error(L, "mkdir");
  return 0;
}

// rmdir(directory), rd: an empty directory. No results.
int l_rmdir(lua_State* L) {
  const char* directory = check_name(L, 1);
  const FileArgs args{directory};
  if (whatif_command(L, whatif_call(kFilesWhatif, "rmdir"), &args)) return 0;
  if (!RemoveDirectoryA(directory)) report_last_error(L, "rmdir");
  return 0;
}

// copy(existing, new), cp: replaces a writable destination. No results.
int l_copy(lua_State* L) {
  const char* from = check_name(L, 1);
  const char* to = check_name(L, 2);
  const FileArgs args{from, to};
  if (whatif_command(L, whatif_call(kFilesWhatif, "copy"), &args)) return 0;
  if (!CopyFileA(from, to, FALSE)) report_last_error(L, "copy");
  return 0;
}

// move(existing, new), mv, rename: across volumes too; never replaces. No results.
int l_move(lua_State* L) {
  const char* from = check_name(L, 1);
  const char* to = check_name(L, 2);
  const FileArgs args{from, to};
  if (whatif_command(L, whatif_call(kFilesWhatif, "move"), &args)) return 0;
  if (!MoveFileExA(from, to, MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH)) report_last_error(L, "move");
  return 0;
}

// del(file), remove, rm, erase: read-only files stay. No results.
int l_del(lua_State* L) {
  const char* file = check_name(L, 1);
  const FileArgs args{file};
  if (whatif_command(L, whatif_call(kFilesWhatif, "del"), &args)) return 0;
  if (!DeleteFileA(file)) report_last_error(L, "del");
  return 0;
}

// attrib(path [, letters]): the letters of the path's attributes; with letters, sets
// exactly those of a, h, o, r, s, t and answers the last argument given.
int l_attrib(lua_State* L) {
  const char* path = check_name(L, 1);
  // The letters are checked before the path is looked at: a wrong argument raises whether
  // or not the file exists.
  const char* letters = lua_type(L, 2) == LUA_TNONE ? nullptr : luaL_checklstring(L, 2, nullptr);
  const DWORD attributes = GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    report_error(L, "attrib: cannot find file.");
    lua_pushnil(L);
    return 1;
  }
  if (!letters) {
    char current[kAttributeLettersMax + 1];
    attribute_letters(attributes, current);
    lua_pushstring(L, current);
    return 1;
  }
  if (whatif_command(L, whatif_call(kFilesWhatif, "attrib"))) {
    lua_pushvalue(L, lua_gettop(L));
    return 1;
  }
  if (!SetFileAttributesA(path, attributes_from_letters(letters))) {
    report_last_error(L, "attrib");
    lua_pushnil(L);
    return 1;
  }
  lua_pushvalue(L, lua_gettop(L));
  return 1;
}

// file_access(path, mode): 1 when the mode (x exists, r read, w write, f read and write)
// is granted, else nil. A mode that starts with none of these letters is an argument error.
int l_file_access(lua_State* L) {
  const char* path = check_name(L, 1);
  const char* mode_text = luaL_checklstring(L, 2, nullptr);
  const int mode = access_mode(mode_text);
  if (mode < 0) luaL_argerror(L, 2, "invalid mode (x, w, r or f)");
  const DWORD attributes = GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    report_error(L, "file_access: cannot find file.");
    lua_pushnil(L);
    return 1;
  }
  if (access_granted(attributes, mode)) {
    lua_pushinteger(L, 1);
  } else {
    lua_pushnil(L);
  }
  return 1;
}

// ---- file information ------------------------------------------------------------------

// filesize(path): the size in bytes (exact up to 2^53); nil with a report when the path is
// missing or no size can be read (a directory, a file locked against reading).
int l_filesize(lua_State* L) {
  const char* path = check_name(L, 1);
  if (GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES) {
    report_error(L, "filesize: cannot find file.");
    lua_pushnil(L);
    return 1;
  }
  std::uint64_t length = 0;
  if (!file_length(path, length)) {
    report_last_error(L, "filesize");
    lua_pushnil(L);
    return 1;
  }
  lua_pushnumber(L, static_cast<lua_Number>(length));
  return 1;
}

void push_time(lua_State* L, const FILETIME& time) {
  SYSTEMTIME utc;
  char text[kTimeTextLength + 1];
  if (FileTimeToSystemTime(&time, &utc) && file_time_text(utc, text)) {
    lua_pushlstring(L, text, kTimeTextLength);
  } else {
    lua_pushnil(L);
  }
}

// filetime(path): creation, last access and last write as local time texts (nil for a
// time that has none); no results after a report.
int l_filetime(lua_State* L) {
  const char* path = check_name(L, 1);
  FILETIME created, accessed, written;
  if (!file_times(path, created, accessed, written)) {
    report_last_error(L, "filetime");
    return 0;
  }
  push_time(L, created);
  push_time(L, accessed);
  push_time(L, written);
  return 3;
}

// Pushes one path piece computed from argument 1.
int push_piece(lua_State* L, std::string (*piece)(const std::string&)) {
  size_t length = 0;
  const char* path = luaL_checklstring(L, 1, &length);  // pieces of the whole string; nothing is asked of the system
  const int runner = push_protected_runner(L);
  int status = 0;
  bool made = false;
  {
    std::string result;
    try {
      result = piece(std::string(path, length));
      made = true;
    } catch (const std::bad_alloc&) {
    }
    if (made) status = push_owned_text(L, runner, result);
  }
  if (status != 0) lua_error(L);
  if (!made) return luaL_error(L, "not enough memory");
  return 1;
}

// filetitle(path): the last component.
int l_filetitle(lua_State* L) { return push_piece(L, name_part); }

// filepath(path): the path without its last component.
int l_filepath(lua_State* L) { return push_piece(L, dir_part); }

// filefullpath(path): the full path; an empty string when the system cannot form it.
int l_filefullpath(lua_State* L) {
  const char* path = check_name(L, 1);
  const int runner = push_protected_runner(L);
  int status = 0;
  {
    std::string out;
    if (!query_buffer(query_full_path, path, 10240, out)) out.clear();
    status = push_owned_text(L, runner, out);
  }
  if (status != 0) lua_error(L);
  return 1;
}

// fileshortpath(path): the 8.3 form of an existing path, or nil with a report.
int l_fileshortpath(lua_State* L) {
  const char* path = check_name(L, 1);
  return push_query(L, "fileshortpath", query_short_path, path, 512);
}

struct BinaryKind {
  DWORD code;
  const char* name;
};
constexpr BinaryKind kBinaryKinds[] = {
    {SCS_32BIT_BINARY, "Win32"}, {SCS_DOS_BINARY, "DOS"},     {SCS_WOW_BINARY, "Win16"},
    {SCS_PIF_BINARY, "PIF"},     {SCS_POSIX_BINARY, "POSIX"}, {SCS_OS216_BINARY, "OS216"},
#ifdef _WIN64
    // A 64-bit build names its own kind of program; the 32-bit build keeps nil for it.
    {SCS_64BIT_BINARY, "Win64"},
#endif
};

// bintype(path): "Win32", "DOS", "Win16", "PIF", "POSIX" or "OS216" ("Win64" too in a 64-bit
// build); nil for another kind.
int l_bintype(lua_State* L) {
  const char* path = check_name(L, 1);
  DWORD code = 0;
  SetLastError(ERROR_SUCCESS);
  if (!GetBinaryTypeA(path, &code)) {
    // Some systems refuse a file that is no program without setting an error; the report
    // then names what the refusal means instead of "success".
    if (GetLastError() == ERROR_SUCCESS) SetLastError(ERROR_BAD_EXE_FORMAT);
    report_last_error(L, "bintype");
    lua_pushnil(L);
    return 1;
  }
  for (const BinaryKind& kind : kBinaryKinds) {
    if (kind.code == code) {
      lua_pushstring(L, kind.name);
      return 1;
    }
  }
  lua_pushnil(L);
  return 1;
}

// where(name): the full path of the first match on the system's search path.
int l_where(lua_State* L) {
  const char* name = check_name(L, 1);
  return push_query(L, "where", query_search_path, name, MAX_PATH);
}

// df([directory [, unit]]), diskfree: free space available to the caller, total space and
// total free space, in bytes ("b"), "Kb", "Mb" (the default) or "Gb".
int l_df(lua_State* L) {
  const char* directory = opt_name(L, 1);
  const char* unit = luaL_optlstring(L, 2, "Mb", nullptr);
  const double scale = 1.0 / unit_divisor(unit);
  DiskSpace space;
  if (!disk_space(directory, space)) {
    report_last_error(L, "df");
    lua_pushnil(L);
    return 1;
  }
  for (const std::uint64_t bytes : {space.available, space.total, space.total_free})
    lua_pushnumber(L, static_cast<double>(bytes) * scale);
  return 3;
}

}  // namespace

// What the what-if line of each changing function shows, and what foresees its failure
// (the tree commands foresee theirs by the walk that lists what they would touch).
const WhatifCall kFilesWhatif[] = {
    {"mkdir", 1, 0, predict_mkdir},
    {"rmdir", 1, 0, predict_rmdir},
    {"copy", 2, 0, predict_copy},
    {"move", 2, 0, predict_move},
    {"del", 1, 0, predict_del},
    {"attrib", 2},
    {"copydir", 2},
    {"deltree", 1},
    {nullptr, 0},
};

const luaL_Reg kFilesFunctions[] = {
    {"forfiles", l_forfiles},
    {"getdir", l_getdir},
    {"copydir", l_copydir},
    {"deltree", l_deltree},
    {"prune", l_deltree},
    {"exist", l_exist},
    {"windir", l_windir},
    {"sysdir", l_sysdir},
    {"getcwd", l_getcwd},
    {"pwd", l_getcwd},
    {"chdir", l_chdir},
    {"cd", l_chdir},
    {"mkdir", l_mkdir},
    {"md", l_mkdir},
    {"rmdir", l_rmdir},
    {"rd", l_rmdir},
    {"copy", l_copy},
    {"cp", l_copy},
    {"move", l_move},
    {"mv", l_move},
    {"rename", l_move},
    {"del", l_del},
    {"remove", l_del},
    {"rm", l_del},
    {"erase", l_del},
    {"attrib", l_attrib},
    {"file_access", l_file_access},
    {"filesize", l_filesize},
    {"filetitle", l_filetitle},
    {"filepath", l_filepath},
    {"filefullpath", l_filefullpath},
    {"filetime", l_filetime},
    {"fileshortpath", l_fileshortpath},
    {"bintype", l_bintype},
    {"where", l_where},
    {"df", l_df},
    {"diskfree", l_df},
    {nullptr, nullptr},
};

}  // namespace karvo
