// kx.open: a file object that works like Lua's own file handles, on W calls. The host's
// Lua may use another C runtime than karvo.dll, so no FILE* crosses to it: the object is a
// userdata of ours holding the HANDLE and its own buffer. Text mode translates line ends as
// the C runtime on Windows does (CR LF read as LF, LF written as CR LF); positions are
// byte offsets in the file in either mode, as the runtime's ftell and fseek give them.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/ext.h"
#include "core/raii.h"
#include "core/whatif.h"
#include "core/wide.h"
#include "files/file_contents.h"
#include "files/files_rehearse.h"

namespace karvo {
namespace {

constexpr char kFileType[] = "kx.file";
constexpr DWORD kBuffer = 4096;

enum class Vbuf { kFull, kLine, kNone };

struct FileBox {
  unique_file handle;
  bool open = false;
  bool readable = false;
  bool writable = false;
  bool append = false;   // every write goes to the end
  bool text = false;     // CR LF <-> LF
  bool discard = false;  // what-if: writes accepted and dropped
  Vbuf vbuf = Vbuf::kFull;
  // Reading: raw bytes of the file at [rpos, rlen) not yet consumed.
  char rbuf[kBuffer];
  DWORD rpos = 0;
  DWORD rlen = 0;
  // One character given back by a number read, and the raw bytes it stood for (1 or 2).
  int back = -1;
  int back_raw = 0;
  int last_raw = 0;  // raw bytes of the last character next_char answered
  // Writing: bytes (already translated) not yet handed to WriteFile.
  char wbuf[kBuffer];
  DWORD wlen = 0;
};

constexpr int kEof = -1;
constexpr int kFailed = -2;

int l_file_gc(lua_State* L);

// A file is a userdata whose metatable's __gc is ours. The metatable is made per file, as
// for the directory cursors, so a state keeps nothing of this family in its registry.
FileBox* to_box(lua_State* L, int index) {
  void* p = lua_touserdata(L, index);
  bool ours = false;
  if (p && lua_getmetatable(L, index)) {
    lua_getfield(L, -1, "__gc");
    ours = lua_tocfunction(L, -1) == l_file_gc;
    lua_pop(L, 2);
  }
  if (!ours) luaL_typerror(L, index, kFileType);
  return static_cast<FileBox*>(p);
}

// The object at 1, open; raises for a closed one as Lua's handles do.
FileBox* check_open(lua_State* L) {
  FileBox* box = to_box(L, 1);
  if (!box->open) luaL_error(L, "attempt to use a closed file");
  return box;
}

// Hands the write buffer to the system. 0 or the system's code.
DWORD flush_writes(FileBox* box) noexcept {
  if (box->wlen == 0) return 0;
  const DWORD size = box->wlen;
  box->wlen = 0;
  if (box->discard || !box->handle) return 0;
  if (box->append && SetFilePointer(box->handle.get(), 0, nullptr, FILE_END) == INVALID_SET_FILE_POINTER) {
    const DWORD code = GetLastError();
    if (code != NO_ERROR) return code;
  }
  return write_all(box->handle.get(), box->wbuf, size);
}

// Gives back the bytes read ahead, so the file pointer stands where the script is.
DWORD drop_reads(FileBox* box) noexcept {
  const LONG ahead = static_cast<LONG>(box->rlen - box->rpos) + box->back_raw;
  box->rpos = box->rlen = 0;
  box->back = -1;
  box->back_raw = 0;
  if (ahead == 0 || !box->handle) return 0;
  if (SetFilePointer(box->handle.get(), -ahead, nullptr, FILE_CURRENT) == INVALID_SET_FILE_POINTER) {
    const DWORD code = GetLastError();
    if (code != NO_ERROR) return code;
  }
  return 0;
}

// The next raw byte, kEof, or kFailed with the code in `code`.
int raw_byte(FileBox* box, DWORD& code) noexcept {
  if (box->rpos == box->rlen) {
    box->rpos = box->rlen = 0;
    if (!box->handle) return kEof;  // what-if over a file that a real open would empty
    DWORD got = 0;
    if (!ReadFile(box->handle.get(), box->rbuf, kBuffer, &got, nullptr)) {
      code = GetLastError();
      return code == ERROR_HANDLE_EOF ? kEof : kFailed;
    }
    if (got == 0) return kEof;
    box->rlen = got;
  }
  return static_cast<unsigned char>(box->rbuf[box->rpos++]);
}

// The next character as the script sees it (text mode: CR LF as LF).
int next_char(FileBox* box, DWORD& code) noexcept {
  if (box->back >= 0) {
    const int c = box->back;
    box->last_raw = box->back_raw;
    box->back = -1;
    box->back_raw = 0;
    return c;
  }
  box->last_raw = 1;
  int c = raw_byte(box, code);
  if (c == '\r' && box->text) {
    const int n = raw_byte(box, code);
    if (n == '\n') {
      box->last_raw = 2;
      return '\n';
    }
    if (n == kFailed) return kFailed;
    if (n >= 0) --box->rpos;  // the byte just read is still in the buffer
  }
  return c;
}

// Before a read: writes pending go out first, and the handle must read.
DWORD begin_read(FileBox* box) noexcept {
  if (!box->readable) return ERROR_ACCESS_DENIED;
  return flush_writes(box);
}

// Pushes the raw position of the script in the file (the read-ahead and the pending
// writes counted), or answers a code.
DWORD tell(FileBox* box, LONGLONG& at) noexcept {
  LONG high = 0;
  DWORD low = box->handle ? SetFilePointer(box->handle.get(), 0, &high, FILE_CURRENT) : 0;
  if (low == INVALID_SET_FILE_POINTER) {
    const DWORD code = GetLastError();
    if (code != NO_ERROR) return code;
  }
  at = (static_cast<LONGLONG>(high) << 32 | low) - static_cast<LONGLONG>(box->rlen - box->rpos) - box->back_raw +
       static_cast<LONGLONG>(box->wlen);
  return 0;
}

// ---- reads -------------------------------------------------------------------------------

// "*l": a line without its end; false at the end of the file with nothing read.
bool read_line(lua_State* L, FileBox* box, DWORD& code) {
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  bool any = false;
  for (;;) {
    const int c = next_char(box, code);
    if (c == kFailed) {
      luaL_pushresult(&b);
      return false;
    }
    if (c == kEof) break;
    any = true;
    if (c == '\n') break;
    luaL_addchar(&b, static_cast<char>(c));
  }
  luaL_pushresult(&b);
  return any;
}

// `count` characters (or all, "*a"); false when none was left to read and count > 0.
bool read_chars(lua_State* L, FileBox* box, size_t count, bool all, DWORD& code) {
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  size_t got = 0;
  while (all || got < count) {
    const int c = next_char(box, code);
    if (c == kFailed) {
      luaL_pushresult(&b);
      return false;
    }
    if (c == kEof) break;
    luaL_addchar(&b, static_cast<char>(c));
    ++got;
  }
  luaL_pushresult(&b);
  return all || got > 0;
}

// "*n": a decimal number as fscanf's "%lf" reads it; false (nil pushed) when none stands
// there.
bool read_number(lua_State* L, FileBox* box, DWORD& code) {
  int c = next_char(box, code);
  while (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') c = next_char(box, code);
  char text[200];
  size_t n = 0;
  auto take = [&]() {
    if (n + 1 < sizeof(text)) text[n++] = static_cast<char>(c);
    c = next_char(box, code);
  };
  auto digits = [&]() {
    size_t d = 0;
    while (c >= '0' && c <= '9') {
      take();
      ++d;
    }
    return d;
  };
  if (c == '+' || c == '-') take();
  size_t d = digits();
  if (c == '.') {
    take();
    d += digits();
  }
  if (d > 0 && (c == 'e' || c == 'E')) {
    take();
    if (c == '+' || c == '-') take();
    digits();
  }
  if (c >= 0) {  // the character that ended the number stays for the next read
    box->back = c;
    box->back_raw = box->last_raw;
  }
  text[n] = '\0';
  char* end = nullptr;
  const double value = d > 0 ? std::strtod(text, &end) : 0;
  if (d == 0 || end == text) {
    lua_pushnil(L);
    return false;
  }
  lua_pushnumber(L, value);
  return true;
}

// read(...) -> the values asked for (nil at the end of the file) | nil, message, code
int l_file_read(lua_State* L) {
  FileBox* box = check_open(L);
  const int formats = lua_gettop(L) - 1;
  // Formats are checked before anything is read, so a bad one raises with nothing consumed.
  for (int i = 2; i <= formats + 1; ++i) {
    if (lua_type(L, i) == LUA_TNUMBER) continue;
    const char* f = lua_tostring(L, i);
    if (!f || f[0] != '*' || (f[1] != 'l' && f[1] != 'a' && f[1] != 'n')) luaL_argerror(L, i, "invalid format");
  }
  DWORD code = begin_read(box);
  if (code != 0) return push_failure(L, code);
  luaL_checkstack(L, formats + LUA_MINSTACK, "too many arguments");
  DWORD failed = 0;
  int n = 0;
  bool ok = true;
  if (formats == 0) {
    ok = read_line(L, box, failed);
    n = 1;
  }
  for (int i = 2; ok && i <= formats + 1; ++i, ++n) {
    if (lua_type(L, i) == LUA_TNUMBER) {
      const lua_Number want = lua_tonumber(L, i);
      // Past 2^53 a count is no longer exact: it means "all there is".
      const size_t count = !(want > 0) ? 0 : want >= 9007199254740992.0 ? ~size_t{0} : static_cast<size_t>(want);
      if (count == 0) {  // an empty string, or nil at the end of the file
        const int c = next_char(box, failed);
        if (c >= 0) {
          box->back = c;
          box->back_raw = box->last_raw;
          lua_pushliteral(L, "");
        } else {
          lua_pushnil(L);
          ok = false;
        }
      } else {
        ok = read_chars(L, box, count, false, failed);
      }
    } else {
      const char f = lua_tostring(L, i)[1];
      if (f == 'l') ok = read_line(L, box, failed);
      else if (f == 'a') ok = read_chars(L, box, 0, true, failed);
      else ok = read_number(L, box, failed);
    }
  }
  if (failed != 0) return push_failure(L, failed);
  if (!ok) {
    lua_pop(L, 1);
    lua_pushnil(L);
  }
  return n;
}

// The iterator of lines(): the next line, nil at the end; a failed read raises, as Lua's.
int l_lines_next(lua_State* L) {
  FileBox* box = static_cast<FileBox*>(lua_touserdata(L, lua_upvalueindex(1)));
  if (!box->open) return luaL_error(L, "file is already closed");
  DWORD code = begin_read(box);
  if (code == 0 && read_line(L, box, code)) return 1;
  if (code == 0) return 0;
  char message[256] = "read failed";
  {
    unique_cstr text(error_code_text(code));
    if (text) {
      const size_t n = std::strlen(text.get());
      const size_t keep = n < sizeof(message) - 1 ? n : sizeof(message) - 1;
      std::memcpy(message, text.get(), keep);
      message[keep] = '\0';
    }
  }
  lua_pushstring(L, message);
  return lua_error(L);
}

int l_file_lines(lua_State* L) {
  check_open(L);
  lua_pushvalue(L, 1);
  lua_pushcclosure(L, l_lines_next, 1);
  return 1;
}

// ---- writes ------------------------------------------------------------------------------

DWORD put_byte(FileBox* box, char c) noexcept {
  if (box->wlen == kBuffer) {
    const DWORD code = flush_writes(box);
    if (code != 0) return code;
  }
  box->wbuf[box->wlen++] = c;
  return 0;
}

// write(...) -> the file | nil, message, code. Strings and numbers, as Lua's.
int l_file_write(lua_State* L) {
  FileBox* box = check_open(L);
  const int top = lua_gettop(L);
  for (int i = 2; i <= top; ++i) luaL_checklstring(L, i, nullptr);
  if (!box->writable) return push_failure(L, ERROR_ACCESS_DENIED);
  DWORD code = drop_reads(box);
  for (int i = 2; code == 0 && i <= top; ++i) {
    size_t size = 0;
    const char* s = lua_tolstring(L, i, &size);
    for (size_t k = 0; code == 0 && k < size; ++k) {
      if (s[k] == '\n' && box->text) code = put_byte(box, '\r');
      if (code == 0) code = put_byte(box, s[k]);
      if (code == 0 && s[k] == '\n' && box->vbuf == Vbuf::kLine) code = flush_writes(box);
    }
  }
  if (code == 0 && box->vbuf == Vbuf::kNone) code = flush_writes(box);
  if (code != 0) return push_failure(L, code);
  lua_pushvalue(L, 1);
  return 1;
}

int l_file_flush(lua_State* L) {
  FileBox* box = check_open(L);
  const DWORD code = flush_writes(box);
  if (code != 0) return push_failure(L, code);
  lua_pushboolean(L, 1);
  return 1;
}

// setvbuf("no" | "full" | "line") -> true
int l_file_setvbuf(lua_State* L) {
  FileBox* box = check_open(L);
  static const char* const kModes[] = {"no", "full", "line", nullptr};
  const int mode = luaL_checkoption(L, 2, nullptr, kModes);
  const DWORD code = flush_writes(box);
  if (code != 0) return push_failure(L, code);
  box->vbuf = mode == 0 ? Vbuf::kNone : mode == 1 ? Vbuf::kFull : Vbuf::kLine;
  lua_pushboolean(L, 1);
  return 1;
}

// seek([whence [, offset]]) -> the position from the start | nil, message, code
int l_file_seek(lua_State* L) {
  FileBox* box = check_open(L);
  static const char* const kWhence[] = {"set", "cur", "end", nullptr};
  const int whence = luaL_checkoption(L, 2, "cur", kWhence);
  const lua_Number given = luaL_optnumber(L, 3, 0);
  // An offset past 2^62 (or NaN) can name no position; converting it would be undefined.
  if (!(given > -4.6e18 && given < 4.6e18)) return push_failure(L, ERROR_INVALID_PARAMETER);
  const LONGLONG offset = static_cast<LONGLONG>(given);
  LONGLONG at = 0;
  DWORD code = tell(box, at);
  if (code == 0) code = flush_writes(box);
  if (code == 0) code = drop_reads(box);
  if (code != 0) return push_failure(L, code);
  LONGLONG target = offset;
  if (whence == 1) {
    target = at + offset;
  } else if (whence == 2) {
    LARGE_INTEGER size{};
    if (box->handle) {
      DWORD high = 0;
      const DWORD low = GetFileSize(box->handle.get(), &high);
      if (low == INVALID_FILE_SIZE && (code = GetLastError()) != NO_ERROR) return push_failure(L, code);
      size.LowPart = low;
      size.HighPart = static_cast<LONG>(high);
    }
    target = size.QuadPart + offset;
  }
  if (target < 0) return push_failure(L, ERROR_NEGATIVE_SEEK);
  if (box->handle) {
    LONG high = static_cast<LONG>(target >> 32);
    if (SetFilePointer(box->handle.get(), static_cast<LONG>(target & 0xFFFFFFFF), &high, FILE_BEGIN) ==
            INVALID_SET_FILE_POINTER &&
        (code = GetLastError()) != NO_ERROR)
      return push_failure(L, code);
  } else if (target != 0) {
    target = 0;  // what-if over an emptied file: it stays empty
  }
  lua_pushnumber(L, static_cast<lua_Number>(target));
  return 1;
}

// Flushes and closes; answers the flush's code (the handle is closed all the same).
DWORD close_box(FileBox* box) noexcept {
  const DWORD code = flush_writes(box);
  box->handle.reset();
  box->open = false;
  return code;
}

int l_file_close(lua_State* L) {
  FileBox* box = check_open(L);
  const DWORD code = close_box(box);
  if (code != 0) return push_failure(L, code);
  lua_pushboolean(L, 1);
  return 1;
}

int l_file_gc(lua_State* L) {
  FileBox* box = to_box(L, 1);
  if (box->open) (void)close_box(box);
  box->~FileBox();
  new (box) FileBox{};  // a second __gc by hand finds a closed file
  return 0;
}

int l_file_tostring(lua_State* L) {
  FileBox* box = to_box(L, 1);
  if (box->open) lua_pushfstring(L, "kx.file (%p)", static_cast<void*>(box));
  else lua_pushliteral(L, "kx.file (closed)");
  return 1;
}

const luaL_Reg kFileMethods[] = {
    {"read", l_file_read},   {"write", l_file_write},     {"lines", l_file_lines}, {"seek", l_file_seek},
    {"flush", l_file_flush}, {"setvbuf", l_file_setvbuf}, {"close", l_file_close}, {nullptr, nullptr},
};

FileBox* push_box(lua_State* L) {
  auto* box = static_cast<FileBox*>(lua_newuserdata(L, sizeof(FileBox)));
  new (box) FileBox{};
  lua_createtable(L, 0, 3);
  lua_pushcfunction(L, l_file_gc);
  lua_setfield(L, -2, "__gc");
  lua_pushcfunction(L, l_file_tostring);
  lua_setfield(L, -2, "__tostring");
  lua_createtable(L, 0, 7);
  for (const luaL_Reg* r = kFileMethods; r->name; ++r) {
    lua_pushcfunction(L, r->func);
    lua_setfield(L, -2, r->name);
  }
  lua_setfield(L, -2, "__index");
  lua_setmetatable(L, -2);
  return box;
}

struct Mode {
  char kind = 0;  // r, w or a
  bool plus = false;
  bool binary = false;
};

// Lua's mode strings: r, w or a, then '+' and 'b' in either order, each at most once.
bool parse_mode(const char* s, Mode& m) {
  if (*s != 'r' && *s != 'w' && *s != 'a') return false;
  m.kind = *s++;
  for (; *s; ++s) {
    if (*s == '+' && !m.plus) m.plus = true;
    else if (*s == 'b' && !m.binary) m.binary = true;
    else return false;
  }
  return true;
}

}  // namespace

// open(path [, mode = "r"]) -> file | nil, message, code
int file_open(lua_State* L) {
  const int top = lua_gettop(L);
  check_utf8(L, 1);
  const char* mode_text = luaL_optstring(L, 2, "r");
  Mode mode;
  if (!parse_mode(mode_text, mode)) return luaL_argerror(L, 2, lua_pushfstring(L, "invalid mode '%s'", mode_text));
  DWORD code = 0;
  const wchar_t* path = push_long_path(L, 1, code);
  if (!path) return push_failure(L, code);
  const bool changes = mode.kind != 'r' || mode.plus;
  DWORD access = 0;
  DWORD share = FILE_SHARE_READ;  // a writer lets others read, as a log needs
  DWORD disposition = OPEN_EXISTING;
  if (mode.kind == 'r') {
    access = GENERIC_READ | (mode.plus ? GENERIC_WRITE : 0);
    if (!mode.plus) share |= FILE_SHARE_WRITE;  // a log another program writes can be read
  } else {
    access = GENERIC_WRITE | (mode.plus ? GENERIC_READ : 0);
    disposition = mode.kind == 'w' ? CREATE_ALWAYS : OPEN_ALWAYS;
  }
  bool rehearsed = false;
  if (changes) {
    // The line shows the script's arguments only; the path's long form stays above them.
    const OpenForecastArgs args{path, mode.kind == 'a', mode.kind == 'r'};
    switch (whatif_gate(L, whatif_call(kFilesChangeWhatif, "kx.open"), &args, top)) {
      case WhatIf::kPredicted:
        return push_failure(L, GetLastError());
      case WhatIf::kRehearsed:
        rehearsed = true;
        break;
      case WhatIf::kRun:
        break;
    }
  }
  FileBox* box = push_box(L);
  box->readable = mode.kind == 'r' || mode.plus;
  box->writable = mode.kind != 'r' || mode.plus;
  box->append = mode.kind == 'a';
  box->text = !mode.binary;
  box->discard = rehearsed;
  if (rehearsed) {
    // Nothing is written; reads see the file as it stands, or nothing where a real open
    // would empty it or make it.
    if (mode.kind != 'w' && path)
      box->handle.reset(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    box->open = true;
    return 1;
  }
  box->handle.reset(CreateFileW(path, access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!box->handle) {
    code = GetLastError();
    return push_failure(L, code);
  }
  box->open = true;
  return 1;
}

WhatifForecast forecast_open(const void* a) noexcept {
  const auto& o = *static_cast<const OpenForecastArgs*>(a);
  DWORD code = predict_write(o.path, o.append);
  if (code == 0 && o.must_exist && GetFileAttributesW(o.path) == INVALID_FILE_ATTRIBUTES) code = GetLastError();
  return {code};
}

}  // namespace karvo
