#include "core/whatif.h"

#include <cstdio>
#include <cstring>

#include <windows.h>

#include "core/ext.h"
#include "core/raii.h"

namespace karvo {
namespace {

constexpr const char* kModeKey = "karvo.whatif";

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
      if (lua_type(L, key) == LUA_TSTRING) {
        size_t len = 0;
        const char* s = lua_tolstring(L, key, &len);
        out.add_bytes(s, len);
      } else {
        out.add("[");
        append_value(L, key, out, depth + 1);
        out.add("]");
      }
      out.add("=");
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

// One argument into the line: its text, and when that was cut, the mark and its length.
void append_argument(lua_State* L, int index, LineBuffer& line) {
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

// The announce line, with `suffix` (may be null) after the arguments.
void announce_line(lua_State* L, const WhatifCall& call, const char* suffix) {
  luaL_checkstack(L, 16, "what-if line");
  LineBuffer line;
  line.add("what if: ");
  line.add(call.name);
  const int top = lua_gettop(L);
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

}  // namespace

void whatif_announce(lua_State* L, const WhatifCall& call) { announce_line(L, call, nullptr); }

void whatif_predicted(lua_State* L, const WhatifCall& call, unsigned long code, const char* text) {
  // The suffix is built on the stack: nothing of C++ owns memory while the line is printed.
  char suffix[512];
  if (text) {
    std::snprintf(suffix, sizeof suffix, " (predicted: %s)", text);
  } else {
    unique_cstr system_text(error_code_text(code));
    std::snprintf(suffix, sizeof suffix, " (predicted: %s)", system_text.get() ? system_text.get() : "(null)");
  }  // the system's text is freed before the line is printed, which may raise
  announce_line(L, call, suffix);
  SetLastError(code);  // karvo.print may have changed it
}

int whatif_gate(lua_State* L, const WhatifCall& call, int top, unsigned long code) {
  if (!whatif_active(L)) return -1;
  lua_settop(L, top);
  if (code == 0) {
    whatif_announce(L, call);
    lua_pushboolean(L, 1);
    return 1;
  }
  // The message the real call answers (UTF-8), kept on the stack of C: the line shows the
  // script's arguments, which stay at the top of the Lua stack while it is printed.
  char message[512];
  push_failure(L, code);
  std::snprintf(message, sizeof message, "%s", lua_tostring(L, -2));
  lua_settop(L, top);
  whatif_predicted(L, call, code, message);
  return push_failure(L, code);
}

const WhatifCall& whatif_call(const WhatifCall* family, const char* name) noexcept {
  for (const WhatifCall* c = family; c->name; ++c)
    if (std::strcmp(c->name, name) == 0) return *c;
  static const WhatifCall unlisted{"(unlisted)", 0, 0};  // a binding's typo: the tests see it
  return unlisted;
}

// whatif_calls() -> {[name] = {takes = n, secret = {positions}}} for every family's table.
int whatif_calls(lua_State* L) {
  static const WhatifCall* const families[] = {
      kConfigWhatif,    kConfigExtWhatif, kSystemWhatif,      kNetWhatif,
      kNetExtWhatif,    kFilesWhatif,       kFilesExtWhatif, kFilesChangeWhatif,
      kAclWhatif,       kAclExtWhatif,    kEnsureWhatif,
  };
  lua_newtable(L);
  for (const WhatifCall* family : families) {
    for (const WhatifCall* c = family; c->name; ++c) {
      lua_createtable(L, 0, 2);
      lua_pushinteger(L, c->takes);
      lua_setfield(L, -2, "takes");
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

bool whatif_rehearse(lua_State* L, const WhatifCall& call) {
  if (!whatif_active(L)) return false;
  whatif_announce(L, call);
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
