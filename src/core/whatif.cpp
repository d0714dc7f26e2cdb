#include "core/whatif.h"

#include <cstdio>
#include <cstring>

#include <windows.h>

#include "core/ext.h"
#include "core/raii.h"

namespace karvo {
namespace {

constexpr const char* kModeKey = "karvo.whatif";
// Registry keys (light userdata: reading them allocates nothing, so item lines that must
// not raise can look): set once the environment was looked at; true until the
// announcement of a mode the environment started.
char environment_key;
char pending_key;
constexpr const char* kEnvironmentLine = "what if: KARVO_WHATIF is set, nothing will be changed";

// Room for the line of any call: the name and, for each argument a function takes, its
// text at its longest (kWhatifShown), the cut mark, its length and the separator. What
// would not fit is dropped, never written past the end.
constexpr size_t kLineCapacity = 4096;
constexpr int kMostShownArguments = 12;
static_assert(kMostShownArguments * (kWhatifShown + 40) + 64 < kLineCapacity, "line buffer too small");

class LineBuffer {
 public:
  void add(const char* s, size_t n) noexcept {
    if (n > kLineCapacity - used_) n = kLineCapacity - used_;
    std::memcpy(data_ + used_, s, n);
    used_ += n;
  }
  void add(const char* s) noexcept { add(s, std::strlen(s)); }
  const char* c_str() noexcept {
    data_[used_] = '\0';
    return data_;
  }

 private:
  char data_[kLineCapacity + 1];
  size_t used_ = 0;
};

// The text of one argument: its opening quote or brace, at most kWhatifShown bytes of
// content, and its closing quote or brace when nothing was cut.
class ArgText {
 public:
  [[nodiscard]] bool full() const noexcept { return full_; }
  [[nodiscard]] const char* data() const noexcept { return data_; }
  [[nodiscard]] size_t size() const noexcept { return used_; }

  // Adds the piece whole, or nothing and the text is full.
  void add(const char* s, size_t n) noexcept {
    if (full_) return;
    if (n > kContent - used_) {
      full_ = true;
      return;
    }
    std::memcpy(data_ + used_, s, n);
    used_ += n;
  }
  // The argument's own closing quote or brace, which the content's room does not count.
  void close(char c) noexcept {
    if (!full_) data_[used_++] = c;
  }
  void add(const char* s) noexcept { add(s, std::strlen(s)); }

  // A string's bytes as they stand, a zero byte written as Lua writes it. The cut falls
  // between characters: a UTF-8 sequence is added whole or not at all.
  void add_bytes(const char* s, size_t len) noexcept {
    for (size_t i = 0; i < len && !full_;) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c == 0) {
        add("\\0", 2);
        ++i;
        continue;
      }
      size_t k = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      if (k > len - i) k = 1;
      for (size_t j = 1; j < k; ++j)
        if ((static_cast<unsigned char>(s[i + j]) & 0xC0) != 0x80) k = 1;
      add(s + i, k);
      i += k;
    }
  }

 private:
  static constexpr size_t kContent = kWhatifShown + 1;  // with the opening quote or brace
  char data_[kContent + 1];
  size_t used_ = 0;
  bool full_ = false;
};

void append_value(lua_State* L, int index, ArgText& out, int depth);

bool in_array_part(lua_State* L, int key, size_t n) noexcept {
  if (lua_type(L, key) != LUA_TNUMBER) return false;
  const lua_Number k = lua_tonumber(L, key);
  return k >= 1 && k <= static_cast<lua_Number>(n) && k == static_cast<lua_Number>(static_cast<size_t>(k));
}

void append_table(lua_State* L, int index, ArgText& out, int depth) {
  if (depth > 2) {
    out.add("{...}");
    return;
  }
  out.add("{");
  bool first = true;
  const size_t n = lua_objlen(L, index);
  for (size_t i = 1; i <= n && !out.full(); ++i) {
    if (!first) out.add(", ");
    first = false;
    lua_rawgeti(L, index, static_cast<int>(i));
    append_value(L, lua_gettop(L), out, depth + 1);
    lua_pop(L, 1);
  }
  lua_pushnil(L);
  while (!out.full() && lua_next(L, index) != 0) {
    const int key = lua_gettop(L) - 1;
    if (!in_array_part(L, key, n)) {
      if (!first) out.add(", ");
      first = false;
      bool secret = false;
      if (lua_type(L, key) == LUA_TSTRING) {
        size_t len = 0;
        const char* s = lua_tolstring(L, key, &len);
        out.add_bytes(s, len);
        secret = len == 8 && std::memcmp(s, "password", 8) == 0 && !lua_isnil(L, key + 1);
      } else {
        out.add("[");
        append_value(L, key, out, depth + 1);
        out.add("]");
      }
      out.add("=");
      if (secret)
        out.add("\"***\"");  // a password field of a table shows as the masked string
      else
        append_value(L, key + 1, out, depth + 1);
    }
    lua_pop(L, 1);
  }
  if (out.full()) lua_pop(L, 1);  // the traversal's key (or its starting nil), left when cut
  if (depth == 0)
    out.close('}');
  else
    out.add("}");
}

void append_value(lua_State* L, int index, ArgText& out, int depth) {
  switch (lua_type(L, index)) {
    case LUA_TSTRING: {
      size_t len = 0;
      const char* s = lua_tolstring(L, index, &len);
      out.add("\"");
      out.add_bytes(s, len);
      if (depth == 0)
        out.close('"');
      else
        out.add("\"");
      break;
    }
    case LUA_TNUMBER: {
      lua_pushvalue(L, index);  // tostring on a copy: the argument itself stays a number
      size_t len = 0;
      const char* s = lua_tolstring(L, -1, &len);
      out.add(s, len);
      lua_pop(L, 1);
      break;
    }
    case LUA_TNIL: out.add("nil"); break;
    case LUA_TNONE: break;
    case LUA_TBOOLEAN: out.add(lua_toboolean(L, index) ? "true" : "false"); break;
    case LUA_TTABLE: append_table(L, index, out, depth); break;
    default: out.add(lua_typename(L, lua_type(L, index))); break;
  }
}

// The number of entries of the table at index, for the cut mark.
size_t table_entries(lua_State* L, int index) noexcept {
  size_t n = 0;
  lua_pushnil(L);
  while (lua_next(L, index) != 0) {
    lua_pop(L, 1);
    ++n;
  }
  return n;
}

bool is_separator(char c) noexcept { return c == '\\' || c == '/'; }

// A string that names a path in a directory: a drive and a separator, or two separators (a
// UNC path or the long form), a separator further on, and no control character. (A bare
// "\\server" or "C:\name" has no directories to drop: it is cut as any string.)
bool path_like(const char* s, size_t len) noexcept {
  if (len < 3) return false;
  const bool drive = ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z')) && s[1] == ':' && is_separator(s[2]);
  if (!drive && !(is_separator(s[0]) && is_separator(s[1]))) return false;
  bool further = false;
  for (size_t i = 0; i < len; ++i) {
    if (static_cast<unsigned char>(s[i]) < 0x20) return false;
    if (i >= 3 && is_separator(s[i])) further = true;
  }
  return further;
}

// A long path cut in its middle: its first directories (up to half the room, ending at a
// separator), "..." and the longest end that starts at a separator and fits, so that the
// file name shows; a file name too long for the room keeps its last characters.
void append_path(const char* s, size_t len, LineBuffer& line) {
  constexpr size_t kRoom = kWhatifShown - 3;  // the "..." counts
  size_t head = 0;
  for (size_t i = 0; i < len && i < kRoom / 2; ++i)
    if (is_separator(s[i])) head = i + 1;
  size_t tail = len;  // where the end begins
  for (size_t i = len; i-- > head;) {
    if (len - i > kRoom - head) break;
    if (is_separator(s[i])) tail = i;
  }
  if (tail == len) {  // no separator in reach: the file name's last bytes, whole characters
    tail = len - (kRoom - head);
    while (tail < len && (static_cast<unsigned char>(s[tail]) & 0xC0) == 0x80) ++tail;
  }
  char mark[64];
  std::snprintf(mark, sizeof mark, "\" (%lu bytes)", static_cast<unsigned long>(len));
  line.add("\"");
  line.add(s, head);
  line.add("...");
  line.add(s + tail, len - tail);
  line.add(mark);
}

// One argument into the line: its text, and when that was cut, the mark and its length.
void append_argument(lua_State* L, int index, LineBuffer& line) {
  if (lua_type(L, index) == LUA_TSTRING) {
    size_t len = 0;
    const char* s = lua_tolstring(L, index, &len);
    if (len > kWhatifShown && path_like(s, len)) {
      append_path(s, len, line);
      return;
    }
  }
  ArgText text;
  append_value(L, index, text, 0);
  line.add(text.data(), text.size());
  if (!text.full()) return;
  char mark[64];
  if (lua_type(L, index) == LUA_TSTRING)
    std::snprintf(mark, sizeof mark, "...\" (%lu bytes)", static_cast<unsigned long>(lua_objlen(L, index)));
  else
    std::snprintf(mark, sizeof mark, "...} (%lu entries)", static_cast<unsigned long>(table_entries(L, index)));
  line.add(mark);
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

// A flag of the state's registry under a light userdata key.
bool flag(lua_State* L, char& key) noexcept {
  lua_pushlightuserdata(L, &key);
  lua_rawget(L, LUA_REGISTRYINDEX);
  const bool on = lua_toboolean(L, -1) != 0;
  lua_pop(L, 1);
  return on;
}

// Setting true may allocate (a new entry); clearing an entry never does.
void set_flag(lua_State* L, char& key, bool on) {
  lua_pushlightuserdata(L, &key);
  lua_pushboolean(L, on ? 1 : 0);
  if (!on) {
    lua_pop(L, 1);
    lua_pushnil(L);
  }
  lua_rawset(L, LUA_REGISTRYINDEX);
}

// The announcement of a mode the environment started, once, before the state's first line.
void announce_environment(lua_State* L) {
  if (!flag(L, pending_key)) return;
  set_flag(L, pending_key, false);
  module_print(L, kEnvironmentLine, kStateOutput);
}

// The announce line, with `suffix` (may be null) after the arguments.
// `top`: the script's arguments, the ones the line may show (negative: the whole stack).
void announce_line(lua_State* L, const WhatifCall& call, const char* suffix, int top) {
  if (top < 0) top = lua_gettop(L);
  luaL_checkstack(L, 16, "what-if line");
  announce_environment(L);
  LineBuffer line;
  line.add("what if: ");
  line.add(call.name);
  int shown = top < call.takes ? top : call.takes;
  if (shown > kMostShownArguments) shown = kMostShownArguments;
  for (int i = 1; i <= shown; ++i) {
    line.add(i == 1 ? " " : ", ");
    if ((call.secret & whatif_secret(i)) && !lua_isnil(L, i))
      line.add("***");
    else
      append_argument(L, i, line);
  }
  if (suffix) line.add(suffix);
  module_print(L, line.c_str(), kStateOutput);
}

bool is_ext(const WhatifCall& call) noexcept { return std::strncmp(call.name, "kx.", 3) == 0; }

}  // namespace

void whatif_announce(lua_State* L, const WhatifCall& call) { announce_line(L, call, nullptr, -1); }

void whatif_line(lua_State* L, const WhatifCall& call, const WhatifForecast& forecast, int top) {
  if (forecast.code == 0) {
    announce_line(L, call, nullptr, top);
    return;
  }
  // The suffix is built on the stack: nothing of C++ owns memory while the line is printed.
  char suffix[512];
  if (forecast.text) {
    std::snprintf(suffix, sizeof suffix, " (predicted: %s)", forecast.text);
  } else if (is_ext(call)) {
    // the message a function of karvo.ext answers (UTF-8), copied: it leaves the stack
    const int before = lua_gettop(L);
    push_failure(L, forecast.code);
    std::snprintf(suffix, sizeof suffix, " (predicted: %s)", lua_tostring(L, -2));
    lua_settop(L, before);
  } else {
    unique_cstr system_text(error_code_text(forecast.code));
    std::snprintf(suffix, sizeof suffix, " (predicted: %s)", system_text.get() ? system_text.get() : "(null)");
  }  // the system's text is freed before the line is printed, which may raise
  announce_line(L, call, suffix, top);
  SetLastError(forecast.code);  // karvo.print may have changed it
}

WhatIf whatif_gate(lua_State* L, const WhatifCall& call, const void* args, int top) {
  if (!whatif_active(L)) return WhatIf::kRun;
  const WhatifForecast forecast = call.predict ? call.predict(args) : WhatifForecast{};
  whatif_line(L, call, forecast, top);
  return forecast.code == 0 ? WhatIf::kRehearsed : WhatIf::kPredicted;
}

bool whatif_command(lua_State* L, const WhatifCall& call, const void* args) {
  switch (whatif_gate(L, call, args)) {
    case WhatIf::kRun: return false;
    case WhatIf::kRehearsed: return true;
    case WhatIf::kPredicted: break;
  }
  report_last_error(L, call.name);
  return true;
}

int whatif_answer(lua_State* L, const WhatifCall& call, int top, const void* args) {
  switch (whatif_gate(L, call, args, top)) {
    case WhatIf::kRun: return -1;
    case WhatIf::kRehearsed: lua_pushboolean(L, 1); return 1;
    case WhatIf::kPredicted: break;
  }
  return push_failure(L, GetLastError());
}

void whatif_from_environment(lua_State* L) {
  if (flag(L, environment_key)) return;  // a script that turned the mode off keeps it off
  set_flag(L, environment_key, true);
  char value[8];
  const DWORD n = GetEnvironmentVariableA("KARVO_WHATIF", value, sizeof value);
  if (n == 0 || (n == 1 && value[0] == '0')) return;  // unset, empty, or "0": off
  lua_pushboolean(L, 1);
  lua_setfield(L, LUA_REGISTRYINDEX, kModeKey);
  set_flag(L, pending_key, true);
}

const WhatifCall& whatif_call(const WhatifCall* family, const char* name) noexcept {
  for (const WhatifCall* c = family; c->name; ++c)
    if (std::strcmp(c->name, name) == 0) return *c;
  static const WhatifCall unlisted{"(unlisted)", 0, 0};  // a binding's typo: the tests see it
  return unlisted;
}

// whatif_change(line): one change line of an ensure function.
int whatif_change(lua_State* L) {
  size_t len = 0;
  const char* change = luaL_checklstring(L, 1, &len);
  announce_environment(L);
  lua_pushliteral(L, "what if: ");
  lua_pushlstring(L, change, len);
  lua_concat(L, 2);
  module_print(L, lua_tostring(L, -1), kStateOutput);
  return 0;
}

// whatif_calls() -> {[name] = {takes = n, secret = {positions}, predicts = bool}} for every
// family's table.
int whatif_calls(lua_State* L) {
  static const WhatifCall* const families[] = {
      kConfigWhatif,    kConfigExtWhatif, kSystemWhatif,      kNetWhatif,
      kNetExtWhatif,    kFilesWhatif,       kFilesExtWhatif, kFilesChangeWhatif,
      kAclWhatif,       kAclExtWhatif,    kEnsureWhatif,
  };
  lua_newtable(L);
  for (const WhatifCall* family : families) {
    for (const WhatifCall* c = family; c->name; ++c) {
      lua_createtable(L, 0, 3);
      lua_pushinteger(L, c->takes);
      lua_setfield(L, -2, "takes");
      lua_pushboolean(L, c->predict != nullptr);
      lua_setfield(L, -2, "predicts");
      lua_newtable(L);
      int n = 0;
      for (int i = 1; i <= 32; ++i)
        if (c->secret & whatif_secret(i)) {
          lua_pushinteger(L, i);
          lua_rawseti(L, -2, ++n);
        }
      lua_setfield(L, -2, "secret");
      lua_setfield(L, -2, c->name);
    }
  }
  return 1;
}

namespace {

// Announces with its own arguments: upvalues name, takes, secret.
int announce_prepared(lua_State* L) {
  whatif_announce(L, {lua_tostring(L, lua_upvalueindex(1)), static_cast<int>(lua_tointeger(L, lua_upvalueindex(2))),
                      static_cast<unsigned>(lua_tonumber(L, lua_upvalueindex(3)))});
  return 0;
}

}  // namespace

int whatif_prepare(lua_State* L, const WhatifCall& call) {
  const int top = lua_gettop(L);
  const int shown = top < call.takes ? top : call.takes;
  luaL_checkstack(L, shown + 4, "what-if line");
  lua_pushstring(L, call.name);
  lua_pushinteger(L, call.takes);
  lua_pushnumber(L, call.secret);
  lua_pushcclosure(L, announce_prepared, 3);
  for (int i = 1; i <= shown; ++i) lua_pushvalue(L, i);
  return shown + 1;
}

bool whatif_print_prepared(lua_State* L, int pushed, PendingError& err) noexcept {
  if (lua_pcall(L, pushed - 1, 0, 0) == 0) return true;
  keep_error(L, err);
  return false;
}

bool whatif_item_checked(lua_State* L, const char* text, PendingError& err) noexcept {
  if (flag(L, pending_key)) {
    set_flag(L, pending_key, false);
    if (!module_print_checked(L, kEnvironmentLine, kStateOutput, err)) return false;
  }
  return module_print_checked(L, text, kStateOutput, err);
}

const luaL_Reg kWhatifExt[] = {
    {"whatif", l_whatif},
    {nullptr, nullptr},
};

}  // namespace karvo
