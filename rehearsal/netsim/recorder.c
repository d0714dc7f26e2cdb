/* karvo_rehearsal.dll, the Lua module "karvo_rehearsal": the recorder of a rehearsal.
   run(script, ...) runs the rehearsed script and writes its report lines as records on the
   kit's channel (\\?\unix\run\karvo-channel inside the step's sandbox, a FIFO the kit
   reads outside), opened by this process alone and inherited by none it starts:
     line TAB <state> TAB <text>       every line karvo hands to karvo.print
     error TAB <message>               the script raised
     ended TAB <image> TAB <pid>       a program left running, ended
   (backslash, TAB, CR and LF escaped). What the script changed and its exit status are not
   taken from here: the kit reads them outside the sandbox. The script's own standard error
   is moved onto its standard output. karvo.dll finds karvo_rehearsal_line when it loads after
   this DLL; the script runs in a coroutine of its own, so the kit's frames are not on its
   stack. Plain C, test-only. */
#include <windows.h>
#include <tlhelp32.h>

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <lauxlib.h>
#include <lua.h>


static HANDLE channel = INVALID_HANDLE_VALUE;
static int ran;
static DWORD baseline[4096];
static int baseline_count;

static const DWORD kGraceMs = 5000;

/* Appends s (n bytes) escaped to out at *at; out has room for 2n. */
static void escape_into(char *out, size_t *at, const char *s, size_t n) {
  size_t i;
  for (i = 0; i < n; i++) {
    char c = s[i], e = 0;
    if (c == '\\') e = '\\';
    else if (c == '\t') e = 't';
    else if (c == '\n') e = 'n';
    else if (c == '\r') e = 'r';
    if (e) {
      out[(*at)++] = '\\';
      out[(*at)++] = e;
    } else {
      out[(*at)++] = c;
    }
  }
}

/* One record, written whole: kind and up to two fields (null: absent). */
static void record(const char *kind, const char *a, const char *b) {
  size_t na = a ? strlen(a) : 0, nb = b ? strlen(b) : 0, at = 0, left;
  size_t size = strlen(kind) + 2 * (na + nb) + 8;
  char *buf, *p;
  DWORD written;
  if (channel == INVALID_HANDLE_VALUE) return;
  buf = (char *)HeapAlloc(GetProcessHeap(), 0, size);
  if (!buf) return;
  memcpy(buf + at, kind, strlen(kind));
  at += strlen(kind);
  if (a) {
    buf[at++] = '\t';
    escape_into(buf, &at, a, na);
  }
  if (b) {
    buf[at++] = '\t';
    escape_into(buf, &at, b, nb);
  }
  buf[at++] = '\n';
  for (p = buf, left = at; left > 0; p += written, left -= written) {
    if (!WriteFile(channel, p, (DWORD)left, &written, NULL) || written == 0) break;
  }
  HeapFree(GetProcessHeap(), 0, buf);
}

__declspec(dllexport) void __cdecl karvo_rehearsal_line(int state, const char *text) {
  char s[16];
  snprintf(s, sizeof s, "%d", state);
  record("line", s, text ? text : "");
}

static int in_baseline(DWORD pid) {
  int i;
  for (i = 0; i < baseline_count; i++)
    if (baseline[i] == pid) return 1;
  return 0;
}

static void take_baseline(void) {
  PROCESSENTRY32W e;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  baseline_count = 0;
  if (snap == INVALID_HANDLE_VALUE) return;
  e.dwSize = sizeof e;
  for (BOOL more = Process32FirstW(snap, &e); more && baseline_count < 4096; more = Process32NextW(snap, &e))
    baseline[baseline_count++] = e.th32ProcessID;
  CloseHandle(snap);
}

/* A program the script left: new since the script began, and not one the platform started
   (a child of a process that was there before, other than this one; the desktop that a
   broadcast or a window brings up; the console host that goes with the programs it serves). */
static int left_by_script(const PROCESSENTRY32W *e) {
  DWORD self = GetCurrentProcessId();
  if (e->th32ProcessID == self || in_baseline(e->th32ProcessID)) return 0;
  if (e->th32ParentProcessID != self && in_baseline(e->th32ParentProcessID)) return 0;
  return lstrcmpiW(e->szExeFile, L"conhost.exe") != 0 && lstrcmpiW(e->szExeFile, L"explorer.exe") != 0;
}

/* Waits up to the grace time for the programs the script left, then ends the rest and
   records each (image name, process id). Returns at once when none is left. */
static void end_left_programs(void) {
  DWORD start = GetTickCount();
  for (;;) {
    int left = 0, last = GetTickCount() - start >= kGraceMs;
    PROCESSENTRY32W e;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return;
    e.dwSize = sizeof e;
    for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) {
      HANDLE h;
      if (!left_by_script(&e)) continue;
      left++;
      if (!last) continue;
      h = OpenProcess(PROCESS_TERMINATE, FALSE, e.th32ProcessID);
      if (h && TerminateProcess(h, 1)) {
        char image[MAX_PATH * 3], pid[16];
        if (WideCharToMultiByte(CP_UTF8, 0, e.szExeFile, -1, image, sizeof image, NULL, NULL) <= 0) image[0] = 0;
        snprintf(pid, sizeof pid, "%lu", (unsigned long)e.th32ProcessID);
        record("ended", image, pid);
      }
      if (h) CloseHandle(h);
    }
    CloseHandle(snap);
    if (left == 0 || last) return;
    Sleep(100);
  }
}

/* What follows the script, however it ended: the programs it left. */
static void finish(int status) {
  (void)status;
  fflush(NULL);
  end_left_programs();
  if (channel != INVALID_HANDLE_VALUE) CloseHandle(channel);
  channel = INVALID_HANDLE_VALUE;
}

/* os.exit while the script runs: the records still follow. */
static int l_exit(lua_State *L) {
  int status = lua_isboolean(L, 1) ? (lua_toboolean(L, 1) ? EXIT_SUCCESS : EXIT_FAILURE)
                                   : (int)luaL_optinteger(L, 1, EXIT_SUCCESS);
  finish(status);
  exit(status);
  return 0;
}

/* The error value as lua.exe shows it. */
static const char *error_text(lua_State *L, int i) {
  const char *msg = lua_tostring(L, i);
  if (msg) return msg;
  (void)L;
  (void)i;
  return "(error object is not a string)";
}

static void open_channel(void) {
  SECURITY_ATTRIBUTES sa;
  sa.nLength = sizeof sa;
  sa.lpSecurityDescriptor = NULL;
  sa.bInheritHandle = FALSE;
  channel = CreateFileW(L"\\\\?\\unix\\run\\karvo-channel", GENERIC_WRITE, 0, &sa, OPEN_EXISTING, 0, NULL);
  /* The script's standard error joins its standard output (this closes the first one). */
  fflush(stderr);
  SetStdHandle(STD_ERROR_HANDLE, GetStdHandle(STD_OUTPUT_HANDLE));
  _dup2(_fileno(stdout), _fileno(stderr));
}

/* run(script, ...): runs the script as lua.exe would run "script ..." (arg and ... alike),
   with the records above; answers the status lua.exe would exit with (1 after an error). */
static int l_run(lua_State *L) {
  const char *script = luaL_checkstring(L, 1);
  int nargs = lua_gettop(L) - 1, i, status;
  lua_State *co;
  if (ran) return luaL_error(L, "the rehearsal has begun already");
  ran = 1;
  open_channel();
  take_baseline();
  lua_getglobal(L, "os");
  if (lua_istable(L, -1)) {
    lua_pushcfunction(L, l_exit);
    lua_setfield(L, -2, "exit");
  }
  lua_pop(L, 1);
  /* arg: the script at 0, its arguments from 1, the interpreter before it */
  lua_createtable(L, nargs, 2);
  lua_getglobal(L, "arg");
  if (lua_istable(L, -1)) {
    lua_rawgeti(L, -1, -1);
    lua_rawseti(L, -3, -1);
  }
  lua_pop(L, 1);
  for (i = 0; i <= nargs; i++) {
    lua_pushvalue(L, i + 1);
    lua_rawseti(L, -2, i);
  }
  lua_setglobal(L, "arg");
  co = lua_newthread(L);
  if (luaL_loadfile(co, script) != 0) {
    record("error", error_text(co, -1), NULL);
    finish(1);
    lua_pushinteger(L, 1);
    return 1;
  }
  for (i = 2; i <= nargs + 1; i++) lua_pushvalue(L, i);
  lua_xmove(L, co, nargs);
  status = lua_resume(co, nargs);
  if (status != 0 && status != LUA_YIELD) {
    record("error", error_text(co, -1), NULL);
    finish(1);
    lua_pushinteger(L, 1);
    return 1;
  }
  finish(0);
  lua_pushinteger(L, 0);
  return 1;
}

static const luaL_Reg functions[] = {{"run", l_run}, {NULL, NULL}};

__declspec(dllexport) int luaopen_karvo_rehearsal(lua_State *L) {
  lua_newtable(L);
  luaL_register(L, NULL, functions);
  return 1;
}
