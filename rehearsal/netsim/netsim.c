/* Test-only Lua module "netsim": netsim.query(request [, "utf8"]) hands a text request to
   the simulated netapi32.dll's NetSimQuery and answers its text, or nil when the thing asked
   for is absent. Both texts are in the ANSI code page, or in UTF-8 when asked (the
   rehearsal kit's DOMAIN files and change reports are UTF-8); netsim.limits bounds the
   memory and the instructions while a DOMAIN file loads. Plain C: a C++ runtime loaded
   after the harness's baseline would keep
   thread objects open for the rest of the process. */
#include <windows.h>

#include <string.h>

#include <lauxlib.h>
#include <lua.h>

typedef DWORD(WINAPI *query_fn)(LPCWSTR, LPWSTR, DWORD, LPDWORD);

static query_fn find_query(void) {
  HMODULE sim = GetModuleHandleW(L"netapi32.dll");
  return sim ? (query_fn)(void (*)(void))GetProcAddress(sim, "NetSimQuery") : NULL;
}

static int netsim_query(lua_State *L) {
  size_t len = 0;
  const char *request = luaL_checklstring(L, 1, &len);
  const char *encoding = luaL_optstring(L, 2, "ansi");
  const UINT cp = strcmp(encoding, "utf8") == 0 ? CP_UTF8 : CP_ACP;
  query_fn query = find_query();
  WCHAR *wrequest, *out = NULL;
  DWORD needed = 0, status, chars = 4096;
  int n;
  if (!query) return luaL_error(L, "the simulated network's netapi32.dll is not loaded");
  wrequest = (WCHAR *)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, (len + 1) * sizeof(WCHAR));
  if (!wrequest) return luaL_error(L, "out of memory");
  MultiByteToWideChar(cp, 0, request, (int)len, wrequest, (int)len + 1);
  for (;;) {
    out = (WCHAR *)HeapAlloc(GetProcessHeap(), 0, chars * sizeof(WCHAR));
    if (!out) break;
    status = query(wrequest, out, chars, &needed);
    if (status != 0 || needed <= chars) break;
    HeapFree(GetProcessHeap(), 0, out);
    out = NULL;
    chars = needed;
  }
  SecureZeroMemory(wrequest, len * sizeof(WCHAR));
  HeapFree(GetProcessHeap(), 0, wrequest);
  if (!out) return luaL_error(L, "out of memory");
  if (status != 0) {
    /* A refusal carries its reason; a thing that is absent carries none. */
    int results = 1;
    lua_pushnil(L);
    if (needed > 1 && needed <= chars) {
      n = WideCharToMultiByte(cp, 0, out, -1, NULL, 0, NULL, NULL);
      if (n > 0) {
        char *reason = (char *)HeapAlloc(GetProcessHeap(), 0, (SIZE_T)n);
        if (reason && WideCharToMultiByte(cp, 0, out, -1, reason, n, NULL, NULL) > 0) {
          lua_pushstring(L, reason);
          results = 2;
        }
        if (reason) HeapFree(GetProcessHeap(), 0, reason);
      }
    }
    HeapFree(GetProcessHeap(), 0, out);
    return results;
  }
  n = WideCharToMultiByte(cp, 0, out, -1, NULL, 0, NULL, NULL);
  {
    char *text = n > 0 ? (char *)HeapAlloc(GetProcessHeap(), 0, (SIZE_T)n) : NULL;
    if (text && WideCharToMultiByte(cp, 0, out, -1, text, n, NULL, NULL) > 0) {
      HeapFree(GetProcessHeap(), 0, out);
      lua_pushstring(L, text);
      HeapFree(GetProcessHeap(), 0, text);
      return 1;
    }
    if (text) HeapFree(GetProcessHeap(), 0, text);
  }
  HeapFree(GetProcessHeap(), 0, out);
  lua_pushliteral(L, "");
  return 1;
}

/* limits(bytes, instructions): from now on the state may grow by at most bytes (a growth
   beyond is Lua's memory error) and run at most that many instructions in this thread (then
   an error); limits() lifts both. For reading untrusted data. */
static lua_Alloc base_alloc;
static void *base_ud;
static size_t mem_used, mem_limit;
static lua_Integer max_instructions;

static void *limited_alloc(void *ud, void *ptr, size_t osize, size_t nsize) {
  void *p;
  (void)ud;
  if (nsize > osize && mem_used + (nsize - osize) > mem_limit) return NULL;
  p = base_alloc(base_ud, ptr, osize, nsize);
  if (p || nsize == 0) mem_used = mem_used - osize + nsize;
  return p;
}

static void count_hook(lua_State *L, lua_Debug *ar) {
  (void)ar;
  luaL_error(L, "more than %d instructions", (int)max_instructions);
}

static int netsim_limits(lua_State *L) {
  if (lua_isnoneornil(L, 1)) {
    if (base_alloc) lua_setallocf(L, base_alloc, base_ud);
    base_alloc = NULL;
    lua_sethook(L, NULL, 0, 0);
    return 0;
  }
  max_instructions = luaL_checkinteger(L, 2);
  if (!base_alloc) base_alloc = lua_getallocf(L, &base_ud);
  mem_used = (size_t)lua_gc(L, LUA_GCCOUNT, 0) * 1024 + (size_t)lua_gc(L, LUA_GCCOUNTB, 0);
  mem_limit = mem_used + (size_t)luaL_checknumber(L, 1);
  lua_setallocf(L, limited_alloc, NULL);
  lua_sethook(L, count_hook, LUA_MASKCOUNT, (int)max_instructions);
  return 0;
}

static const luaL_Reg functions[] = {{"query", netsim_query}, {"limits", netsim_limits}, {NULL, NULL}};

__declspec(dllexport) int luaopen_netsim(lua_State *L) {
  luaL_register(L, "netsim", functions);
  return 1;
}
