// The simulated multiple-provider router: disk connections to shares of the simulated
// servers. The share "sealed" is refused by the provider with an extended error, so the
// module's extended-error report can be seen.
#include <windows.h>
#include <winnetwk.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "world.h"

using namespace netsim;

namespace {

const char kProvider[] = "Karvo Simulated Network";
// The provider's last error. The router keeps it per thread; the tests run on one thread,
// and thread-local storage would make the runtime keep thread objects open.
DWORD t_provider_code = 0;
// Written only when the sealed share is refused and not cleared by later calls, so it describes
// the last such refusal, not necessarily the last failure.
char t_description[256] = "";

// Null and "" both come back empty, so callers that must tell them apart test the original pointer
// as well.
std::wstring widen(const char* s) {
  if (!s) return L"";
  // The length -1 makes the count include the terminator: "Z:" gives 3, and the resize below trims
  // the string back to 2. A failed conversion gives 0 and ends as an empty string.
  const int n = MultiByteToWideChar(CP_ACP, 0, s, -1, nullptr, 0);
  std::wstring w(n > 0 ? static_cast<size_t>(n) : 1, L'\0');
  if (n > 0) MultiByteToWideChar(CP_ACP, 0, s, -1, &w[0], n);
  w.resize(wcslen(w.c_str()));
  return w;
}

bool is_device(const std::wstring& d) { return d.size() == 2 && iswalpha(d[0]) && d[1] == L':'; }

// Sets the thread's last error and returns the same code, so a caller can check either one.
DWORD fail(DWORD code) {
  SetLastError(code);
  return code;
}

}  // namespace

extern "C" {

DWORD WINAPI WNetAddConnection2A(LPNETRESOURCEA res, LPCSTR password, LPCSTR user, DWORD flags) {
  count_call(L"WNetAddConnection2A");
  // Held until return, so loading, checking and storing the world happen under one lock.
  Lock lock;
  World w;
  if (!load_world(w)) return fail(ERROR_NO_NETWORK);
  Record r(L"WNetAddConnection2A");
  // The arguments are recorded before they are validated, so a refused call still shows what was
  // passed. With a null res these fields are simply absent.
  if (res) {
    const std::wstring local = widen(res->lpLocalName), remote = widen(res->lpRemoteName);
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
  // The password is only recorded, through secret() instead of str(); no check below depends on
  // it.
  r.secret(L"lpPassword", password);
  const std::wstring wuser = widen(user);
  r.str(L"lpUserName", user ? wuser.c_str() : nullptr).num(L"dwFlags", flags).store();
  if (!res || !res->lpRemoteName) return fail(ERROR_INVALID_PARAMETER);
  if (res->dwType != RESOURCETYPE_DISK && res->dwType != RESOURCETYPE_ANY) return fail(ERROR_BAD_DEV_TYPE);
  const std::wstring local = widen(res->lpLocalName), remote = widen(res->lpRemoteName);
  // An empty local name is allowed and makes a connection without a device; such connections also
  // skip the duplicate check below.
  if (!local.empty() && !is_device(local)) return fail(ERROR_BAD_DEVICE);
  for (const auto& c : w.connections)
    if (!local.empty() && same_name(c.local, local)) return fail(ERROR_ALREADY_ASSIGNED);
  if (remote.size() < 3 || remote.compare(0, 2, L"\\\\") != 0) return fail(ERROR_BAD_NET_NAME);
  // The search starts after the two leading backslashes. For \\SRV1\data cut is 6, giving server
  // "SRV1" and share "data"; a cut of 2 would mean an empty server name.
  const size_t cut = remote.find(L'\\', 2);
  if (cut == std::wstring::npos || cut == 2) return fail(ERROR_BAD_NET_NAME);
  const std::wstring server = remote.substr(2, cut - 2), share = remote.substr(cut + 1);
  const Server* srv = nullptr;
  // A server stored without a name is the workstation and answers to computer_name().
  for (const auto& s : w.servers)
    if ((s.name.empty() && same_name(computer_name(), server)) || (!s.name.empty() && same_name(s.name, server)))
      srv = &s;
  if (!srv) return fail(ERROR_BAD_NETPATH);
  const Share* found = nullptr;
  for (const auto& sh : srv->shares)
    if (same_name(sh.name, share)) found = &sh;
  if (!found) return fail(ERROR_BAD_NET_NAME);
  // Reached only for a share that exists on the server. The code and text are set before returning
  // so that WNetGetLastErrorA can report them, and no connection is added.
  if (same_name(found->name, L"sealed")) {
    t_provider_code = 5;
    std::snprintf(t_description, sizeof t_description, "The share is sealed for maintenance.");
    return fail(ERROR_EXTENDED_ERROR);
  }
  Connection c;
  c.local = local;
  c.remote = remote;
  // This changes only the loaded copy; the connection exists for later calls once store_world
  // succeeds.
  w.connections.push_back(c);
  if (!store_world(w)) return fail(ERROR_NO_NETWORK);
  return NO_ERROR;
}

DWORD WINAPI WNetCancelConnection2A(LPCSTR name, DWORD flags, WINBOOL force) {
  count_call(L"WNetCancelConnection2A");
  Lock lock;
  World w;
  if (!load_world(w)) return fail(ERROR_NO_NETWORK);
  const std::wstring wname = widen(name);
  Record(L"WNetCancelConnection2A")
      .str(L"lpName", name ? wname.c_str() : nullptr)
      .num(L"dwFlags", flags)
      .num(L"fForce", force ? 1 : 0)
      .store();
  if (!name) return fail(ERROR_INVALID_PARAMETER);
  for (size_t i = 0; i < w.connections.size(); ++i) {
    const Connection& c = w.connections[i];
    // The name may be a device or a remote path. The empty check keeps an empty name from matching
    // a connection without a device. Only the first match is removed.
    if ((!c.local.empty() && same_name(c.local, wname)) || same_name(c.remote, wname)) {
      if (c.open_files && !force) return fail(ERROR_OPEN_FILES);
      // The erase invalidates c and shifts the later elements, so both paths below leave the loop
      // at once.
      w.connections.erase(w.connections.begin() + static_cast<std::ptrdiff_t>(i));
      if (!store_world(w)) return fail(ERROR_NO_NETWORK);
      return NO_ERROR;
    }
  }
  return fail(ERROR_NOT_CONNECTED);
}

DWORD WINAPI WNetGetLastErrorA(LPDWORD error, LPSTR error_buf, DWORD error_size, LPSTR name_buf, DWORD name_size) {
  // Returned directly, without fail(), so the thread's last error stays as it was. Zero sizes are
  // refused because snprintf needs room for the terminator.
  if (!error || !error_buf || !name_buf || error_size == 0 || name_size == 0) return ERROR_INVALID_PARAMETER;
  *error = t_provider_code;
  // Longer text is cut to fit and still terminated: a size of 10 yields "The share" for the sealed
  // message, and the result is still NO_ERROR.
  std::snprintf(error_buf, error_size, "%s", t_description);
  std::snprintf(name_buf, name_size, "%s", kProvider);
  return NO_ERROR;
}

}  // extern "C"
