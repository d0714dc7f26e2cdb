/* Test-only Lua module "netsim": netsim.query(request [, "utf8"]) hands a text request to
   the simulated netapi32.dll's NetSimQuery and answers its text, or nil when the thing asked
   for is absent. Both texts are in the ANSI code page, or in UTF-8 when asked (the
   rehearsal kit's DOMAIN files and change reports are UTF-8); netsim.limits bounds the
   memory, the allocation, the instructions and the time while a DOMAIN file loads, and
   netsim.fold compares names as the service does. Plain C: a C++ runtime loaded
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

/* limits(bytes, instructions [, total [, milliseconds]]): from now on the state may grow by
   at most bytes, allocate at most total bytes in all (freed or not: a string built again
   and again costs its copying each time), run at most that many instructions in this
   thread and for at most that many milliseconds (then an error); a growth beyond a bound
   is Lua's memory error. limits() lifts them all and answers which bound refused a growth
   ("memory" or "allocation"), else nothing. For reading untrusted data. */
static lua_Alloc base_alloc;
static void *base_ud;
static size_t mem_used, mem_limit, mem_budget, collected_at;
static double alloc_total, alloc_limit;
static const char *refused_by;
static lua_Integer max_instructions, instructions_run;
static DWORD started, max_ms;

/* The hook runs every this many instructions: often enough that a few slow instructions
   (comparing two long strings) cannot overrun the time bound by much. */
#define HOOK_STEP 100

static void *limited_alloc(void *ud, void *ptr, size_t osize, size_t nsize) {
  void *p;
  (void)ud;
  if (nsize > osize) {
    if (mem_used + (nsize - osize) > mem_limit) {
      refused_by = "memory";
      return NULL;
    }
    if (alloc_total + (double)(nsize - osize) > alloc_limit) {
      refused_by = "allocation";
      return NULL;
    }
  }
  p = base_alloc(base_ud, ptr, osize, nsize);
  if (p || nsize == 0) {
    mem_used = mem_used - osize + nsize;
    if (nsize > osize) alloc_total += (double)(nsize - osize);
  }
  return p;
}

static void count_hook(lua_State *L, lua_Debug *ar) {
  (void)ar;
  /* The collector reaches large garbage strings late (one bucket of the string table at a
     step): a full cycle whenever an eighth of the bound has grown since the last one keeps
     the memory bound a bound on what the chunk keeps. */
  if (mem_used > collected_at + mem_budget / 8) {
    lua_gc(L, LUA_GCCOLLECT, 0);
    collected_at = mem_used;
  }
  instructions_run += HOOK_STEP;
  if (instructions_run >= max_instructions) luaL_error(L, "more than %d instructions", (int)max_instructions);
  if (max_ms && GetTickCount() - started > max_ms)
    luaL_error(L, "more than %d seconds", (int)((max_ms + 999) / 1000));
}

static int netsim_limits(lua_State *L) {
  if (lua_isnoneornil(L, 1)) {
    const char *why = refused_by;
    if (base_alloc) lua_setallocf(L, base_alloc, base_ud);
    base_alloc = NULL;
    refused_by = NULL;
    lua_sethook(L, NULL, 0, 0);
    if (!why) return 0;
    lua_pushstring(L, why);
    return 1;
  }
  max_instructions = luaL_checkinteger(L, 2);
  alloc_limit = luaL_optnumber(L, 3, 1e300);
  max_ms = (DWORD)luaL_optnumber(L, 4, 0);
  if (!base_alloc) base_alloc = lua_getallocf(L, &base_ud);
  mem_used = (size_t)lua_gc(L, LUA_GCCOUNT, 0) * 1024 + (size_t)lua_gc(L, LUA_GCCOUNTB, 0);
  mem_budget = (size_t)luaL_checknumber(L, 1);
  mem_limit = mem_used + mem_budget;
  collected_at = mem_used;
  alloc_total = 0;
  refused_by = NULL;
  instructions_run = 0;
  started = GetTickCount();
  lua_setallocf(L, limited_alloc, NULL);
  lua_sethook(L, count_hook, LUA_MASKCOUNT, HOOK_STEP);
  return 0;
}

/* fold(text): the UTF-8 text upper-cased as the simulated account database compares names
   (the system's casing table), so a DOMAIN file's names are compared as the service will. */
static int netsim_fold(lua_State *L) {
  size_t len = 0;
  const char *text = luaL_checklstring(L, 1, &len);
  WCHAR *wide;
  char *folded;
  int n, m;
  if (len == 0 || len > 0x3FFFFFF) {
    lua_pushlstring(L, text, len);
    return 1;
  }
  /* The buffers are the state's own: an error on the way leaks nothing. */
  wide = (WCHAR *)lua_newuserdata(L, len * sizeof(WCHAR));
  n = MultiByteToWideChar(CP_UTF8, 0, text, (int)len, wide, (int)len);
  if (n > 0) n = LCMapStringW(LOCALE_SYSTEM_DEFAULT, LCMAP_UPPERCASE, wide, n, wide, n);
  m = n > 0 ? WideCharToMultiByte(CP_UTF8, 0, wide, n, NULL, 0, NULL, NULL) : 0;
  if (m <= 0) {
    lua_pushlstring(L, text, len); /* not convertible: compared as it is */
    return 1;
  }
  folded = (char *)lua_newuserdata(L, (size_t)m);
  if (WideCharToMultiByte(CP_UTF8, 0, wide, n, folded, m, NULL, NULL) != m) {
    lua_pushlstring(L, text, len);
    return 1;
  }
  lua_pushlstring(L, folded, (size_t)m);
  return 1;
}

static const luaL_Reg functions[] = {{"query", netsim_query}, {"limits", netsim_limits}, {"fold", netsim_fold}, {NULL, NULL}};

__declspec(dllexport) int luaopen_netsim(lua_State *L) {
  luaL_register(L, "netsim", functions);
  return 1;
}
