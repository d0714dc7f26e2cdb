/* Test-only Lua module: facts about the process that Lua itself cannot see. */
#include <windows.h>
#include <tlhelp32.h>

#include <string.h>

#include <lauxlib.h>
#include <lua.h>

/* probe.getcwd(): the process's current directory. */
static int probe_getcwd(lua_State *L) {
  char buf[MAX_PATH * 4];
  DWORD n = GetCurrentDirectoryA(sizeof buf, buf);
  if (n == 0 || n >= sizeof buf) return 0;
  lua_pushstring(L, buf);
  return 1;
}

/* This process's handles, found by asking for each handle value in turn whether it is open.
   The system's handle table (SystemHandleInformation) would answer in one call, but Wine 8's
   server walks every process of the session for it and crashes when one of them is just
   starting or ending: with tests running side by side that took the whole session down.
   Handle values are multiples of 4, handed out lowest free first, so the open ones sit
   together; the scan ends after a long run of closed values past the last open one. */
#define PROBE_HANDLE_GAP 4096
#define PROBE_HANDLE_MAX (1 << 20)

typedef void (*probe_handle_fn)(lua_State *L, HANDLE h, void *ctx);

static lua_Integer for_each_handle(lua_State *L, probe_handle_fn fn, void *ctx) {
  ULONG_PTR value, last_open = 0;
  lua_Integer n = 0;
  for (value = 4; value < PROBE_HANDLE_MAX && value - last_open <= 4 * PROBE_HANDLE_GAP; value += 4) {
    DWORD flags;
    HANDLE h = (HANDLE)value;
    if (!GetHandleInformation(h, &flags)) continue;
    last_open = value;
    ++n;
    if (fn) fn(L, h, ctx);
  }
  return n;
}

/* probe.handles(): the number of handles this process holds, or nil when none can be seen.
   GetProcessHandleCount answers 0 under Wine, so the values are asked one by one. */
static int probe_handles(lua_State *L) {
  const lua_Integer n = for_each_handle(L, NULL, NULL);
  if (n == 0) return 0;
  lua_pushinteger(L, n);
  return 1;
}

/* One entry of probe.handle_list: [handle value] = "type name". */
static void push_handle_entry(lua_State *L, HANDLE h, void *ctx) {
  typedef LONG(WINAPI * object_fn)(HANDLE, int, PVOID, ULONG, PULONG);
  object_fn query = (object_fn)ctx;
  union {
    struct {
      USHORT length, maximum;
      PWSTR text;
    } name;
    char bytes[1024];
  } info;
  char type[600] = "?";
  int n = 1;
  if (query && query(h, 2 /* ObjectTypeInformation */, &info, sizeof info, NULL) == 0 && info.name.text)
    n = WideCharToMultiByte(CP_ACP, 0, info.name.text, info.name.length / 2, type, 100, NULL, NULL);
  /* The object's name too, where it has one (a key's path, a file's name). */
  if (n > 0 && n < 100 && query && query(h, 1 /* ObjectNameInformation */, &info, sizeof info, NULL) == 0 &&
      info.name.text && info.name.length) {
    type[n] = ' ';
    n = WideCharToMultiByte(CP_ACP, 0, info.name.text, info.name.length / 2, type + n + 1, 480, NULL, NULL) + n + 1;
  }
  type[n > 0 && n < (int)sizeof type ? n : 0] = '\0';
  lua_pushinteger(L, (lua_Integer)(ULONG_PTR)h);
  lua_pushstring(L, type);
  lua_settable(L, -3);
}

/* probe.handle_list(): {[handle value] = type name} for this process, so that the harness
   can say which kind of handle a test left open. */
static int probe_handle_list(lua_State *L) {
  void *query = (void *)GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryObject");
  lua_newtable(L);
  for_each_handle(L, push_handle_entry, query);
  return 1;
}

/* probe.warm(): makes the system DLLs open the handles they keep for the life of the
   process (the predefined registry keys, the profile mapping, user32's settings, the
   simulated network's C++ runtime), so that
   what a test file leaves open afterwards is its own. */
static int probe_warm(lua_State *L) {
  static const HKEY roots[] = {HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_USERS};
  char value[16];
  size_t i;
  for (i = 0; i < sizeof roots / sizeof roots[0]; ++i) {
    HKEY key;
    if (RegOpenKeyExA(roots[i], "Software", 0, KEY_READ, &key) == ERROR_SUCCESS) RegCloseKey(key);
  }
  GetPrivateProfileStringA("s", "k", "", value, sizeof value, "karvo-probe-missing.ini");
  GetSystemMetrics(SM_CXSCREEN);
  SystemParametersInfoA(SPI_GETWORKAREA, 0, value, 0);
  SystemParametersInfoA(SPI_GETBEEP, 0, value, 0);
  {
    int mouse[3];
    SystemParametersInfoA(SPI_GETMOUSE, 0, mouse, 0);
  }
  SystemParametersInfoA(SPI_GETKEYBOARDDELAY, 0, value, 0);
  {
    /* The simulated netapi32's C++ runtime makes its own objects at its first exception
       (a request refused for want of memory) and keeps them for the life of the process. */
    typedef DWORD(WINAPI * query_fn)(LPCWSTR, LPWSTR, DWORD, LPDWORD);
    HMODULE sim = GetModuleHandleW(L"netapi32.dll");
    query_fn query = sim ? (query_fn)(void (*)(void))GetProcAddress(sim, "NetSimQuery") : NULL;
    DWORD needed = 0;
    if (query) query(L"warm", NULL, 0, &needed);
  }
  (void)L;
  return 0;
}

/* probe.cfunction(f): the address of a C function as a number, so that a test can tell
   whether two table entries were registered from one native function. */
static int probe_cfunction(lua_State *L) {
  lua_CFunction f = lua_tocfunction(L, 1);
  if (!f) return 0;
  lua_pushnumber(L, (lua_Number)(ULONG_PTR)f);
  return 1;
}

/* probe.call_depth(f, ...): calls f and answers the stack height seen before and after,
   so a test can prove that a module function leaves nothing behind on a caller's stack. */
static int probe_call_depth(lua_State *L) {
  int before;
  luaL_checktype(L, 1, LUA_TFUNCTION);
  before = lua_gettop(L);
  lua_pushvalue(L, 1);
  lua_call(L, 0, 0);
  lua_pushinteger(L, before);
  lua_pushinteger(L, lua_gettop(L) - 1);
  return 2;
}

/* probe.registry_size(): live entries of the registry table. Released references stay
   behind as numbers (Lua's free list), so numbers under number keys do not count; nor do
   the entries with which Lua keeps each loaded C library for the life of the state. */
static int probe_registry_size(lua_State *L) {
  lua_Integer n = 0;
  lua_pushnil(L);
  while (lua_next(L, LUA_REGISTRYINDEX) != 0) {
    const int freed = lua_type(L, -2) == LUA_TNUMBER && lua_type(L, -1) == LUA_TNUMBER;
    const int library = lua_type(L, -2) == LUA_TSTRING && strncmp(lua_tostring(L, -2), "LOADLIB: ", 9) == 0;
    if (!freed && !library) ++n;
    lua_pop(L, 1);
  }
  lua_pushinteger(L, n);
  return 1;
}

/* probe.heap_in_use(): bytes in busy blocks of every heap of the process (the C runtime's
   included, where karvo.dll's C++ objects and the Lua state live), or nil when the system
   cannot walk them. Compare two counts taken after a full collection. */
static int probe_heap_in_use(lua_State *L) {
  HANDLE heaps[256];
  const DWORD count = GetProcessHeaps(256, heaps);
  double total = 0;
  DWORD i;
  if (count == 0 || count > 256) return 0;
  for (i = 0; i < count; ++i) {
    PROCESS_HEAP_ENTRY entry;
    if (!HeapLock(heaps[i])) return 0;
    memset(&entry, 0, sizeof entry);
    while (HeapWalk(heaps[i], &entry))
      if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) total += (double)entry.cbData;
    HeapUnlock(heaps[i]);
  }
  lua_pushnumber(L, total);
  return 1;
}

/* probe.threads(): the number of threads this process runs, or nil when the system cannot
   tell. */
static int probe_threads(lua_State *L) {
  const DWORD pid = GetCurrentProcessId();
  THREADENTRY32 te;
  lua_Integer n = 0;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  te.dwSize = sizeof te;
  if (Thread32First(snap, &te)) {
    do {
      if (te.th32OwnerProcessID == pid) ++n;
      te.dwSize = sizeof te;
    } while (Thread32Next(snap, &te));
  }
  CloseHandle(snap);
  lua_pushinteger(L, n);
  return 1;
}

/* probe.module(name): the file a loaded module of this process came from, or nil when no
   module of that name is loaded; so a test can tell a substitute DLL from the system's. */
static int probe_module(lua_State *L) {
  char path[MAX_PATH * 4];
  HMODULE module = GetModuleHandleA(luaL_checkstring(L, 1));
  DWORD n;
  if (!module) return 0;
  n = GetModuleFileNameA(module, path, sizeof path);
  if (n == 0 || n >= sizeof path) return 0;
  lua_pushlstring(L, path, n);
  return 1;
}

/* probe.alloclimit([extra]): from now on the state's allocations may grow its memory by at
   most `extra` bytes beyond what it holds now; further ones fail as an exhausted heap would.
   Without an argument the limit goes. Answers false where the host keeps its own
   allocator (LuaJIT). */
typedef struct {
  lua_Alloc f;
  void *ud;
  size_t used;
  size_t limit;
} AllocLimit;

static AllocLimit alloc_limit;

static void *limited_alloc(void *ud, void *ptr, size_t osize, size_t nsize) {
  AllocLimit *l = (AllocLimit *)ud;
  void *p;
  if (nsize > osize && l->used + (nsize - osize) > l->limit) return NULL;
  p = l->f(l->ud, ptr, osize, nsize);
  if (p || nsize == 0) l->used = l->used - osize + nsize;
  return p;
}

static int probe_alloclimit(lua_State *L) {
  void *ud = NULL;
  const lua_Alloc current = lua_getallocf(L, &ud);
  if (lua_isnoneornil(L, 1)) {
    if (current == limited_alloc) lua_setallocf(L, alloc_limit.f, alloc_limit.ud);
    lua_pushboolean(L, 1);
    return 1;
  }
  if (current != limited_alloc) {
    alloc_limit.f = current;
    alloc_limit.ud = ud;
  }
  alloc_limit.used = (size_t)lua_gc(L, LUA_GCCOUNT, 0) * 1024 + (size_t)lua_gc(L, LUA_GCCOUNTB, 0);
  alloc_limit.limit = alloc_limit.used + (size_t)luaL_checkinteger(L, 1);
  lua_setallocf(L, limited_alloc, &alloc_limit);
  {
    void *check = NULL;
    const int installed = lua_getallocf(L, &check) == limited_alloc;
    if (!installed) lua_setallocf(L, alloc_limit.f, alloc_limit.ud);
    lua_pushboolean(L, installed);
  }
  return 1;
}

static const luaL_Reg probe_functions[] = {
    {"module", probe_module},
    {"alloclimit", probe_alloclimit},
    {"threads", probe_threads},
    {"getcwd", probe_getcwd},
    {"handles", probe_handles},
    {"handle_list", probe_handle_list},
    {"cfunction", probe_cfunction},
    {"warm", probe_warm},
    {"call_depth", probe_call_depth},
    {"registry_size", probe_registry_size},
    {"heap_in_use", probe_heap_in_use},
    {NULL, NULL},
};

__declspec(dllexport) int luaopen_probe(lua_State *L) {
  luaL_register(L, "probe", probe_functions);
  return 1;
}
