/* karvo_rehearsal.dll, the Lua module "karvo_rehearsal": the recorder of a rehearsal.
   run(script, ...) runs the rehearsed script and writes what the report needs as records on a
   channel of its own, the standard error the process started with:
     <nonce> TAB open
     <nonce> TAB net-before TAB <the simulated network's dump>
     <nonce> TAB line TAB <state> TAB <text>       every line karvo hands to karvo.print
     <nonce> TAB error TAB <message>               the script raised
     <nonce> TAB ended TAB <image> TAB <pid>       a program left running, ended
     <nonce> TAB net-after TAB <dump>
     <nonce> TAB end TAB <exit status>
   (backslash, TAB, CR and LF escaped). The script's own standard error is moved onto its
   standard output first, so nothing the script writes reaches the channel; the nonce, drawn
   afresh in each run, tells records from the platform's messages on the same descriptor.
   karvo.dll finds karvo_rehearsal_line when it loads after this DLL; the script runs in a
   coroutine of its own, so the kit's frames are not on its stack. Plain C, test-only. */
#include <windows.h>
#include <tlhelp32.h>

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <lauxlib.h>
#include <lua.h>

typedef DWORD(WINAPI *query_fn)(LPCWSTR, LPWSTR, DWORD, LPDWORD);
typedef BOOLEAN(WINAPI *random_fn)(PVOID, ULONG);

static HANDLE channel = INVALID_HANDLE_VALUE;
static char nonce[33];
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
  size_t size = sizeof nonce + strlen(kind) + 2 * (na + nb) + 8;
  char *buf, *p;
  DWORD written;
  if (channel == INVALID_HANDLE_VALUE) return;
  buf = (char *)HeapAlloc(GetProcessHeap(), 0, size);
  if (!buf) return;
  memcpy(buf, nonce, strlen(nonce));
  at = strlen(nonce);
  buf[at++] = '\t';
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

/* The simulated network's dump as a record, in UTF-8 (names beyond ASCII show as they are);
   nothing when the service is not loaded. */
static void record_network(const char *kind) {
  HMODULE sim = GetModuleHandleW(L"netapi32.dll");
  query_fn query = sim ? (query_fn)(void (*)(void))GetProcAddress(sim, "NetSimQuery") : NULL;
  DWORD chars = 65536, needed = 0, status = 1;
  WCHAR *out = NULL;
  char *text;
  int n;
  if (!query) return;
  for (;;) {
    out = (WCHAR *)HeapAlloc(GetProcessHeap(), 0, chars * sizeof(WCHAR));
    if (!out) return;
    status = query(L"dump", out, chars, &needed);
    if (status != 0 || needed <= chars) break;
    HeapFree(GetProcessHeap(), 0, out);
    chars = needed;
  }
  if (status == 0 && (n = WideCharToMultiByte(CP_UTF8, 0, out, -1, NULL, 0, NULL, NULL)) > 0 &&
      (text = (char *)HeapAlloc(GetProcessHeap(), 0, (SIZE_T)n)) != NULL) {
    if (WideCharToMultiByte(CP_UTF8, 0, out, -1, text, n, NULL, NULL) > 0) record(kind, text, NULL);
    HeapFree(GetProcessHeap(), 0, text);
  }
  HeapFree(GetProcessHeap(), 0, out);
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

/* The registry as the server holds it, in its own file format, written by the server: the
   kit reads it without waiting for the server to end and write its files. */
static void save_registry(const char *tag) {
  static const struct { HKEY root; const char *name; } hives[] = {{HKEY_LOCAL_MACHINE, "system"},
                                                                  {HKEY_CURRENT_USER, "user"}};
  int i;
  HANDLE token;
  /* Saving a key takes the backup privilege, which the token holds disabled. */
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
    TOKEN_PRIVILEGES tp;
    tp.PrivilegeCount = 1;
    tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (LookupPrivilegeValueA(NULL, "SeBackupPrivilege", &tp.Privileges[0].Luid))
      AdjustTokenPrivileges(token, FALSE, &tp, 0, NULL, NULL);
    CloseHandle(token);
  }
  for (i = 0; i < 2; i++) {
    char path[MAX_PATH];
    snprintf(path, sizeof path, "C:\\windows\\temp\\karvo-rehearsal-%s-%s.reg", tag, hives[i].name);
    DeleteFileA(path);
    RegSaveKeyA(hives[i].root, path, NULL);
  }
}

/* save_registry("before"): for the kit's set-up process; refused once a script runs. */
static int l_save_registry(lua_State *L) {
  if (ran) return luaL_error(L, "the rehearsal has begun already");
  save_registry(luaL_checkstring(L, 1)[0] == 'b' ? "before" : "after");
  return 0;
}

/* What follows the script, however it ended; the status goes with the last record. */
static void finish(int status) {
  char s[16];
  fflush(NULL);
  end_left_programs();
  record_network("net-after");
  save_registry("after");
  snprintf(s, sizeof s, "%d", status);
  record("end", s, NULL);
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
  HANDLE self = GetCurrentProcess(), err = GetStdHandle(STD_ERROR_HANDLE);
  unsigned char bytes[16];
  HMODULE advapi = LoadLibraryW(L"advapi32.dll");
  random_fn random = advapi ? (random_fn)(void (*)(void))GetProcAddress(advapi, "SystemFunction036") : NULL;
  int i;
  if (!random || !random(bytes, sizeof bytes)) {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    memcpy(bytes, &t, sizeof t);
    memcpy(bytes + 8, &self, sizeof self < 8 ? sizeof self : 8);
  }
  for (i = 0; i < 16; i++) snprintf(nonce + 2 * i, 3, "%02x", bytes[i]);
  if (err && err != INVALID_HANDLE_VALUE)
    DuplicateHandle(self, err, self, &channel, 0, FALSE, DUPLICATE_SAME_ACCESS);
  /* The script's standard error joins its standard output (this closes the first one). */
  fflush(stderr);
  SetStdHandle(STD_ERROR_HANDLE, GetStdHandle(STD_OUTPUT_HANDLE));
  _dup2(_fileno(stdout), _fileno(stderr));
  record("open", NULL, NULL);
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
  record_network("net-before");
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

static const luaL_Reg functions[] = {{"run", l_run}, {"save_registry", l_save_registry}, {NULL, NULL}};

__declspec(dllexport) int luaopen_karvo_rehearsal(lua_State *L) {
  lua_newtable(L);
  luaL_register(L, NULL, functions);
  return 1;
}
