// The simulated multiple-provider router: disk connections to shares of the simulated
// servers, and their enumeration. The share "sealed" is refused by the provider with an
// extended error, so the module's extended-error report can be seen.
#include <windows.h>
#include <winnetwk.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <memory>
#include <string>
#include <vector>

#include "world.h"

using namespace netsim;

namespace {

const char kProvider[] = "Karvo Simulated Network";
const wchar_t kWideProvider[] = L"Karvo Simulated Network";
// The provider's last error. The router keeps it per thread; the tests run on one thread,
// and thread-local storage would make the runtime keep thread objects open.
DWORD t_provider_code = 0;
char t_description[256] = "";

std::wstring widen(const char* s) {
  if (!s) return L"";
  const int n = MultiByteToWideChar(CP_ACP, 0, s, -1, nullptr, 0);
  std::wstring w(n > 0 ? static_cast<size_t>(n) : 1, L'\0');
  if (n > 0) MultiByteToWideChar(CP_ACP, 0, s, -1, &w[0], n);
  w.resize(wcslen(w.c_str()));
  return w;
}

bool is_device(const std::wstring& d) { return d.size() == 2 && iswalpha(d[0]) && d[1] == L':'; }

DWORD fail(DWORD code) {
  SetLastError(code);
  return code;
}

std::string narrow(const std::wstring& w) {
  if (w.empty()) return std::string();
  const int n = WideCharToMultiByte(CP_ACP, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? static_cast<size_t>(n) : 1, '\0');
  if (n > 0) WideCharToMultiByte(CP_ACP, 0, w.c_str(), -1, &s[0], n, nullptr, nullptr);
  s.resize(strlen(s.c_str()));
  return s;
}

// An open enumeration: the connections as they stood when it was opened, and how many
// have been handed out. The handle is the address of one of these, known to the set below
// so that a stale or foreign handle is refused as the router refuses it.
struct Enumeration {
  std::vector<Connection> entries;
  size_t next = 0;
};
std::vector<std::unique_ptr<Enumeration>> g_enumerations;

Enumeration* find_enumeration(HANDLE h) {
  for (const auto& e : g_enumerations)
    if (e.get() == h) return e.get();
  return nullptr;
}


Server* find_server(World& w, const std::wstring& name) {
  for (auto& s : w.servers)
    if ((s.name.empty() && same_name(computer_name(), name)) || (!s.name.empty() && same_name(s.name, name)))
      return &s;
  return nullptr;
}

// The account a connection's user name means: "name" (the server's own, else its domain's),
// or "DOMAIN\name" with the server's or its domain's name.
Account* logon_account(World& w, Server& srv, const std::wstring& user) {
  const size_t cut = user.find(L'\\');
  const std::wstring dom = cut == std::wstring::npos ? std::wstring() : user.substr(0, cut);
  const std::wstring name = cut == std::wstring::npos ? user : user.substr(cut + 1);
  auto find_in = [&](Server& s) -> Account* {
    for (auto& a : s.accounts)
      if (same_name(a.name, name)) return &a;
    return nullptr;
  };
  Server* dc = nullptr;
  for (auto& s : w.servers)
    if (s.is_dc && !srv.domain.empty() && same_name(s.domain, srv.domain)) dc = &s;
  const std::wstring own = srv.is_dc ? srv.domain : (srv.name.empty() ? computer_name() : srv.name);
  if (dom.empty()) {
    if (Account* a = find_in(srv)) return a;
    return dc ? find_in(*dc) : nullptr;
  }
  if (same_name(own, dom)) return find_in(srv);
  if (dc && same_name(srv.domain, dom)) return find_in(*dc);
  return nullptr;
}

// Both routers' connection: local and remote as the caller named them (local empty for a
// deviceless one), the credentials null for the caller's own.
DWORD add_connection(bool have_res, DWORD type, bool have_remote, const std::wstring& local,
                     const std::wstring& remote, const wchar_t* password, const wchar_t* user, DWORD flags,
                     Record& r) {
  r.secret(L"lpPassword", password);
  r.str(L"lpUserName", user).num(L"dwFlags", flags).store();
  Lock lock;
  World w;
  if (!load_world(w)) return fail(ERROR_NO_NETWORK);
  if (!have_res || !have_remote) return fail(ERROR_INVALID_PARAMETER);
  if (type != RESOURCETYPE_DISK && type != RESOURCETYPE_ANY) return fail(ERROR_BAD_DEV_TYPE);
  if (!local.empty() && !is_device(local)) return fail(ERROR_BAD_DEVICE);
  for (const auto& c : w.connections)
    if (!local.empty() && same_name(c.local, local)) return fail(ERROR_ALREADY_ASSIGNED);
  // A letter the machine's own drives hold (C: and the like) is in use as well: the router
  // answers for it as for a connected one.
  if (!local.empty()) {
    const wchar_t letter = static_cast<wchar_t>(towupper(local[0]));
    if (letter >= L'A' && letter <= L'Z' && (GetLogicalDrives() >> (letter - L'A') & 1u))
      return fail(ERROR_ALREADY_ASSIGNED);
  }
  if (remote.size() < 3 || remote.compare(0, 2, L"\\\\") != 0) return fail(ERROR_BAD_NET_NAME);
  const size_t cut = remote.find(L'\\', 2);
  if (cut == std::wstring::npos || cut == 2) return fail(ERROR_BAD_NET_NAME);
  // A disk connection may name a folder inside the share (\\server\share\folder).
  const std::wstring server = remote.substr(2, cut - 2);
  const std::wstring share = remote.substr(cut + 1, remote.find(L'\\', cut + 1) - cut - 1);
  Server* srv = find_server(w, server);
  if (!srv) return fail(ERROR_BAD_NETPATH);
  const Share* found = nullptr;
  for (const auto& sh : srv->shares)
    if (same_name(sh.name, share)) found = &sh;
  if (!found) return fail(ERROR_BAD_NET_NAME);
  if (same_name(found->name, L"sealed")) {
    t_provider_code = 5;
    std::snprintf(t_description, sizeof t_description, "The share is sealed for maintenance.");
    return fail(ERROR_EXTENDED_ERROR);
  }
  // A named account logs on to the server: its logon or its bad password is counted.
  if (user && *user) {
    Account* a = logon_account(w, *srv, user);
    if (!a) return fail(ERROR_LOGON_FAILURE);
    if (!try_logon(*a, password)) {
      store_world(w);
      return fail(ERROR_LOGON_FAILURE);
    }
  }
  Connection c;
  c.local = local;
  c.remote = remote;
  w.connections.push_back(c);
  if (!store_world(w)) return fail(ERROR_NO_NETWORK);
  return NO_ERROR;
}

DWORD cancel_connection(const std::wstring& wname, bool have_name, bool force) {
  Lock lock;
  World w;
  if (!load_world(w)) return fail(ERROR_NO_NETWORK);
  if (!have_name) return fail(ERROR_INVALID_PARAMETER);
  for (size_t i = 0; i < w.connections.size(); ++i) {
    const Connection& c = w.connections[i];
    if ((!c.local.empty() && same_name(c.local, wname)) || same_name(c.remote, wname)) {
      if (c.open_files && !force) return fail(ERROR_OPEN_FILES);
      w.connections.erase(w.connections.begin() + static_cast<std::ptrdiff_t>(i));
      if (!store_world(w)) return fail(ERROR_NO_NETWORK);
      return NO_ERROR;
    }
  }
  return fail(ERROR_NOT_CONNECTED);
}

// Both routers' enumeration start.
DWORD open_enumeration(const wchar_t* function, DWORD scope, DWORD type, DWORD usage, bool container,
                       LPHANDLE handle) {
  Lock lock;
  World w;
  if (!load_world(w)) return fail(ERROR_NO_NETWORK);
  Record(function)
      .num(L"dwScope", scope)
      .num(L"dwType", type)
      .num(L"dwUsage", usage)
      .num(L"lpNetResource", container ? 1 : 0)
      .store();
  if (!handle) return fail(ERROR_INVALID_PARAMETER);
  // A test makes the provider refuse the enumeration with an error of its own by setting
  // this variable in its process, so the caller's extended-error answer can be seen.
  if (GetEnvironmentVariableW(L"KARVO_NETSIM_ENUM_REFUSAL", nullptr, 0) > 0) {
    t_provider_code = 7;
    std::snprintf(t_description, sizeof t_description, "The connection list is locked for maintenance.");
    return fail(ERROR_EXTENDED_ERROR);
  }
  // Only what the connections of this router can answer: the current ones.
  if (scope != RESOURCE_CONNECTED) return fail(ERROR_NOT_SUPPORTED);
  if (type != RESOURCETYPE_ANY && type != RESOURCETYPE_DISK && type != RESOURCETYPE_PRINT)
    return fail(ERROR_INVALID_PARAMETER);
  auto e = std::make_unique<Enumeration>();
  if (type != RESOURCETYPE_PRINT) e->entries = w.connections;  // every connection here is a disk
  *handle = e.get();
  g_enumerations.push_back(std::move(e));
  return NO_ERROR;
}

std::wstring as_is(const std::wstring& w) { return w; }

// Copies text into a buffer of `room` units, cut to fit, always ended.
void put_cut(wchar_t* out, DWORD room, const std::wstring& text) {
  const size_t units = text.size() < room ? text.size() : room - 1;
  wmemcpy(out, text.c_str(), units);
  out[units] = L'\0';
}

// Fills the buffer as the router does: the NETRESOURCE records first, their strings
// packed after them. As many whole entries as the count and the buffer allow; none fits:
// ERROR_MORE_DATA with the size one entry needs; nothing left: ERROR_NO_MORE_ITEMS.
template <class Resource, class Convert, class Char, size_t N>
DWORD enumerate(HANDLE handle, LPDWORD count, LPVOID buffer, LPDWORD size, Convert convert,
                const Char (&provider)[N]) {
  Enumeration* e = find_enumeration(handle);
  if (!e) return fail(ERROR_INVALID_HANDLE);
  if (!count || !buffer || !size) return fail(ERROR_INVALID_PARAMETER);
  if (e->next >= e->entries.size()) {
    *count = 0;
    return fail(ERROR_NO_MORE_ITEMS);
  }
  using text = std::basic_string<Char>;
  const DWORD want = *count;
  const size_t capacity = *size;
  auto* records = static_cast<Resource*>(buffer);
  char* bytes = static_cast<char*>(buffer);
  size_t strings = capacity;  // strings grow down from the end, in bytes
  DWORD given = 0;
  while (e->next < e->entries.size() && given < want) {
    const Connection& c = e->entries[e->next];
    const text local = convert(c.local), remote = convert(c.remote);
    const size_t need =
        ((local.empty() ? 0 : local.size() + 1) + remote.size() + 1) * sizeof(Char) + sizeof provider;
    const size_t records_end = (given + 1) * sizeof(Resource);
    if (records_end > strings || strings - records_end < need) {
      if (given == 0) {
        *size = static_cast<DWORD>(sizeof(Resource) + need);
        return fail(ERROR_MORE_DATA);
      }
      break;
    }
    auto put = [&](const Char* s, size_t units) {
      strings -= (units + 1) * sizeof(Char);
      std::memcpy(bytes + strings, s, (units + 1) * sizeof(Char));
      return reinterpret_cast<Char*>(bytes + strings);
    };
    Resource& r = records[given];
    r.dwScope = RESOURCE_CONNECTED;
    r.dwType = RESOURCETYPE_DISK;
    r.dwDisplayType = RESOURCEDISPLAYTYPE_SHARE;
    r.dwUsage = 0;
    r.lpProvider = put(provider, N - 1);
    r.lpRemoteName = put(remote.c_str(), remote.size());
    r.lpLocalName = local.empty() ? nullptr : put(local.c_str(), local.size());
    r.lpComment = nullptr;
    ++given;
    ++e->next;
  }
  *count = given;
  return NO_ERROR;
}

}  // namespace

extern "C" {

DWORD WINAPI WNetAddConnection2A(LPNETRESOURCEA res, LPCSTR password, LPCSTR user, DWORD flags) {
  count_call(L"WNetAddConnection2A");
  Record r(L"WNetAddConnection2A");
  const std::wstring local = res ? widen(res->lpLocalName) : L"", remote = res ? widen(res->lpRemoteName) : L"";
  if (res) {
    const std::wstring comment = widen(res->lpComment), provider = widen(res->lpProvider);
    r.num(L"dwScope", res->dwScope)
        .num(L"dwType", res->dwType)
        .num(L"dwDisplayType", res->dwDisplayType)
        .num(L"dwUsage", res->dwUsage)
        .str(L"lpLocalName", res->lpLocalName ? local.c_str() : nullptr)
        .str(L"lpRemoteName", res->lpRemoteName ? remote.c_str() : nullptr)
        .str(L"lpComment", res->lpComment ? comment.c_str() : nullptr)
        .str(L"lpProvider", res->lpProvider ? provider.c_str() : nullptr);
  }
  std::wstring wpassword = widen(password);
  const std::wstring wuser = widen(user);
  const DWORD status = add_connection(res != nullptr, res ? res->dwType : 0, res && res->lpRemoteName, local, remote,
                                      password ? wpassword.c_str() : nullptr, user ? wuser.c_str() : nullptr, flags, r);
  if (!wpassword.empty()) SecureZeroMemory(&wpassword[0], wpassword.size() * sizeof(wchar_t));
  return status;
}

DWORD WINAPI WNetAddConnection2W(LPNETRESOURCEW res, LPCWSTR password, LPCWSTR user, DWORD flags) {
  count_call(L"WNetAddConnection2W");
  Record r(L"WNetAddConnection2W");
  if (res)
    r.num(L"dwScope", res->dwScope)
        .num(L"dwType", res->dwType)
        .num(L"dwDisplayType", res->dwDisplayType)
        .num(L"dwUsage", res->dwUsage)
        .str(L"lpLocalName", res->lpLocalName)
        .str(L"lpRemoteName", res->lpRemoteName)
        .str(L"lpComment", res->lpComment)
        .str(L"lpProvider", res->lpProvider);
  const std::wstring local = res && res->lpLocalName ? res->lpLocalName : L"";
  const std::wstring remote = res && res->lpRemoteName ? res->lpRemoteName : L"";
  return add_connection(res != nullptr, res ? res->dwType : 0, res && res->lpRemoteName, local, remote, password, user,
                        flags, r);
}

DWORD WINAPI WNetCancelConnection2A(LPCSTR name, DWORD flags, WINBOOL force) {
  count_call(L"WNetCancelConnection2A");
  const std::wstring wname = widen(name);
  Record(L"WNetCancelConnection2A")
      .str(L"lpName", name ? wname.c_str() : nullptr)
      .num(L"dwFlags", flags)
      .num(L"fForce", force ? 1 : 0)
      .store();
  return cancel_connection(wname, name != nullptr, force != 0);
}

DWORD WINAPI WNetCancelConnection2W(LPCWSTR name, DWORD flags, WINBOOL force) {
  count_call(L"WNetCancelConnection2W");
  Record(L"WNetCancelConnection2W").str(L"lpName", name).num(L"dwFlags", flags).num(L"fForce", force ? 1 : 0).store();
  return cancel_connection(name ? name : L"", name != nullptr, force != 0);
}

// The remote name of a connected device; ERROR_MORE_DATA with the units needed when the
// buffer is short, ERROR_NOT_CONNECTED when the device is free.
DWORD WINAPI WNetGetConnectionW(LPCWSTR local, LPWSTR remote, LPDWORD length) {
  count_call(L"WNetGetConnectionW");
  Lock lock;
  World w;
  if (!load_world(w)) return fail(ERROR_NO_NETWORK);
  if (!local || !length || (!remote && *length)) return fail(ERROR_INVALID_PARAMETER);
  if (!is_device(local)) return fail(ERROR_BAD_DEVICE);
  for (const auto& c : w.connections) {
    if (c.local.empty() || !same_name(c.local, local)) continue;
    if (*length < c.remote.size() + 1) {
      *length = static_cast<DWORD>(c.remote.size() + 1);
      return fail(ERROR_MORE_DATA);
    }
    wmemcpy(remote, c.remote.c_str(), c.remote.size() + 1);
    return NO_ERROR;
  }
  return fail(ERROR_NOT_CONNECTED);
}

DWORD WINAPI WNetOpenEnumA(DWORD scope, DWORD type, DWORD usage, LPNETRESOURCEA container, LPHANDLE handle) {
  count_call(L"WNetOpenEnumA");
  return open_enumeration(L"WNetOpenEnumA", scope, type, usage, container != nullptr, handle);
}

DWORD WINAPI WNetOpenEnumW(DWORD scope, DWORD type, DWORD usage, LPNETRESOURCEW container, LPHANDLE handle) {
  count_call(L"WNetOpenEnumW");
  return open_enumeration(L"WNetOpenEnumW", scope, type, usage, container != nullptr, handle);
}

DWORD WINAPI WNetEnumResourceA(HANDLE handle, LPDWORD count, LPVOID buffer, LPDWORD size) {
  count_call(L"WNetEnumResourceA");
  return enumerate<NETRESOURCEA>(handle, count, buffer, size, narrow, kProvider);
}

DWORD WINAPI WNetEnumResourceW(HANDLE handle, LPDWORD count, LPVOID buffer, LPDWORD size) {
  count_call(L"WNetEnumResourceW");
  return enumerate<NETRESOURCEW>(handle, count, buffer, size, as_is, kWideProvider);
}

DWORD WINAPI WNetCloseEnum(HANDLE handle) {
  count_call(L"WNetCloseEnum");
  for (size_t i = 0; i < g_enumerations.size(); ++i) {
    if (g_enumerations[i].get() == handle) {
      g_enumerations.erase(g_enumerations.begin() + static_cast<std::ptrdiff_t>(i));
      return NO_ERROR;
    }
  }
  return fail(ERROR_INVALID_HANDLE);
}

DWORD WINAPI WNetGetLastErrorA(LPDWORD error, LPSTR error_buf, DWORD error_size, LPSTR name_buf, DWORD name_size) {
  if (!error || !error_buf || !name_buf || error_size == 0 || name_size == 0) return ERROR_INVALID_PARAMETER;
  *error = t_provider_code;
  std::snprintf(error_buf, error_size, "%s", t_description);
  std::snprintf(name_buf, name_size, "%s", kProvider);
  return NO_ERROR;
}

DWORD WINAPI WNetGetLastErrorW(LPDWORD error, LPWSTR error_buf, DWORD error_size, LPWSTR name_buf, DWORD name_size) {
  if (!error || !error_buf || !name_buf || error_size == 0 || name_size == 0) return ERROR_INVALID_PARAMETER;
  *error = t_provider_code;
  put_cut(error_buf, error_size, widen(t_description));
  put_cut(name_buf, name_size, kWideProvider);
  return NO_ERROR;
}

}  // extern "C"
