// The script functions of this family: processes, system information, system control.
// Each binding reads and checks its arguments, calls a plain function of processes.h,
// sysinfo.h or control.h, then pushes the results or reports.
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/args.h"
#include "core/output.h"
#include "core/registration.h"
#include "core/whatif.h"
#include "files/file_predict.h"
#include "system/control.h"
#include "system/processes.h"
#include "platform/run_process.h"
#include "system/sysinfo.h"

namespace karvo {
namespace {

// "<name>: <system text>." for a status code. Owns nothing across the raising call.
void report_code(lua_State* L, const char* name, unsigned long code) {
  char* text = error_code_text(code);
  PendingError err;
  const bool printed = report_code_checked(L, err, code, "%s: %s.", name, text ? text : "(null)");
  std::free(text);
  if (!printed) raise_pending(L, err);
}

// start(command [, wait]): runs the command line; a non-zero wait flag waits for its end.
int l_start(lua_State* L) {
  const char* command = check_name(L, 1);
  const lua_Integer wait = luaL_optinteger(L, 2, 0);
  if (whatif_command(L, whatif_call(kSystemWhatif, "start"))) return 0;
  if (!run_process(command, wait != 0 ? 1 : 0)) report_error(L, "start: can not start process.");
  return 0;
}

// What execute's predictor reads (the file, a string): a path, not a name the shell may
// resolve (a program or a URL), must be there.
WhatifForecast predict_execute(const void* a) noexcept {
  const auto* file = static_cast<const char*>(a);
  DWORD attributes = 0;
  const bool path = std::strpbrk(file, "\\/") != nullptr && std::strstr(file, "://") == nullptr;
  if (!path || predict::look(file, attributes) == 0) return {};
  return {ERROR_FILE_NOT_FOUND, "can not execute process"};
}

// execute(file): hands the file to the shell's "open" action; does not wait.
int l_execute(lua_State* L) {
  const char* file = check_name(L, 1);
  switch (whatif_gate(L, whatif_call(kSystemWhatif, "execute"), file)) {
    case WhatIf::kRun: break;
    case WhatIf::kRehearsed: return 0;
    case WhatIf::kPredicted: report_error(L, "execute: can not execute process."); return 0;
  }
  if (shell_open(file) != 0) report_error(L, "execute: can not execute process.");
  return 0;
}

// wait(period [, poll]): pauses for period milliseconds; a poll function, called over and
// over, ends the pause early by answering 1.
int l_wait(lua_State* L) {
  const lua_Integer period = luaL_checkinteger(L, 1);
  LuaCallback cb;
  if (!take_callback(L, 2, cb)) {
    sleep_wait(period);
    return 0;
  }
  PendingError err;
  (void)poll_wait(period, [&cb, &err]() noexcept {
    lua_Integer answer = 0;
    if (!invoke_callback(cb, 0, answer, err)) return false;
    return answer != 1;
  });
  release_callback(cb);
  if (err.failed()) raise_pending(L, err);
  return 0;
}

// computername(): the computer's NetBIOS name, or nil after a report.
int l_computername(lua_State* L) {
  char name[kComputerNameSize] = {};
  const unsigned long code = computer_name(name, sizeof name);
  if (code != 0) {
    report_code(L, "computername", code);
    lua_pushnil(L);
    return 1;
  }
  lua_pushstring(L, name);
  return 1;
}

// username() = whoami(): the name of the user the thread runs as, or nil after a report.
int l_username(lua_State* L) {
  char name[kUserNameSize] = {};
  const unsigned long code = user_name(name, sizeof name);
  if (code != 0) {
    report_code(L, "username", code);
    lua_pushnil(L);
    return 1;
  }
  lua_pushstring(L, name);
  return 1;
}

// version() = ver(): "Microsoft Windows <system> <type> [Version <a>.<b>.<build>] <service>".
int l_version(lua_State* L) {
  const VersionInfo v = query_version();
  char line[kVersionLineSize];
  format_version_line(line, sizeof line, v, detect_version_names(v));
  lua_pushstring(L, line);
  return 1;
}

// os(): {system, type, major, minor, build, service}.
int l_os(lua_State* L) {
  const VersionInfo v = query_version();
  const VersionNames names = detect_version_names(v);
  lua_createtable(L, 0, 6);
  lua_pushstring(L, names.system);
  lua_setfield(L, -2, "system");
  lua_pushstring(L, names.type);
  lua_setfield(L, -2, "type");
  lua_pushinteger(L, static_cast<lua_Integer>(v.major));
  lua_setfield(L, -2, "major");
  lua_pushinteger(L, static_cast<lua_Integer>(v.minor));
  lua_setfield(L, -2, "minor");
  lua_pushinteger(L, static_cast<lua_Integer>(v.build));
  lua_setfield(L, -2, "build");
  lua_pushstring(L, v.service);
  lua_setfield(L, -2, "service");
  return 1;
}

// datetime(): the local date and time, "Wed Jan 02 02:03:55 1980\n"; nil when the runtime
// cannot convert the current time.
int l_datetime(lua_State* L) {
  char text[kDateTimeSize];
  if (datetime_text(std::time(nullptr), text))
    lua_pushstring(L, text);
  else
    lua_pushnil(L);
  return 1;
}

// msgbox(text, caption, buttons, icon): shows a task-modal box and answers the word of the
// button pressed; nil when no box could be shown; the number for any other result.
int l_msgbox(lua_State* L) {
  const char* text = luaL_checkstring(L, 1);
  const char* caption = luaL_checkstring(L, 2);
  const lua_Number buttons = luaL_checknumber(L, 3);
  const lua_Number icon = luaL_checknumber(L, 4);
  const int result = show_msgbox(text, caption, msgbox_style(buttons, icon));
  if (const char* word = button_word(result))
    lua_pushstring(L, word);
  else if (result <= 0)  // 0, or -1 from the dialog layer: no box could be shown
    lua_pushnil(L);
  else
    lua_pushinteger(L, result);
  return 1;
}

// beep(): the system's simple beep.
int l_beep(lua_State*) {
  simple_beep();
  return 0;
}

// shutdown([machine], [message], timeout, force, restart): starts a shutdown or restart.
int l_shutdown(lua_State* L) {
  const char* machine = opt_name(L, 1);
  const char* message = luaL_optstring(L, 2, nullptr);
  const lua_Integer timeout = luaL_checkinteger(L, 3);
  const lua_Integer force = luaL_checkinteger(L, 4);
  const lua_Integer restart = luaL_checkinteger(L, 5);
  if (whatif_command(L, whatif_call(kSystemWhatif, "shutdown"))) return 0;
  const unsigned long code =
      start_shutdown(machine, message, static_cast<unsigned long>(timeout), force != 0, restart != 0);
  if (code != 0) report_code(L, "shutdown", code);
  return 0;
}

// winexit(flags, more): logs off, shuts down, restarts or powers off at once.
int l_winexit(lua_State* L) {
  const lua_Integer flags = luaL_checkinteger(L, 1);
  const lua_Integer more = luaL_checkinteger(L, 2);
  if (whatif_command(L, whatif_call(kSystemWhatif, "winexit"))) return 0;
  const unsigned long code = exit_windows(static_cast<unsigned int>(flags | more));
  if (code != 0) report_code(L, "winexit", code);
  return 0;
}

// logevent([machine], type, message, data): one entry in the Application event log; the
// data are the bytes of `data` up to its first zero byte, and that zero byte.
int l_logevent(lua_State* L) {
  const char* machine = opt_name(L, 1);
  const lua_Integer type = luaL_checkinteger(L, 2);
  const char* message = luaL_checkstring(L, 3);
  const char* data = luaL_checkstring(L, 4);
  if (whatif_command(L, whatif_call(kSystemWhatif, "logevent"))) return 0;
  const unsigned long code = write_event(machine, static_cast<unsigned short>(type), message, data,
                                         static_cast<unsigned long>(std::strlen(data) + 1));
  if (code != 0) report_code(L, "logevent", code);
  return 0;
}

}  // namespace

// What the what-if line of each changing function shows.
const WhatifCall kSystemWhatif[] = {
    {"start", 2},
    {"execute", 1, 0, predict_execute},
    {"shutdown", 5},
    {"winexit", 2},
    {"logevent", 4},
    {nullptr, 0},
};

const luaL_Reg kSystemFunctions[] = {
    {"computername", l_computername},
    {"username", l_username},
    {"whoami", l_username},
    {"winexit", l_winexit},
    {"shutdown", l_shutdown},
    {"beep", l_beep},
    {"start", l_start},
    {"execute", l_execute},
    {"wait", l_wait},
    {"version", l_version},
    {"ver", l_version},
    {"os", l_os},
    {"datetime", l_datetime},
    {"logevent", l_logevent},
    {"msgbox", l_msgbox},
    {nullptr, nullptr},
};

}  // namespace karvo
