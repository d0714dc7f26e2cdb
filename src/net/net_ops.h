// The single-call network operations behind the script functions. Each converts its
// arguments, makes its system call(s), stores the status as the last error and answers
// true on success.
#pragma once

#include <string>
#include <vector>

#include "net/net_layer.h"

namespace karvo::net {

// The six account strings, in their fixed order; null when absent.
constexpr int kUserFieldCount = 6;
extern const char* const kUserFieldNames[kUserFieldCount];
extern const DWORD kUserFieldLevels[kUserFieldCount];
struct UserFields {
  const char* value[kUserFieldCount] = {};
};
// Results of a read: owned copies, absent ones null. The numbers beside the six strings
// come from the same record; those of level 3 only are valid when level is 3.
struct UserInfo {
  unique_cstr value[kUserFieldCount];
  unique_cstr name;
  DWORD level = 0;
  DWORD priv = 0, flags = 0;
  DWORD user_id = 0, primary_group_id = 0, password_expired = 0;  // level 3
};

// The same record in UTF-16, with the logon figures of levels 2 and 3. Times are seconds
// since 1970 as the system gives them; a field it marks as never or unknown is absent
// (its have_ flag false).
struct UserInfoW {
  unique_wstr value[kUserFieldCount];
  unique_wstr name;
  DWORD level = 0;
  DWORD priv = 0, flags = 0;
  DWORD user_id = 0, primary_group_id = 0, password_expired = 0;  // level 3
  DWORD last_logon = 0, num_logons = 0, bad_pw_count = 0, password_age = 0, acct_expires = TIMEQ_FOREVER;
};
// The account strings and settings of a new account (wide, null when absent).
struct UserFieldsW {
  const wchar_t* value[kUserFieldCount] = {};
  DWORD flags = UF_SCRIPT;
};

// Wide forms: server is as the system takes it ("\\name" or null); names are UTF-16.
[[nodiscard]] bool net_user_add(const wchar_t* server, const wchar_t* name, const wchar_t* password,
                                const UserFieldsW& fields) noexcept;
[[nodiscard]] bool net_user_delete(const wchar_t* server, const wchar_t* name) noexcept;
[[nodiscard]] bool net_user_rename(const wchar_t* server, const wchar_t* name, const wchar_t* new_name) noexcept;
[[nodiscard]] bool net_user_get_info(const wchar_t* server, const wchar_t* name, UserInfoW& out) noexcept;
[[nodiscard]] bool net_user_set_info(const wchar_t* server, const wchar_t* name, int field,
                                     const wchar_t* value) noexcept;
[[nodiscard]] bool net_user_set_flags(const wchar_t* server, const wchar_t* name, DWORD flags) noexcept;
// Level 1003: an administrator's reset, no old password needed.
[[nodiscard]] bool net_user_set_password(const wchar_t* server, const wchar_t* name, const wchar_t* password) noexcept;
[[nodiscard]] bool net_user_change_password(const wchar_t* domain, const wchar_t* user, const wchar_t* old_password,
                                            const wchar_t* new_password) noexcept;
[[nodiscard]] bool net_group_add(const wchar_t* server, lua_Integer scope, const wchar_t* name,
                                 const wchar_t* comment) noexcept;
[[nodiscard]] bool net_group_delete(const wchar_t* server, lua_Integer scope, const wchar_t* name) noexcept;
[[nodiscard]] bool net_group_exists(const wchar_t* server, lua_Integer scope, const wchar_t* name) noexcept;
[[nodiscard]] bool net_group_set_comment(const wchar_t* server, lua_Integer scope, const wchar_t* name,
                                         const wchar_t* comment) noexcept;
[[nodiscard]] bool net_group_add_member(const wchar_t* server, lua_Integer scope, const wchar_t* group,
                                        const wchar_t* member) noexcept;
[[nodiscard]] bool net_group_delete_member(const wchar_t* server, lua_Integer scope, const wchar_t* group,
                                           const wchar_t* member) noexcept;
// A disk share; max_uses SHI_USES_UNLIMITED for no limit. With a descriptor the share
// is made at level 502 and carries it; without one at level 2, and the system gives it
// its own.
[[nodiscard]] bool net_share_add(const wchar_t* server, const wchar_t* name, const wchar_t* path,
                                 const wchar_t* remark, DWORD max_uses, PSECURITY_DESCRIPTOR sd = nullptr) noexcept;
[[nodiscard]] bool net_share_delete(const wchar_t* server, const wchar_t* name) noexcept;
[[nodiscard]] bool net_share_set_remark(const wchar_t* server, const wchar_t* name, const wchar_t* remark) noexcept;
[[nodiscard]] bool net_share_set_max_uses(const wchar_t* server, const wchar_t* name, DWORD max_uses) noexcept;
[[nodiscard]] wchar_t* current_domain_name_w() noexcept;
[[nodiscard]] wchar_t* net_get_dc_name(const wchar_t* server, const wchar_t* domain, bool any) noexcept;
// Account or group names compared as the system compares them (see same_account_name).
[[nodiscard]] bool same_account_name(const wchar_t* a, const wchar_t* b) noexcept;

[[nodiscard]] bool net_user_add(const char* server, const char* name, const char* password,
                                const UserFields& fields) noexcept;
[[nodiscard]] bool net_user_delete(const char* server, const char* name) noexcept;
[[nodiscard]] bool net_user_rename(const char* server, const char* name, const char* new_name) noexcept;
[[nodiscard]] bool net_user_get_info(const char* server, const char* name, UserInfo& out) noexcept;
// field is an index into kUserFieldNames.
[[nodiscard]] bool net_user_set_info(const char* server, const char* name, int field, const char* value) noexcept;
[[nodiscard]] bool net_user_change_password(const char* domain, const char* user, const char* old_password,
                                            const char* new_password) noexcept;
// The index of a field name (exact, case-sensitive), or -1.
[[nodiscard]] int user_field_index(const char* name) noexcept;
// True for the fields that are texts (full name, comment); the others name a path or drive.
[[nodiscard]] bool user_field_is_text(int field) noexcept;

[[nodiscard]] bool net_group_add(const char* server, lua_Integer scope, const char* name, const char* comment) noexcept;
[[nodiscard]] bool net_group_delete(const char* server, lua_Integer scope, const char* name) noexcept;
[[nodiscard]] bool net_group_rename(const char* server, lua_Integer scope, const char* name,
                                    const char* new_name) noexcept;
[[nodiscard]] bool net_group_get_comment(const char* server, lua_Integer scope, const char* name,
                                         unique_cstr& comment) noexcept;
[[nodiscard]] bool net_group_set_comment(const char* server, lua_Integer scope, const char* name,
                                         const char* comment) noexcept;
[[nodiscard]] bool net_group_add_member(const char* server, lua_Integer scope, const char* group,
                                        const char* member) noexcept;
[[nodiscard]] bool net_group_delete_member(const char* server, lua_Integer scope, const char* group,
                                           const char* member) noexcept;

// Account or group names compared as the system compares them: without letter case, by
// the system's casing table, whatever the C runtime's or the thread's locale. Names longer
// than the system allows (256 characters) compare unequal.
constexpr int kFoldedNameSize = 512;
[[nodiscard]] bool same_account_name(const char* a, const char* b) noexcept;

// ifmember's walk context.
struct MembershipTest {
  const char* target;
  int found;
};
int membership_visitor(const char* name, void* context) noexcept;

[[nodiscard]] bool net_share_add(const char* server, const char* name, const char* path, const char* remark) noexcept;
[[nodiscard]] bool net_share_delete(const char* server, const char* name) noexcept;
[[nodiscard]] bool net_send_message(const char* server, const char* recipient, const char* message) noexcept;
[[nodiscard]] char* current_domain_name() noexcept;
[[nodiscard]] char* net_get_dc_name(const char* server, const char* domain) noexcept;
// NetGetAnyDCName: any controller of a domain the server trusts directly.
[[nodiscard]] char* net_get_any_dc_name(const char* server, const char* domain) noexcept;

// One share as NetShareGetInfo 502 tells it.
struct ShareInfo {
  unique_wstr name, path, remark;
  DWORD type = 0, permissions = 0, max_uses = 0, current_uses = 0;
  std::vector<BYTE> security;  // the share's descriptor, self-relative; empty when it has none
};
[[nodiscard]] bool net_share_get_info(const wchar_t* server, const wchar_t* name, ShareInfo& out) noexcept;
[[nodiscard]] char* host_address(const char* host) noexcept;

// What-if predictions (net_predict.cpp): 0 when a read shows nothing in the way, else the
// status the real call answers for what it shows.
[[nodiscard]] DWORD predict_user_add(const char* server, const char* name) noexcept;
// delete, set info: the account must exist.
[[nodiscard]] DWORD predict_user_change(const char* server, const char* name) noexcept;
[[nodiscard]] DWORD predict_user_rename(const char* server, const char* name, const char* new_name) noexcept;
[[nodiscard]] DWORD predict_group_add(const char* server, lua_Integer scope, const char* name) noexcept;
// delete, set info: the group must exist.
[[nodiscard]] DWORD predict_group_change(const char* server, lua_Integer scope, const char* name) noexcept;
[[nodiscard]] DWORD predict_group_rename(const char* server, lua_Integer scope, const char* name,
                                         const char* new_name) noexcept;
[[nodiscard]] DWORD predict_member_change(const char* server, lua_Integer scope, const char* group,
                                          const char* member, bool add) noexcept;
[[nodiscard]] DWORD predict_share_add(const char* server, const char* name) noexcept;
[[nodiscard]] DWORD predict_share_delete(const char* server, const char* name) noexcept;
[[nodiscard]] DWORD predict_connect(const char* local, const char* remote) noexcept;
[[nodiscard]] DWORD predict_disconnect(const char* name) noexcept;
// The same reads for both tables, on UTF-16 names. account_unknown: true only when the
// server says that no account or group has the bare name (a qualified one is another
// domain's to tell). predict_local_member: a member already in the local group (1378), not
// in it (1377), an account that does not exist (1387). predict_remote_share: a server that
// does not answer (53) or lacks the share (67). predict_connected: no connection of that
// letter or remote name (2250).
[[nodiscard]] bool account_unknown(const wchar_t* server, const wchar_t* name) noexcept;
[[nodiscard]] bool listed_member(const std::vector<std::wstring>& names, const wchar_t* member) noexcept;
[[nodiscard]] DWORD predict_local_member(const wchar_t* server, const wchar_t* group, const wchar_t* member,
                                         bool add) noexcept;
[[nodiscard]] DWORD predict_remote_share(const wchar_t* remote) noexcept;
[[nodiscard]] DWORD predict_connected(const wchar_t* name) noexcept;

}  // namespace karvo::net
