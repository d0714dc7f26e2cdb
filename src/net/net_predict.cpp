// What a read of the account database, the shares and the router's connections tells of a
// network change before it is made: each answers 0 when nothing seen stands in the way,
// else the status the real call answers for what was seen. The what-if mode calls them.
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

}  // namespace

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
  return must_be_free(group_status(server, scope, name), group_missing, group_exists_status(scope));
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
  if (scope || !member) return 0;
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
    // "\\server\share[\path]": the server must answer and hold the share
    if (!remote || remote[0] != '\\' || remote[1] != '\\') return 0;
    const std::string unc(remote + 2);
    const size_t cut = unc.find('\\');
    if (cut == std::string::npos || cut == 0) return 0;
    const std::string server = unc.substr(0, cut);
    std::string share = unc.substr(cut + 1);
    share = share.substr(0, share.find('\\'));
    if (share.empty()) return 0;
    const DWORD status = share_status(server.c_str(), share.c_str());
    if (status == NERR_NetNameNotFound) return ERROR_BAD_NET_NAME;
    if (status == ERROR_BAD_NETPATH) return ERROR_BAD_NETPATH;
    return 0;
  } catch (...) {
    return 0;
  }
}

DWORD predict_disconnect(const char* name) noexcept {
  try {
    std::vector<DriveConnection> connections;
    NetFailure failure;
    if (!list_connections(connections, failure)) return 0;
    for (const auto& c : connections)
      if (same_text(c.drive, name) || same_text(c.remote, name)) return 0;
    return ERROR_NOT_CONNECTED;
  } catch (...) {
    return 0;
  }
}

}  // namespace karvo::net
