/* Benchmark-only Lua module: the reference walk (a plain C loop over the same
   NetUserEnum buffer, calling the same Lua callback), the service's own cost, a clock,
   and the Lua stack's allocated size. */
#include <windows.h>
#include <lm.h>

#include <lauxlib.h>
#include <lua.h>
#include <lstate.h>

static LPWSTR unc(const char *server, WCHAR *buf, int size) {
  if (!server) return NULL;
  buf[0] = L'\\';
  buf[1] = L'\\';
  if (MultiByteToWideChar(CP_ACP, 0, server, -1, buf + 2, size - 2) == 0) buf[2] = 0;
  return buf;
}

/* ref_walk(server, callback) -> entries visited */
static int ref_walk(lua_State *L) {
  const char *server = luaL_optstring(L, 1, NULL);
  WCHAR wserver[300];
  LPBYTE buf = NULL;
  DWORD read = 0, total = 0, i;
  NET_API_STATUS status;
  char name[512];
  int failed = 0;
  luaL_checktype(L, 2, LUA_TFUNCTION);
  status = NetUserEnum(unc(server, wserver, 300), 0, FILTER_NORMAL_ACCOUNT, &buf, MAX_PREFERRED_LENGTH, &read,
                       &total, NULL);
  if (status != NERR_Success) return luaL_error(L, "NetUserEnum: %d", (int)status);
  for (i = 0; i < read && !failed; ++i) {
    const LPWSTR entry = ((USER_INFO_0 *)buf)[i].usri0_name;
    WideCharToMultiByte(CP_ACP, 0, entry, -1, name, sizeof name, NULL, NULL);
    lua_pushvalue(L, 2);
    lua_pushstring(L, name);
    if (lua_pcall(L, 1, 1, 0) != 0 || !lua_isnumber(L, -1)) failed = 1;
    else if (lua_tointeger(L, -1) == 0) failed = 2;
    lua_pop(L, 1);
  }
  NetApiBufferFree(buf);
  if (failed == 1) return luaL_error(L, "callback failed");
  lua_pushinteger(L, (lua_Integer)i);
  return 1;
}

/* enum_only(server) -> entries; the enumeration call and the release alone */
static int enum_only(lua_State *L) {
  const char *server = luaL_optstring(L, 1, NULL);
  WCHAR wserver[300];
  LPBYTE buf = NULL;
  DWORD read = 0, total = 0;
  NET_API_STATUS status = NetUserEnum(unc(server, wserver, 300), 0, FILTER_NORMAL_ACCOUNT, &buf,
                                      MAX_PREFERRED_LENGTH, &read, &total, NULL);
  if (status != NERR_Success) return luaL_error(L, "NetUserEnum: %d", (int)status);
  NetApiBufferFree(buf);
  lua_pushinteger(L, (lua_Integer)read);
  return 1;
}

/* Pushes a UTF-16 string as UTF-8 into the field `key` of the table on top (skipped when
   absent), as a record field. */
static void set_text(lua_State *L, const char *key, LPCWSTR value, char *buf, int size) {
  int n;
  if (!value) return;
  n = WideCharToMultiByte(CP_UTF8, 0, value, -1, buf, size, NULL, NULL);
  lua_pushlstring(L, buf, n > 0 ? (size_t)(n - 1) : 0);
  lua_setfield(L, -2, key);
}

/* users_floor(server, presize) -> array of the records kx.users builds, from the same
   NetUserEnum level-20 pages (following the resume handle); with presize, every table is
   made with room for what it holds (the floor), else grown from empty. */
static int users_floor(lua_State *L) {
  const char *server = luaL_optstring(L, 1, NULL);
  const int presize = lua_toboolean(L, 2);
  WCHAR wserver[300];
  LPWSTR s = unc(server, wserver, 300);
  DWORD resume = 0, read = 0, total = 0, i;
  int count = 0, table = 0;
  char text[1024];
  NET_API_STATUS status;
  do {
    LPBYTE buf = NULL;
    status = NetUserEnum(s, 20, FILTER_NORMAL_ACCOUNT, &buf, MAX_PREFERRED_LENGTH, &read, &total, &resume);
    if (status != NERR_Success && status != ERROR_MORE_DATA) return luaL_error(L, "NetUserEnum: %d", (int)status);
    if (!table) {
      lua_createtable(L, presize ? (int)total : 0, 0);
      table = lua_gettop(L);
    }
    for (i = 0; i < read; ++i) {
      const USER_INFO_20 *u = (const USER_INFO_20 *)buf + i;
      lua_createtable(L, 0, presize ? 6 : 0);
      set_text(L, "name", u->usri20_name, text, sizeof text);
      set_text(L, "fullname", u->usri20_full_name, text, sizeof text);
      set_text(L, "comment", u->usri20_comment, text, sizeof text);
      lua_pushnumber(L, (lua_Number)u->usri20_flags);
      lua_setfield(L, -2, "flags");
      lua_pushboolean(L, (u->usri20_flags & UF_ACCOUNTDISABLE) != 0);
      lua_setfield(L, -2, "disabled");
      lua_pushnumber(L, (lua_Number)u->usri20_user_id);
      lua_setfield(L, -2, "rid");
      lua_rawseti(L, table, ++count);
    }
    NetApiBufferFree(buf);
  } while (status == ERROR_MORE_DATA);
  return 1;
}

static void set_num(lua_State *L, const char *key, DWORD value) {
  lua_pushnumber(L, (lua_Number)value);
  lua_setfield(L, -2, key);
}

/* details_floor(server, level) -> array of the records kx.users builds with details, from
   the same NetUserEnum pages at level 2 or 3 (following the resume handle), every table
   made with room for what it holds. A level-3 entry begins with the level-2 one. With
   level 0 it first asks the server's type (NetServerGetInfo 101), as kx.user and kx.users
   do to choose the level: 3 for a server-class machine, else 2. */
static int details_floor(lua_State *L) {
  static const char *const privileges[] = {"guest", "user", "admin"};
  const char *server = luaL_optstring(L, 1, NULL);
  DWORD level = (DWORD)luaL_checkinteger(L, 2);
  size_t size;
  WCHAR wserver[300];
  LPWSTR s = unc(server, wserver, 300);
  if (level == 0) {
    LPBYTE info = NULL;
    DWORD type;
    NET_API_STATUS st = NetServerGetInfo(s, 101, &info);
    if (st != NERR_Success) return luaL_error(L, "NetServerGetInfo: %d", (int)st);
    type = ((SERVER_INFO_101 *)info)->sv101_type;
    NetApiBufferFree(info);
    level = (type & (SV_TYPE_DOMAIN_CTRL | SV_TYPE_DOMAIN_BAKCTRL | SV_TYPE_SERVER_NT)) ? 3 : 2;
  }
  size = level == 3 ? sizeof(USER_INFO_3) : sizeof(USER_INFO_2);
  DWORD resume = 0, read = 0, total = 0, i;
  int count = 0, table = 0;
  char text[1024];
  NET_API_STATUS status;
  do {
    LPBYTE buf = NULL;
    status = NetUserEnum(s, level, FILTER_NORMAL_ACCOUNT, &buf, MAX_PREFERRED_LENGTH, &read, &total, &resume);
    if (status != NERR_Success && status != ERROR_MORE_DATA) return luaL_error(L, "NetUserEnum: %d", (int)status);
    if (!table) {
      lua_createtable(L, (int)total, 0);
      table = lua_gettop(L);
    }
    for (i = 0; i < read; ++i) {
      const USER_INFO_2 *u = (const USER_INFO_2 *)(buf + i * size);
      const USER_INFO_3 *u3 = (const USER_INFO_3 *)u;
      lua_createtable(L, 0, 19);
      set_text(L, "name", u->usri2_name, text, sizeof text);
      set_text(L, "fullname", u->usri2_full_name, text, sizeof text);
      set_text(L, "comment", u->usri2_comment, text, sizeof text);
      if (level == 3) set_text(L, "profilepath", u3->usri3_profile, text, sizeof text);
      set_text(L, "scriptpath", u->usri2_script_path, text, sizeof text);
      if (level == 3) set_text(L, "homedrive", u3->usri3_home_dir_drive, text, sizeof text);
      set_text(L, "homepath", u->usri2_home_dir, text, sizeof text);
      if (u->usri2_priv <= 2) {
        lua_pushstring(L, privileges[u->usri2_priv]);
        lua_setfield(L, -2, "privilege");
      }
      set_num(L, "flags", u->usri2_flags);
      lua_pushboolean(L, (u->usri2_flags & UF_ACCOUNTDISABLE) != 0);
      lua_setfield(L, -2, "disabled");
      set_num(L, "level", level);
      if (level == 3) {
        set_num(L, "rid", u3->usri3_user_id);
        set_num(L, "primarygroup", u3->usri3_primary_group_id);
        lua_pushboolean(L, u3->usri3_password_expired != 0);
        lua_setfield(L, -2, "passwordexpired");
      }
      if (u->usri2_last_logon != 0) set_num(L, "lastlogon", u->usri2_last_logon);
      if (u->usri2_num_logons != 0xFFFFFFFFu) set_num(L, "logons", u->usri2_num_logons);
      if (u->usri2_bad_pw_count != 0xFFFFFFFFu) set_num(L, "badpasswords", u->usri2_bad_pw_count);
      set_num(L, "passwordage", u->usri2_password_age);
      if (u->usri2_acct_expires != TIMEQ_FOREVER) set_num(L, "expires", u->usri2_acct_expires);
      lua_rawseti(L, table, ++count);
    }
    NetApiBufferFree(buf);
  } while (status == ERROR_MORE_DATA);
  return 1;
}

/* clock() -> seconds from the performance counter */
static int bench_clock(lua_State *L) {
  LARGE_INTEGER now, freq;
  QueryPerformanceCounter(&now);
  QueryPerformanceFrequency(&freq);
  lua_pushnumber(L, (lua_Number)now.QuadPart / (lua_Number)freq.QuadPart);
  return 1;
}

/* stack_size() -> slots allocated for the calling state's stack */
static int stack_size(lua_State *L) {
  lua_pushinteger(L, (lua_Integer)L->stacksize);
  return 1;
}

static const luaL_Reg functions[] = {
    {"ref_walk", ref_walk}, {"enum_only", enum_only}, {"users_floor", users_floor}, {"details_floor", details_floor}, {"clock", bench_clock}, {"stack_size", stack_size}, {NULL, NULL}};

__declspec(dllexport) int luaopen_netbench(lua_State *L) {
  luaL_register(L, "netbench", functions);
  return 1;
}
