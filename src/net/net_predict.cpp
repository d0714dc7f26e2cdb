// What a read of the account database, the shares and the router's connections tells of a
// network change before it is made: each answers 0 when nothing seen stands in the way,
// else the status the real call answers for what was seen. The what-if mode calls them.
#include <cwchar>
#include <string>
#include <vector>

#include "files/drives.h"
#include "net/net_layer.h"
#include "net/net_ops.h"

namespace karvo::net {

namespace {

// The status a read left, 0 after success.
DWORD status_of(bool ok) noexcept { return ok ? 0 : GetLastError(); }

// 0 when the account exists; its status (2221, or why the server did not answer) if not.
DWORD user_status(const char* server, const char* name) noexcept {
  UserInfo info;
  return status_of(net_user_get_info(server, name, info));
}

DWORD group_status(const char* server, lua_Integer scope, const char* name) noexcept {
  unique_cstr comment;
  return status_of(net_group_get_comment(server, scope, name, comment));
}

bool group_missing(DWORD status) noexcept { return status == NERR_GroupNotFound || status == ERROR_NO_SUCH_ALIAS; }
DWORD group_exists_status(lua_Integer scope) noexcept { return scope ? ERROR_ALIAS_EXISTS : NERR_GroupExists; }

// The answer of a read that must find nothing: 0 when it found nothing, `exists` when it
// found the thing, the read's own status when the server did not answer.
DWORD must_be_free(DWORD status, bool (*missing)(DWORD), DWORD exists) noexcept {
  if (status == 0) return exists;
  return missing(status) ? 0 : status;
}

bool user_missing(DWORD status) noexcept { return status == NERR_UserNotFound; }
bool share_missing(DWORD status) noexcept { return status == NERR_NetNameNotFound; }

struct GroupSearch {
  const char* group;
  bool found;
};

int find_group(const char* name, void* context) noexcept {
  auto* search = static_cast<GroupSearch*>(context);
  if (same_account_name(name, search->group)) {
    search->found = true;
    return 0;
  }
  return 1;
}

bool same_text(const std::string& a, const char* b) noexcept { return b && same_account_name(a.c_str(), b); }

// 0 when the share exists; its status (2310, or why the server did not answer) if not.
DWORD share_status(const char* server, const char* name) noexcept {
  server_arg s(server);
  wide_arg n(name);
  if (!converted(s, n)) return ERROR_NOT_ENOUGH_MEMORY;
  ShareInfo info;
  return status_of(net_share_get_info(s.get(), n.get(), info));
}

// The names of a local group's members (LOCALGROUP_MEMBERS_INFO_3: DOMAIN\name).
bool keep_names(const void* entries, DWORD count, DWORD, void* context) noexcept {
  auto* names = static_cast<std::vector<std::wstring>*>(context);
  try {
    for (DWORD i = 0; i < count; ++i) {
      const wchar_t* n = static_cast<const LOCALGROUP_MEMBERS_INFO_3*>(entries)[i].lgrmi3_domainandname;
      names->emplace_back(n ? n : L"");
    }
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  return true;
}

}  // namespace

bool account_unknown(const wchar_t* server, const wchar_t* name) noexcept {
  if (!name || !*name || std::wcschr(name, L'\\') || std::wcschr(name, L'@')) return false;  // another domain's
  UserInfoW info;
  if (net_user_get_info(server, name, info)) return false;
  if (GetLastError() != NERR_UserNotFound) return false;  // the server did not say
  if (net_group_exists(server, 0, name)) return false;  // a global group may be a member
  // a machine that is no controller holds no global groups
  if (GetLastError() != NERR_GroupNotFound && GetLastError() != NERR_NotPrimary) return false;
  if (net_group_exists(server, 1, name)) return false;
  return GetLastError() == ERROR_NO_SUCH_ALIAS;
}

bool listed_member(const std::vector<std::wstring>& names, const wchar_t* member) noexcept {
  const bool bare = std::wcschr(member, L'\\') == nullptr;
  for (const auto& m : names) {
    if (same_account_name(m.c_str(), member)) return true;
    const size_t cut = m.find(L'\\');
    if (bare && cut != std::wstring::npos && same_account_name(m.c_str() + cut + 1, member)) return true;
  }
  return false;
}

DWORD predict_local_member(const wchar_t* server, const wchar_t* group, const wchar_t* member, bool add) noexcept {
  try {
    std::vector<std::wstring> names;
    const int walked = page_members(server, 1, group, 3, kToTheEnd, &keep_names, &names);
    if (walked != kWalkDone) return walked == kWalkFailed ? GetLastError() : 0;
    if (listed_member(names, member)) return add ? ERROR_MEMBER_IN_ALIAS : 0;
    if (account_unknown(server, member)) return ERROR_NO_SUCH_MEMBER;
    return add ? 0 : ERROR_MEMBER_NOT_IN_ALIAS;
  } catch (...) {
    return 0;
  }
}

DWORD predict_remote_share(const wchar_t* remote) noexcept {
  // "\\server\share[\path]": the server must answer and hold the share
  if (!remote || remote[0] != L'\\' || remote[1] != L'\\') return 0;
  try {
    const std::wstring unc(remote + 2);
    const size_t cut = unc.find(L'\\');
    if (cut == std::wstring::npos || cut == 0) return 0;
    const std::wstring server = L"\\\\" + unc.substr(0, cut);
    std::wstring share = unc.substr(cut + 1);
    share = share.substr(0, share.find(L'\\'));
    if (share.empty()) return 0;
    ShareInfo info;
    if (net_share_get_info(server.c_str(), share.c_str(), info)) return 0;
    const DWORD status = GetLastError();
    if (status == NERR_NetNameNotFound) return ERROR_BAD_NET_NAME;
    if (status == ERROR_BAD_NETPATH) return ERROR_BAD_NETPATH;
    return 0;
  } catch (...) {
    return 0;
  }
}

DWORD predict_connected(const wchar_t* name) noexcept {
  try {
    std::vector<WideConnection> connections;
    NetFailure failure;
    if (!list_connections(connections, failure)) return 0;
    for (const auto& c : connections)
      if (same_account_name(c.drive.c_str(), name) || same_account_name(c.remote.c_str(), name)) return 0;
    return ERROR_NOT_CONNECTED;
  } catch (...) {
    return 0;
  }
}

DWORD predict_user_add(const char* server, const char* name) noexcept {
  if (const DWORD status = must_be_free(user_status(server, name), user_missing, NERR_UserExists)) return status;
  // an account cannot take a group's name
  if (group_status(server, 1, name) == 0 || group_status(server, 0, name) == 0) return NERR_GroupExists;
  return 0;
}

DWORD predict_user_change(const char* server, const char* name) noexcept { return user_status(server, name); }

DWORD predict_user_rename(const char* server, const char* name, const char* new_name) noexcept {
  if (const DWORD status = user_status(server, name)) return status;
  if (same_account_name(name, new_name)) return 0;
  return must_be_free(user_status(server, new_name), user_missing, NERR_UserExists);
}

DWORD predict_group_add(const char* server, lua_Integer scope, const char* name) noexcept {
  if (const DWORD status = must_be_free(group_status(server, scope, name), group_missing, group_exists_status(scope)))
    return status;
  // a group cannot take an account's name
  return must_be_free(user_status(server, name), user_missing, NERR_UserExists);
}

DWORD predict_group_change(const char* server, lua_Integer scope, const char* name) noexcept {
  return group_status(server, scope, name);
}

DWORD predict_group_rename(const char* server, lua_Integer scope, const char* name, const char* new_name) noexcept {
  if (const DWORD status = group_status(server, scope, name)) return status;
  if (same_account_name(name, new_name)) return 0;
  return must_be_free(group_status(server, scope, new_name), group_missing, group_exists_status(scope));
}

// A global group's membership is read from the account's own list of groups; a local
// group's only as far as the group's existence, since its members may come from any
// trusted domain.
DWORD predict_member_change(const char* server, lua_Integer scope, const char* group, const char* member,
                            bool add) noexcept {
  if (const DWORD status = group_status(server, scope, group)) return status;
  if (!member) return 0;
  if (scope) {
    server_arg s(server);
    wide_arg g(group), m(member);
    if (!converted(s, g, m)) return 0;
    return predict_local_member(s.get(), g.get(), m.get(), add);
  }
  GroupSearch search{group, false};
  if (walk_user_groups(server, member, 0, find_group, &search) == kWalkFailed) return GetLastError();
  if (add && search.found) return NERR_UserInGroup;
  if (!add && !search.found) return NERR_UserNotInGroup;
  return 0;
}

DWORD predict_share_add(const char* server, const char* name) noexcept {
  return must_be_free(share_status(server, name), share_missing, NERR_DuplicateShare);
}

DWORD predict_share_delete(const char* server, const char* name) noexcept {
  return share_status(server, name);
}

DWORD predict_connect(const char* local, const char* remote) noexcept {
  try {
    std::vector<DriveConnection> connections;
    NetFailure failure;
    if (!list_connections(connections, failure)) return 0;  // the router will tell
    if (local && *local)
      for (const auto& c : connections)
        if (same_text(c.drive, local)) return ERROR_ALREADY_ASSIGNED;
    wide_arg r(remote);
    return converted(r) ? predict_remote_share(r.get()) : 0;
  } catch (...) {
    return 0;
  }
}

DWORD predict_disconnect(const char* name) noexcept {
  wide_arg n(name);
  return converted(n) && n.get() ? predict_connected(n.get()) : 0;
}

}  // namespace karvo::net
