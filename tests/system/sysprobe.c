/* Test-only Lua module: what the system tests need to see from inside the process. */
#include <windows.h>

#include <lauxlib.h>
#include <lua.h>

/* sysprobe.cpu(): seconds of processor time the calling thread has used (user + kernel). */
static int sysprobe_cpu(lua_State *L) {
  FILETIME created, exited, kernel, user;
  ULARGE_INTEGER k, u;
  if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user)) return 0;
  k.LowPart = kernel.dwLowDateTime;
  k.HighPart = kernel.dwHighDateTime;
  u.LowPart = user.dwLowDateTime;
  u.HighPart = user.dwHighDateTime;
  lua_pushnumber(L, (lua_Number)(k.QuadPart + u.QuadPart) / 1e7);
  return 1;
}

/* sysprobe.window(title): a hidden top-level window of the calling thread; answers its
   handle as a number. sysprobe.enabled(handle), sysprobe.destroy(handle). */
static int sysprobe_window(lua_State *L) {
  const char *title = luaL_checkstring(L, 1);
  HWND w = CreateWindowExA(0, "STATIC", title, WS_OVERLAPPED, 0, 0, 10, 10, NULL, NULL, NULL, NULL);
  if (!w) return 0;
  lua_pushnumber(L, (lua_Number)(DWORD_PTR)w);
  return 1;
}

static HWND to_hwnd(lua_State *L) { return (HWND)(DWORD_PTR)luaL_checknumber(L, 1); }

static int sysprobe_enabled(lua_State *L) {
  lua_pushboolean(L, IsWindowEnabled(to_hwnd(L)));
  return 1;
}

static int sysprobe_destroy(lua_State *L) {
  lua_pushboolean(L, DestroyWindow(to_hwnd(L)));
  return 1;
}

static const luaL_Reg sysprobe_functions[] = {
    {"cpu", sysprobe_cpu},
    {"window", sysprobe_window},
    {"enabled", sysprobe_enabled},
    {"destroy", sysprobe_destroy},
    {NULL, NULL},
};

__declspec(dllexport) int luaopen_sysprobe(lua_State *L) {
  luaL_register(L, "sysprobe", sysprobe_functions);
  return 1;
}
