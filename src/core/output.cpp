#include "core/output.h"

#include <winsock2.h>
#include <windows.h>
#include <winnetwk.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/raii.h"
#include "core/transcript.h"
#include "core/whatif.h"

namespace karvo {

void keep_error(lua_State* L, PendingError& err) noexcept {
  // An error kept earlier is dropped first, or its registry slot would stay taken for good.
  // luaL_ref then pops the new value.
  discard_pending(L, err);
  err.ref = luaL_ref(L, LUA_REGISTRYINDEX);
}

void keep_call_error(lua_State* L, PendingError& err) noexcept {
  // An error value that is no text (a table, a userdata, nil) is the script's own object:
  // it reaches the script unchanged, as kx.try hands it on, instead of "(null)".
  if (lua_type(L, -1) == LUA_TSTRING || lua_type(L, -1) == LUA_TNUMBER) {
    lua_pushfstring(L, "error running function: %s", lua_tostring(L, -1));
    lua_remove(L, -2);
  }
  keep_error(L, err);
}

void raise_pending(lua_State* L, PendingError& err) {
  lua_rawgeti(L, LUA_REGISTRYINDEX, err.ref);
  // The slot can be released before raising because the value is already on the stack. lua_error
  // may jump past destructors, so callers should own nothing when they come here.
  luaL_unref(L, LUA_REGISTRYINDEX, err.ref);
  err.ref = LUA_NOREF;
  lua_error(L);
  std::abort();  // lua_error does not return
}

void discard_pending(lua_State* L, PendingError& err) noexcept {
  if (err.failed()) luaL_unref(L, LUA_REGISTRYINDEX, err.ref);
  err.ref = LUA_NOREF;
}

namespace {

struct PrintRequest {
  const char* text;
  int state;
  const ReportOrigin* origin;
};

// The "<name>" of a report "\n<name>: ...", or nothing when it does not begin so.
void push_report_name(lua_State* L, const char* text) {
  // "\nmkdir: text" gives "mkdir". "\nC: text" gives nil, because a capital letter stops the scan
  // before it has taken anything.
  const char* p = text[0] == '\n' ? text + 1 : text;
  const char* q = p;
  while ((*q >= 'a' && *q <= 'z') || (*q >= '0' && *q <= '9') || *q == '_') ++q;
  if (q > p && q[0] == ':' && q[1] == ' ')
    lua_pushlstring(L, p, static_cast<size_t>(q - p));
  else
    lua_pushnil(L);
}

// Records a report in the capture table at the top (popped).
void capture_report(lua_State* L, const PrintRequest& req) {
  const int t = lua_gettop(L);
  lua_getfield(L, t, "n");
  const int n = static_cast<int>(lua_tointeger(L, -1)) + 1;
  lua_pop(L, 1);
  lua_pushstring(L, req.text);
  lua_rawseti(L, t, n);
  lua_pushinteger(L, n);
  lua_setfield(L, t, "n");
  // Only the first report sets name and code. After reports with codes 5 and 2, the table holds
  // both texts and n = 2, but code is still 5.
  if (n == 1) {
    const ReportOrigin none;
    const ReportOrigin& origin = req.origin ? *req.origin : none;
    if (origin.name)
      lua_pushstring(L, origin.name);
    else
      push_report_name(L, req.text);
    lua_setfield(L, t, "name");
    if (origin.has_code) {
      lua_pushnumber(L, origin.code);
      lua_setfield(L, t, "code");
    }
  }
  lua_pop(L, 1);
}

// A process that rehearses scripts loads a recorder DLL before the module, and the module
// hands it every line it gives to karvo.print: whatever a script does to karvo.print, no
// line escapes the rehearsal's count. Elsewhere no such DLL is loaded and nothing changes.
using LineRecorder = void(__cdecl*)(int state, const char* text);
LineRecorder g_line_recorder = nullptr;

// Runs under lua_cpcall, so a missing or odd module table cannot escape as a raw error.
int print_protected(lua_State* L) {
  const auto* req = static_cast<const PrintRequest*>(lua_touserdata(L, 1));
  // Reports (also those kx.try captures) and, in what-if mode, the lines it prints.
  if (req->state == kStateError || whatif_active(L)) transcript_line(req->text);
  lua_getfield(L, LUA_GLOBALSINDEX, "karvo");
  lua_pushinteger(L, req->state);
  lua_setfield(L, -2, "_state");
  if (req->state == kStateError) {
    lua_getfield(L, LUA_REGISTRYINDEX, kCaptureKey);
    if (lua_istable(L, -1)) {
      capture_report(L, *req);
      return 0;
    }
    lua_pop(L, 1);
  }
  if (g_line_recorder) g_line_recorder(req->state, req->text);
  lua_getfield(L, -1, "print");
  lua_pushstring(L, req->text);
  lua_call(L, 1, 0);
  return 0;
}

}  // namespace

void find_line_recorder() noexcept {
  if (g_line_recorder) return;
  // GetModuleHandleA neither loads the DLL nor adds a reference to it. When the DLL or its export
  // is absent the pointer stays null, and a later call looks again.
  if (HMODULE recorder = GetModuleHandleA("karvo_rehearsal.dll"))
    g_line_recorder = reinterpret_cast<LineRecorder>(
        reinterpret_cast<void*>(GetProcAddress(recorder, "karvo_rehearsal_line")));
}

bool module_report_checked(lua_State* L, const char* text, const ReportOrigin& origin, PendingError& err) noexcept {
  PrintRequest req{text, kStateError, &origin};
  if (lua_cpcall(L, print_protected, &req) != 0) {
    keep_call_error(L, err);
    return false;
  }
  return true;
}

bool module_print_checked(lua_State* L, const char* text, int state, PendingError& err) noexcept {
  // Without an origin, a captured report takes its name from its own text and gets no code.
  PrintRequest req{text, state, nullptr};
  if (lua_cpcall(L, print_protected, &req) != 0) {
    keep_call_error(L, err);
    return false;
  }
  return true;
}

void module_print(lua_State* L, const char* text, int state) {
  PendingError err;
  if (!module_print_checked(L, text, state, err)) raise_pending(L, err);
}

// Answers 0 both without a capture and for a fresh capture table, whose missing n converts to 0.
int captured_reports(lua_State* L) noexcept {
  lua_getfield(L, LUA_REGISTRYINDEX, kCaptureKey);
  int n = 0;
  if (lua_istable(L, -1)) {
    lua_getfield(L, -1, "n");
    n = static_cast<int>(lua_tointeger(L, -1));
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  return n;
}

// mark is the count of captured reports from before the caller's own. With mark 0 and one report
// lacking a code, the code is added; with mark 1, or a code already present, nothing changes.
void amend_report_code(lua_State* L, int mark, lua_Number code) noexcept {
  if (mark != 0 || captured_reports(L) == 0) return;  // the first report was not this one's
  lua_getfield(L, LUA_REGISTRYINDEX, kCaptureKey);
  lua_getfield(L, -1, "code");
  const bool has_code = !lua_isnil(L, -1);
  lua_pop(L, 1);
  if (!has_code) {
    lua_pushnumber(L, code);
    lua_setfield(L, -2, "code");
  }
  lua_pop(L, 1);
}

void format_report(char* buf, const char* format, va_list args) noexcept {
  std::memset(buf, 0, kReportSize);
  buf[0] = '\n';
  // vsnprintf cuts a longer report at 198 characters and always terminates.
  std::vsnprintf(buf + 1, kReportSize - 1, format, args);
}

namespace {

void format_report_args(char* buf, const char* format, ...) noexcept KARVO_PRINTF(2, 3);
void format_report_args(char* buf, const char* format, ...) noexcept {
  va_list args;
  va_start(args, format);
  format_report(buf, format, args);
  va_end(args);
}

}  // namespace

bool report_error_checked(lua_State* L, PendingError& err, const char* format, ...) noexcept {
  char buf[kReportSize];
  va_list args;
  va_start(args, format);
  format_report(buf, format, args);
  va_end(args);
  return module_print_checked(L, buf, kStateError, err);
}

bool report_code_checked(lua_State* L, PendingError& err, unsigned long code, const char* format, ...) noexcept {
  char buf[kReportSize];
  va_list args;
  va_start(args, format);
  format_report(buf, format, args);
  va_end(args);
  return module_report_checked(L, buf, report_code_origin(static_cast<lua_Number>(code)), err);
}

void report_error(lua_State* L, const char* format, ...) {
  char buf[kReportSize];
  va_list args;
  va_start(args, format);
  format_report(buf, format, args);
  // The argument list is closed before module_print, which may leave by a Lua error and not come
  // back.
  va_end(args);
  module_print(L, buf, kStateError);
}

namespace {

constexpr DWORD kNetErrorFirst = 2100;  // the network management range
constexpr DWORD kNetErrorLast = 2999;

void trim_line_ends(char* text) noexcept {
  size_t n = std::strlen(text);
  while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n')) text[--n] = '\0';
}

// FormatMessageA into a heap copy; null when the source has no text for the code.
char* format_message(DWORD flags, LPCVOID source, DWORD code) noexcept {
  char* text = nullptr;
  // Inserts are never supplied: a message with %1 in it is shown as it stands.
  const DWORD n = FormatMessageA(flags | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS, source,
                                 code, 0x0400, reinterpret_cast<LPSTR>(&text), 0, nullptr);
  unique_local owner(text);
  if (n == 0 || !text) return nullptr;
  trim_line_ends(text);
  // The system's buffer comes from the local heap, so the text is copied into malloc'd memory like
  // the other strings returned here.
  return dup_string(text);
}

}  // namespace

char* error_code_text(unsigned long code) noexcept {
  if (char* text = format_message(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code)) return text;
  if (code >= kNetErrorFirst && code <= kNetErrorLast) {
    // Network statuses live in the system's network message file, not in its table.
    unique_library netmsg(LoadLibraryExA("netmsg.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE));
    if (netmsg) {
      if (char* text = format_message(FORMAT_MESSAGE_FROM_HMODULE, netmsg.get(), code)) return text;
    }
  }
  // A code 2999 found in neither source reads "Unknown error 2999 (0xBB7)".
  char buf[64];
  std::snprintf(buf, sizeof buf, "Unknown error %lu (0x%lX)", code, code);
  return dup_string(buf);
}

char* last_error_text(ReportOrigin& origin) noexcept {
  // Read before anything else, because a later system call could overwrite it.
  const DWORD code = GetLastError();
  origin.has_code = true;
  origin.code = static_cast<lua_Number>(code);
  if (code == ERROR_EXTENDED_ERROR) {
    DWORD provider_code = 0;
    char description[256] = {};
    char provider[256] = {};
    // If this query fails the answer is null, the origin keeps code 1208 and the report shows
    // "(null)" as its text.
    if (WNetGetLastErrorA(&provider_code, description, sizeof description, provider, sizeof provider) != NO_ERROR)
      return nullptr;
    // The provider's code says what went wrong; 1208 only says that a provider knows.
    origin.code = static_cast<lua_Number>(static_cast<long>(provider_code));
    // The signed form matches the code stored in origin: a provider code of 4294967295 appears as
    // -1 in both. Longer text is cut to 255 characters.
    char text[256];
    std::snprintf(text, sizeof text, "%s failed with code %ld;\n%s", provider, static_cast<long>(provider_code),
                  description);
    return dup_string(text);
  }
  return error_code_text(code);
}

char* last_error_text() noexcept {
  ReportOrigin origin;
  return last_error_text(origin);
}

bool report_last_error_checked(lua_State* L, const char* name, PendingError& err) noexcept {
  ReportOrigin origin;
  origin.name = name;
  // The text is fetched before formatting or printing can change the last error. The name goes
  // into origin as well, so a capture need not parse it out of the report.
  unique_cstr text(last_error_text(origin));
  char buf[kReportSize];
  format_report_args(buf, "%s: %s.", name, text.get() ? text.get() : "(null)");
  return module_report_checked(L, buf, origin, err);
}

void report_last_error(lua_State* L, const char* name) {
  PendingError err;
  if (!report_last_error_checked(L, name, err)) raise_pending(L, err);
}

char* dup_string(const char* s) noexcept {
  if (!s) return nullptr;
  const size_t n = std::strlen(s) + 1;
  auto* copy = static_cast<char*>(std::malloc(n));
  if (copy) std::memcpy(copy, s, n);
  return copy;
}

char* join_strings(const char* a, const char* b) noexcept {
  if (!a) a = "";
  if (!b) b = "";
  const size_t na = std::strlen(a);
  const size_t nb = std::strlen(b);
  auto* joined = static_cast<char*>(std::malloc(na + nb + 1));
  if (!joined) return nullptr;
  std::memcpy(joined, a, na);
  // Copying nb + 1 bytes brings b's terminator along.
  std::memcpy(joined + na, b, nb + 1);
  return joined;
}

bool take_callback(lua_State* L, int k, LuaCallback& cb) {
  // Only an absent argument means no callback; an explicit nil raises. On success the registry
  // reference keeps the function alive until release_callback.
  if (lua_type(L, k) == LUA_TNONE) return false;
  if (lua_type(L, k) != LUA_TFUNCTION) luaL_error(L, "invalid function parameter");
  lua_pushvalue(L, k);
  cb.L = L;
  cb.ref = luaL_ref(L, LUA_REGISTRYINDEX);
  return true;
}

void release_callback(LuaCallback& cb) noexcept {
  if (cb.L && cb.ref != LUA_NOREF) luaL_unref(cb.L, LUA_REGISTRYINDEX, cb.ref);
  // Resetting the reference makes a second release do nothing.
  cb.ref = LUA_NOREF;
}

bool invoke_callback(const LuaCallback& cb, int nargs, lua_Integer& result, PendingError& err) noexcept {
  lua_State* L = cb.L;
  lua_rawgeti(L, LUA_REGISTRYINDEX, cb.ref);
  // The caller has already pushed the arguments, so the function must move below them: with nargs
  // = 2, the stack a, b, f becomes f, a, b.
  lua_insert(L, -(nargs + 1));
  if (lua_pcall(L, nargs, 1, 0) != 0) {
    keep_call_error(L, err);
    return false;
  }
  // A numeric string such as "3" passes, as Lua converts it. A callback that returns nothing
  // yields nil and fails here.
  if (!lua_isnumber(L, -1)) {
    lua_pop(L, 1);
    lua_pushliteral(L, "invalid return value");
    keep_error(L, err);
    return false;
  }
  result = lua_tointeger(L, -1);
  lua_pop(L, 1);
  return true;
}

}  // namespace karvo
