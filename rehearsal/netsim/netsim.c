/* Test-only Lua module "netsim": netsim.query(request [, "utf8"]) hands a text request to
   the simulated netapi32.dll's NetSimQuery and answers its text, or nil when the thing asked
   for is absent. Both texts are in the ANSI code page, or in UTF-8 when asked (the
   rehearsal kit's DOMAIN files and change reports are UTF-8). Plain C: a C++ runtime loaded after the harness's baseline would keep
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

static const luaL_Reg functions[] = {{"query", netsim_query}, {NULL, NULL}};

__declspec(dllexport) int luaopen_netsim(lua_State *L) {
  luaL_register(L, "netsim", functions);
  return 1;
}
