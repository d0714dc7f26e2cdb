// The module's one door for output and failure reports, its error texts, its heap string
// helpers and the convention for calling script callbacks.
//
// Lua raises errors with longjmp, which skips C++ destructors. Everything here therefore
// comes in two forms: a *_checked form that never raises and keeps a failing Lua call's
// message in a PendingError, and a raising form for bindings that own nothing. A binding
// that holds resources uses the checked forms, lets its owners unwind, and then calls
// raise_pending().
#pragma once

#include <cstdarg>

#include "core/lua.hpp"

#if defined(__MINGW_PRINTF_FORMAT)
#define KARVO_PRINTF(f, a) __attribute__((format(__MINGW_PRINTF_FORMAT, f, a)))
#elif defined(__GNUC__)
#define KARVO_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define KARVO_PRINTF(f, a)
#endif

namespace karvo {

constexpr int kStateOutput = 0;
constexpr int kStateError = 2;
constexpr int kReportSize = 200;  // bytes of a report, line feed and terminator included

// A Lua error kept for later: its message lives in the registry, so the holder is
// trivially destructible and may sit in any frame.
struct PendingError {
  int ref = LUA_NOREF;
  [[nodiscard]] bool failed() const noexcept { return ref != LUA_NOREF; }
};

// Keeps the value at the top of the stack as the pending error and pops it.
void keep_error(lua_State* L, PendingError& err) noexcept;
// Keeps "error running function: <message>" for the error value at the top (popped); a
// value that is neither a string nor a number is kept as it is.
void keep_call_error(lua_State* L, PendingError& err) noexcept;
// Raises the kept error; call it only when no frame below owns a resource.
[[noreturn]] void raise_pending(lua_State* L, PendingError& err);
// Drops a kept error without raising it.
void discard_pending(lua_State* L, PendingError& err) noexcept;

// Sets karvo._state and calls karvo.print(text) in protected mode. A report (state 2)
// made while kx.try captures is recorded for it instead of printed.
[[nodiscard]] bool module_print_checked(lua_State* L, const char* text, int state, PendingError& err) noexcept;
void module_print(lua_State* L, const char* text, int state);

// Looks for the line recorder of a rehearsal (karvo_rehearsal.dll, loaded before the
// module); once found, every line handed to karvo.print is handed to it first.
void find_line_recorder() noexcept;

// What kx.try tells about a report besides its text: the function that made it and the
// system's code behind it. Fixed sentences carry no code.
struct ReportOrigin {
  const char* name = nullptr;  // null: the "<name>: " that begins the report's text
  bool has_code = false;
  lua_Number code = 0;
};
[[nodiscard]] inline ReportOrigin report_code_origin(lua_Number code, const char* name = nullptr) noexcept {
  return ReportOrigin{name, true, code};
}
// module_print_checked of a report (state 2) with its origin.
[[nodiscard]] bool module_report_checked(lua_State* L, const char* text, const ReportOrigin& origin,
                                         PendingError& err) noexcept;

// The capture of kx.try: while the registry holds a table under kCaptureKey, reports are
// appended to it (fields n, 1..n, and name and code of the first) and not printed.
constexpr const char kCaptureKey[] = "karvo.capture";
// The number of reports captured so far; 0 when nothing captures.
[[nodiscard]] int captured_reports(lua_State* L) noexcept;
// Gives the first captured report the code `code` when that report came after `mark`
// (a count of captured_reports) and carries none: for a tool that tells its code last.
void amend_report_code(lua_State* L, int mark, lua_Number code) noexcept;

// "\n" followed by the formatted message, cut to fit the 200-byte report, at state 2.
[[nodiscard]] bool report_error_checked(lua_State* L, PendingError& err, const char* format, ...) noexcept
    KARVO_PRINTF(3, 4);
void report_error(lua_State* L, const char* format, ...) KARVO_PRINTF(2, 3);
// report_error_checked of a report that stands for the system code `code`.
[[nodiscard]] bool report_code_checked(lua_State* L, PendingError& err, unsigned long code, const char* format, ...) noexcept
    KARVO_PRINTF(4, 5);
// Formats a report into buf (kReportSize bytes); exposed for the tests.
void format_report(char* buf, const char* format, va_list args) noexcept;

// The calling thread's last error as text on the runtime heap (caller frees); null only
// when an extended network error cannot be fetched.
[[nodiscard]] char* last_error_text() noexcept;
// The same, setting also the code behind the text into `origin`: the last error, or the
// provider's own code for an extended network error.
[[nodiscard]] char* last_error_text(ReportOrigin& origin) noexcept;
// The text for a given code (same rules, without the extended network error case).
[[nodiscard]] char* error_code_text(unsigned long code) noexcept;
// Reports "<name>: <last error text>." — reads the last error first.
[[nodiscard]] bool report_last_error_checked(lua_State* L, const char* name, PendingError& err) noexcept;
void report_last_error(lua_State* L, const char* name);

[[nodiscard]] char* dup_string(const char* s) noexcept;
[[nodiscard]] char* join_strings(const char* a, const char* b) noexcept;

// A script function referenced for the length of one call.
struct LuaCallback {
  lua_State* L = nullptr;
  int ref = LUA_NOREF;
};

// Reads the callback position k before anything else is done: false when there is no
// argument at all; raises "invalid function parameter" for any value that is not a
// function (nil included); otherwise references the function in cb and answers true.
bool take_callback(lua_State* L, int k, LuaCallback& cb);
void release_callback(LuaCallback& cb) noexcept;

// Calls the callback with the nargs values at the top of the stack (popped) and one
// result. False on failure, with "error running function: %s" or "invalid return value"
// kept in err. The stack is as before the arguments were pushed, in every case.
[[nodiscard]] bool invoke_callback(const LuaCallback& cb, int nargs, lua_Integer& result, PendingError& err) noexcept;

}  // namespace karvo
