// What the network family's karvo.ext entries share: their arguments are UTF-8 (read with
// check_utf8 / opt_utf8, so converting them cannot fail but for memory), the system sees
// UTF-16, and results are pushed back as UTF-8.
#pragma once

#include <string>

#include "core/lua.hpp"
#include "core/raii.h"
#include "core/wide.h"

namespace karvo::net {

// One UTF-8 argument in UTF-16; absent stays null. set() answers false only when memory ran out.
class WideText {
 public:
  WideText() noexcept = default;
  WideText(const WideText&) = delete;
  WideText& operator=(const WideText&) = delete;
  ~WideText() { clear(); }
  [[nodiscard]] bool set(const char* utf8) noexcept;
  // The server form: "\\name" (two backslashes always), as the classic functions make it.
  [[nodiscard]] bool set_server(const char* utf8) noexcept;
  [[nodiscard]] const wchar_t* get() const noexcept { return present_ ? text_.c_str() : nullptr; }
  // Passwords: the units are zeroed before the memory is given back.
  void make_secret() noexcept { secret_ = true; }
  void clear() noexcept;

 private:
  std::wstring text_;
  bool present_ = false;
  bool secret_ = false;
};

// "local" or "global"; a number as in karvo (nonzero: local). Absent: local.
lua_Integer check_scope(lua_State* L, int arg);

// Record fields, pushed into the table on top of the stack. A null value is an absent field.
void set_wide(lua_State* L, const char* key, const wchar_t* value);
void set_number(lua_State* L, const char* key, DWORD value);
void set_bool(lua_State* L, const char* key, bool value);

// A karvo.ext network function's failure: nil, the system's text, the code.
int push_last_failure(lua_State* L, DWORD code);

}  // namespace karvo::net
