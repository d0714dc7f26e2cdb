// Test-only Lua module "netsim": resets the simulated network's partition and shows
// what the service saw: buffers handed out and freed, the last record, the calls made,
// the messages sent, the connections and the stored accounts.
#include <windows.h>

#include <string>
#include <vector>

#include "world.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

using namespace netsim;

namespace {

std::string narrow(const std::wstring& w) {
  const int n = WideCharToMultiByte(CP_ACP, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? static_cast<size_t>(n) : 1, '\0');
  if (n > 0) WideCharToMultiByte(CP_ACP, 0, w.c_str(), -1, &s[0], n, nullptr, nullptr);
  s.resize(strlen(s.c_str()));
  return s;
}

std::wstring widen(const char* s) {
  const int n = MultiByteToWideChar(CP_ACP, 0, s, -1, nullptr, 0);
  std::wstring w(n > 0 ? static_cast<size_t>(n) : 1, L'\0');
  if (n > 0) MultiByteToWideChar(CP_ACP, 0, s, -1, &w[0], n);
  w.resize(wcslen(w.c_str()));
  return w;
}

void set_string(lua_State* L, const char* k, const std::wstring& v) {
  const std::string s = narrow(v);
  lua_pushstring(L, s.c_str());
  lua_setfield(L, -2, k);
}

void set_number(lua_State* L, const char* k, uint32_t v) {
  lua_pushnumber(L, static_cast<lua_Number>(v));
  lua_setfield(L, -2, k);
}

// The server a test names: nil for the workstation, else DC1, SRV1, ...
Server* find_server(World& w, const char* name) {
  if (!name) return &w.servers[0];
  for (auto& s : w.servers)
    if (!s.name.empty() && same_name(s.name, widen(name))) return &s;
  return nullptr;
}

// Strings built here are kept out of Lua's error path: every raising call comes first.
int l_reset(lua_State* L) {
  {
    Lock lock;
    reset_partition();
  }
  (void)L;
  return 0;
}

// buffers() -> allocated, freed, bad frees
int l_buffers(lua_State* L) {
  Lock lock;
  lua_pushnumber(L, read_counter(L"Allocated"));
  lua_pushnumber(L, read_counter(L"Freed"));
  lua_pushnumber(L, read_counter(L"BadFrees"));
  return 3;
}

// calls(function) -> how often the service was called
int l_calls(lua_State* L) {
  const std::wstring f = widen(luaL_checkstring(L, 1));
  Lock lock;
  lua_pushnumber(L, read_call_count(f.c_str()));
  return 1;
}

// record() -> {call = name, fields = {name = value}, order = {names...}}; a null pointer
// is false, a secret that was present is true.
int l_record(lua_State* L) {
  std::wstring text;
  {
    Lock lock;
    text = read_record();
  }
  lua_newtable(L);
  lua_newtable(L);  // fields
  lua_newtable(L);  // order
  int index = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(L'\n', pos);
    if (end == std::wstring::npos) end = text.size();
    const std::wstring line = text.substr(pos, end - pos);
    pos = end + 1;
    const size_t t1 = line.find(L'\t'), t2 = line.find(L'\t', t1 + 1);
    if (t1 == std::wstring::npos || t2 == std::wstring::npos) continue;
    const std::string name = narrow(line.substr(0, t1));
    const wchar_t kind = line[t1 + 1];
    const std::wstring value = line.substr(t2 + 1);
    if (name == "call") {
      const std::string v = narrow(value);
      lua_pushstring(L, v.c_str());
      lua_setfield(L, -4, "call");
      continue;
    }
    lua_pushstring(L, name.c_str());
    lua_rawseti(L, -2, ++index);
    lua_pushstring(L, name.c_str());
    if (kind == L's') lua_pushstring(L, narrow(value).c_str());
    else if (kind == L'u') lua_pushnumber(L, static_cast<lua_Number>(wcstoul(value.c_str(), nullptr, 10)));
    else lua_pushboolean(L, kind == L'h');
    // A repeated field (several members) keeps its first value.
    lua_pushvalue(L, -2);
    lua_rawget(L, -5);
    if (lua_isnil(L, -1)) {
      lua_pop(L, 1);
      lua_rawset(L, -4);
    } else {
      lua_pop(L, 3);
    }
  }
  lua_setfield(L, -3, "order");
  lua_setfield(L, -2, "fields");
  return 1;
}

// messages() -> list of {server, to, from, text, length}
int l_messages(lua_State* L) {
  World w;
  {
    Lock lock;
    if (!load_world(w)) return 0;
  }
  lua_newtable(L);
  int i = 0;
  for (const auto& m : w.messages) {
    lua_newtable(L);
    set_string(L, "server", m.server);
    set_string(L, "to", m.to);
    set_string(L, "from", m.from);
    set_string(L, "text", m.text);
    set_number(L, "length", m.length);
    lua_rawseti(L, -2, ++i);
  }
  return 1;
}

// connections() -> list of {localname, remote}
int l_connections(lua_State* L) {
  World w;
  {
    Lock lock;
    if (!load_world(w)) return 0;
  }
  lua_newtable(L);
  int i = 0;
  for (const auto& c : w.connections) {
    lua_newtable(L);
    set_string(L, "localname", c.local);
    set_string(L, "remote", c.remote);
    set_number(L, "open_files", c.open_files);
    lua_rawseti(L, -2, ++i);
  }
  return 1;
}

// open_files(name, count): marks the connection of a device as having files open.
int l_open_files(lua_State* L) {
  const char* name_arg = luaL_checkstring(L, 1);
  const lua_Integer count = luaL_optinteger(L, 2, 1);
  const std::wstring name = widen(name_arg);
  Lock lock;
  World w;
  bool found = false;
  if (load_world(w)) {
    for (auto& c : w.connections)
      if (same_name(c.local, name) || same_name(c.remote, name)) {
        c.open_files = static_cast<uint32_t>(count);
        found = true;
      }
    if (found) found = store_world(w);
  }
  lua_pushboolean(L, found);
  return 1;
}

// user(server, name) -> table of the stored account, or nil
int l_user(lua_State* L) {
  const char* server = luaL_optstring(L, 1, nullptr);
  const std::wstring name = widen(luaL_checkstring(L, 2));
  World w;
  {
    Lock lock;
    if (!load_world(w)) return 0;
  }
  Server* s = find_server(w, server);
  if (!s) return 0;
  for (const auto& a : s->accounts) {
    if (!same_name(a.name, name)) continue;
    lua_newtable(L);
    set_string(L, "name", a.name);
    set_string(L, "fullname", a.full_name);
    set_string(L, "comment", a.comment);
    set_string(L, "profilepath", a.profile);
    set_string(L, "scriptpath", a.script_path);
    set_string(L, "homedrive", a.home_drive);
    set_string(L, "homepath", a.home_dir);
    set_number(L, "priv", a.priv);
    set_number(L, "flags", a.flags);
    set_number(L, "primary_group_id", a.primary_group_id);
    set_number(L, "password_expired", a.password_expired);
    set_number(L, "password_set", a.password_set);
    return 1;
  }
  return 0;
}

// password_is(server, name, password) -> whether the stored hash matches
int l_password_is(lua_State* L) {
  const char* server = luaL_optstring(L, 1, nullptr);
  const char* name_arg = luaL_checkstring(L, 2);
  const char* pw_arg = luaL_checkstring(L, 3);
  const std::wstring name = widen(name_arg);
  std::wstring pw = widen(pw_arg);
  World w;
  bool match = false;
  {
    Lock lock;
    if (load_world(w))
      if (Server* s = find_server(w, server))
        for (const auto& a : s->accounts)
          if (same_name(a.name, name)) match = password_matches(a, pw.c_str());
  }
  SecureZeroMemory(&pw[0], pw.size() * sizeof(wchar_t));
  lua_pushboolean(L, match);
  return 1;
}

// members(server, scope, group) -> list of stored member names, or nil
int l_members(lua_State* L) {
  const char* server = luaL_optstring(L, 1, nullptr);
  const lua_Integer scope = luaL_checkinteger(L, 2);
  const char* group_arg = luaL_checkstring(L, 3);
  const std::wstring group = widen(group_arg);
  World w;
  {
    Lock lock;
    if (!load_world(w)) return 0;
  }
  Server* s = find_server(w, server);
  if (!s) return 0;
  for (const auto& g : scope ? s->local_groups : s->global_groups) {
    if (!same_name(g.name, group)) continue;
    lua_newtable(L);
    int i = 0;
    for (const auto& m : g.members) {
      lua_pushstring(L, narrow(m).c_str());
      lua_rawseti(L, -2, ++i);
    }
    return 1;
  }
  return 0;
}

// add_users(server, count, prefix): bulk accounts for the benchmark and long walks.
int l_add_users(lua_State* L) {
  const char* server = luaL_optstring(L, 1, nullptr);
  const lua_Integer count = luaL_checkinteger(L, 2);
  const char* prefix_arg = luaL_optstring(L, 3, "user");
  const std::wstring prefix = widen(prefix_arg);
  bool ok = false;
  {
    Lock lock;
    World w;
    if (load_world(w))
      if (Server* s = find_server(w, server)) {
        s->accounts.reserve(s->accounts.size() + static_cast<size_t>(count));
        for (lua_Integer i = 1; i <= count; ++i) {
          Account a;
          a.name = prefix + std::to_wstring(i);
          a.user_id = s->next_rid++;
          s->accounts.push_back(std::move(a));
        }
        ok = store_world(w);
      }
  }
  lua_pushboolean(L, ok);
  return 1;
}

// state_contains(text) -> whether the stored state holds text in UTF-16 anywhere, so a
// test can show that no password is kept in the clear
int l_state_contains(lua_State* L) {
  const char* text_arg = luaL_checkstring(L, 1);
  const std::wstring text = widen(text_arg);
  World w;
  bool found = false;
  {
    Lock lock;
    if (load_world(w)) {
      const std::vector<uint8_t> blob = serialize(w);
      const auto* p = reinterpret_cast<const uint8_t*>(text.data());
      const size_t n = text.size() * sizeof(wchar_t);
      for (size_t i = 0; n && i + n <= blob.size() && !found; ++i) found = memcmp(&blob[i], p, n) == 0;
    }
    const std::wstring record = read_record();
    found = found || (!text.empty() && record.find(text) != std::wstring::npos);
  }
  lua_pushboolean(L, found);
  return 1;
}

// computer() -> the name the workstation answers to
int l_computer(lua_State* L) {
  lua_pushstring(L, narrow(computer_name()).c_str());
  return 1;
}

const luaL_Reg kFunctions[] = {
    {"reset", l_reset},
    {"buffers", l_buffers},
    {"calls", l_calls},
    {"record", l_record},
    {"messages", l_messages},
    {"connections", l_connections},
    {"open_files", l_open_files},
    {"user", l_user},
    {"password_is", l_password_is},
    {"members", l_members},
    {"add_users", l_add_users},
    {"computer", l_computer},
    {"state_contains", l_state_contains},
    {nullptr, nullptr},
};

}  // namespace

extern "C" __declspec(dllexport) int luaopen_netsim(lua_State* L) {
  luaL_register(L, "netsim", kFunctions);
  return 1;
}
