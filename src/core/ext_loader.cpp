// luaopen_karvo_ext: the karvo.ext table, found by Lua's loader for submodules in karvo.dll
// itself, so deployment stays one file.
#include <winsock2.h>
#include <windows.h>

#include <cstdio>

#include "core/ext.h"
#include "core/output.h"
#include "core/raii.h"
#include "core/registration.h"
#include "core/transcript.h"
#include "core/whatif.h"
#include "core/wide.h"

namespace karvo {

namespace {

constexpr DWORD kNetErrorFirst = 2100;  // the network management range
constexpr DWORD kNetErrorLast = 2999;
constexpr DWORD kMessageUnits = 1024;   // the system's longest texts are far shorter

// FormatMessageW of `code` into `text` (kMessageUnits), trailing line ends removed; the
// number of units, 0 when the source has no text for the code.
DWORD format_wide(DWORD flags, LPCVOID source, DWORD code, wchar_t* text) noexcept {
  // Inserts are never supplied: a message with %1 in it is shown as it stands.
  DWORD n = FormatMessageW(flags | FORMAT_MESSAGE_IGNORE_INSERTS, source, code, 0x0400, text, kMessageUnits, nullptr);
  if (n >= kMessageUnits) n = 0;
  while (n > 0 && (text[n - 1] == L'\r' || text[n - 1] == L'\n')) --n;
  return n;
}

// The text for `code` as the classic reports find it (the system's table, then the network
// message file), in UTF-16; 0 units when neither has one.
DWORD error_code_wide(DWORD code, wchar_t* text) noexcept {
  if (const DWORD n = format_wide(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code, text)) return n;
  if (code < kNetErrorFirst || code > kNetErrorLast) return 0;
  // Network statuses live in the system's network message file, not in its table.
  const unique_library netmsg(LoadLibraryExA("netmsg.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE));
  return netmsg ? format_wide(FORMAT_MESSAGE_FROM_HMODULE, netmsg.get(), code, text) : 0;
}

}  // namespace

int push_failure(lua_State* L, unsigned long code, const char* subject) {
  wchar_t text[kMessageUnits];
  const DWORD n = error_code_wide(code, text);
  lua_pushnil(L);
  if (subject) lua_pushfstring(L, "%s: ", subject);
  if (n > 0) {
    push_wide(L, text, static_cast<long>(n));
  } else {
    // As the classic reports say it (lua_pushfstring knows no unsigned or hexadecimal form).
    char fallback[64];
    std::snprintf(fallback, sizeof fallback, "Unknown error %lu (0x%lX)", code, code);
    lua_pushstring(L, fallback);
  }
  if (subject) lua_concat(L, 2);
  lua_pushnumber(L, static_cast<lua_Number>(code));
  return 3;
}

namespace {

int run_protected_push(lua_State* L) {
  const auto* p = static_cast<const ProtectedPush*>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  return p->call(L, p->push);
}

}  // namespace

int push_protected_runner(lua_State* L) {
  lua_pushcfunction(L, run_protected_push);
  return lua_gettop(L);
}

int push_failure_message(lua_State* L, const char* message, unsigned long code) {
  lua_pushnil(L);
  lua_pushstring(L, message);
  if (code != 0)
    lua_pushnumber(L, static_cast<lua_Number>(code));
  else
    lua_pushnil(L);
  return 3;
}

}  // namespace karvo

namespace {

const luaL_Reg* const kExtFamilies[] = {karvo::kCoreExt, karvo::kConfigExt, karvo::kSystemExt,
                                        karvo::kNetExt,  karvo::kFilesExt,  karvo::kAclExt, karvo::kWhatifExt,
                                        karvo::kFilesWorkersExt, karvo::kFilesChangeExt, karvo::kFilesContentsExt, karvo::kTranscriptExt,
                                        karvo::kNetChangeExt, karvo::kWhoExt};

}  // namespace

extern "C" __declspec(dllexport) int luaopen_karvo_ext(lua_State* L) {
  // The layer prints and reports through karvo's own channel, so karvo must be there.
  lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
  lua_getfield(L, -1, "karvo");
  const bool loaded = lua_istable(L, -1);
  lua_pop(L, 2);
  if (!loaded) {
    lua_pushcfunction(L, luaopen_karvo);
    lua_call(L, 0, 0);
  }
  lua_newtable(L);
  for (const luaL_Reg* family : kExtFamilies) luaL_register(L, nullptr, family);
  karvo::open_ensure(L, lua_gettop(L));
  lua_pushliteral(L, "3.0");
  lua_setfield(L, -2, "_version");
  return 1;
}
