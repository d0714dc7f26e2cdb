// User accounts: add, delete, rename, read, change, list, change the password.
#include "net/net_bindings.h"
#include "net/net_ops.h"

namespace karvo::net {

// Manages user accounts for Lua scripts through the Windows NetUser calls. Six text fields are
// known by an index from 0 to 5, and that one order ties together the names here, the levels
// below, the value arrays of the field and info records, and the results of netusergetinfo;
// changing it in one place would put a text into the wrong field. Bindings check arguments, let
// the what-if mode step in before a change, then call narrow functions, which convert and pass on
// to wide ones. Creating and reading an account first probe the server to choose between record
// levels 2 and 3.
const char* const kUserFieldNames[kUserFieldCount] = {"fullname",   "comment",   "profilepath",
                                                      "scriptpath", "homedrive", "homepath"};
// Each entry is the NetUserSetInfo level that writes the field at the same index: "scriptpath" is
// index 3, so it is written at level 1009.
const DWORD kUserFieldLevels[kUserFieldCount] = {1011, 1007, 1052, 1009, 1053, 1006};

// True for full name and comment, which may hold free text. For the other four, l_netusersetinfo
// checks the value again as a name.
bool user_field_is_text(int field) noexcept { return field == 0 || field == 1; }

// The comparison is exact, so "FullName" is not found and gives -1. Callers must test for that
// before using the result as an index.
int user_field_index(const char* name) noexcept {
  for (int i = 0; i < kUserFieldCount; ++i)
    if (std::strcmp(name, kUserFieldNames[i]) == 0) return i;
  return -1;
}

// Builds one USER_INFO_3 record and submits it at level 3 or 2, as the probe decides. At level 2
// the profile path, home drive, primary group and forced password change are not sent, although
// the call may still succeed.
bool net_user_add(const wchar_t* server, const wchar_t* name, const wchar_t* password,
                  const UserFieldsW& fields) noexcept {
  bool server_class = false;
  // A failed probe ends the call here, since the record level cannot be chosen without its answer.
  if (!probe_server(const_cast<wchar_t*>(server), server_class)) return false;
  auto text = [&](int i) { return const_cast<wchar_t*>(fields.value[i]); };
  // Zeroed first, so every member not set below goes out as 0 or null.
  USER_INFO_3 u{};
  u.usri3_name = const_cast<wchar_t*>(name);
  u.usri3_password = const_cast<wchar_t*>(password);
  // NetUserAdd accepts no other privilege value for a new account; wider rights come from group
  // membership.
  u.usri3_priv = USER_PRIV_USER;
  u.usri3_home_dir = text(5);
  u.usri3_comment = text(1);
  u.usri3_flags = fields.flags;
  u.usri3_script_path = text(3);
  u.usri3_full_name = text(0);
  u.usri3_acct_expires = TIMEQ_FOREVER;
  u.usri3_max_storage = USER_MAXSTORAGE_UNLIMITED;
  // The system requires this group for an account created at level 3; other groups are joined
  // afterwards.
  u.usri3_primary_group_id = DOMAIN_GROUP_RID_USERS;
  u.usri3_profile = text(2);
  u.usri3_home_dir_drive = text(4);
  // Nonzero makes the user choose a new password at the first logon, where level 3 is used.
  u.usri3_password_expired = 1;
  // USER_INFO_2 is the first part of USER_INFO_3: at level 2 the rest is not read.
  DWORD parm_err = 0;
  return finish(NetUserAdd(server, server_class ? 3 : 2, reinterpret_cast<LPBYTE>(&u), &parm_err));
}

bool net_user_add(const char* server, const char* name, const char* password, const UserFields& fields) noexcept {
  server_arg wserver(server);
  wide_arg wname(name), full(fields.value[0]), comment(fields.value[1]), profile(fields.value[2]),
      script(fields.value[3]), drive(fields.value[4]), home(fields.value[5]);
  secret_arg wpassword(password);
  if (!converted(wserver, wname, full, comment, profile, script, drive, home, wpassword)) return false;
  UserFieldsW w;
  // Must follow the field index order, with the drive at 4 before the home path at 5. The wide
  // form receives bare pointers, so the converted arguments have to stay alive until it returns.
  const wide_arg* args[kUserFieldCount] = {&full, &comment, &profile, &script, &drive, &home};
  for (int i = 0; i < kUserFieldCount; ++i) w.value[i] = args[i]->get();
  return net_user_add(wserver.get(), wname.get(), wpassword.get(), w);
}

bool net_user_delete(const wchar_t* server, const wchar_t* name) noexcept { return finish(NetUserDel(server, name)); }

bool net_user_delete(const char* server, const char* name) noexcept {
  server_arg wserver(server);
  wide_arg wname(name);
  if (!converted(wserver, wname)) return false;
  return net_user_delete(wserver.get(), wname.get());
}

// Level 0 holds nothing but the name, and setting it renames the account. The SID stays the same,
// so group memberships and permissions granted to the account carry over.
bool net_user_rename(const wchar_t* server, const wchar_t* name, const wchar_t* new_name) noexcept {
  USER_INFO_0 record{};
  record.usri0_name = const_cast<wchar_t*>(new_name);
  DWORD parm_err = 0;
  return finish(NetUserSetInfo(server, name, 0, reinterpret_cast<LPBYTE>(&record), &parm_err));
}

bool net_user_rename(const char* server, const char* name, const char* new_name) noexcept {
  server_arg wserver(server);
  wide_arg wname(name), wnew(new_name);
  if (!converted(wserver, wname, wnew)) return false;
  return net_user_rename(wserver.get(), wname.get(), wnew.get());
}

// Reads one account at the level the probe allows and copies it into out, which is left alone when
// the probe or the read fails. The what-if predictions use the narrow form of this read to learn
// whether an account exists.
bool net_user_get_info(const wchar_t* server, const wchar_t* name, UserInfoW& out) noexcept {
  bool server_class = false;
  if (!probe_server(const_cast<wchar_t*>(server), server_class)) return false;
  unique_netbuf buf;
  const NET_API_STATUS status =
      NetUserGetInfo(server, name, server_class ? 3 : 2, reinterpret_cast<LPBYTE*>(buf.put()));
  if (status != NERR_Success) return finish(status);
  // The cast is used for both levels because they begin with the same members; which of them may
  // be read depends on server_class.
  const auto* u = static_cast<const USER_INFO_3*>(buf.get());
  if (!u) return finish(ERROR_INVALID_DATA);
  // Tells the caller which record was read, and so whether the members filled in the level 3
  // branch below carry an answer.
  out.level = server_class ? 3 : 2;
  out.name.reset(dup_wide(u->usri3_name));
  out.priv = u->usri3_priv;
  out.flags = u->usri3_flags;
  out.value[0].reset(dup_wide(u->usri3_full_name));
  out.value[1].reset(dup_wide(u->usri3_comment));
  out.value[3].reset(dup_wide(u->usri3_script_path));
  out.value[5].reset(dup_wide(u->usri3_home_dir));
  out.last_logon = u->usri3_last_logon;
  out.num_logons = u->usri3_num_logons;
  out.bad_pw_count = u->usri3_bad_pw_count;
  out.password_age = u->usri3_password_age;
  out.acct_expires = u->usri3_acct_expires;
  // Reading these members from a level 2 record would run past its end. At level 2 the fields at
  // index 2 and 4 keep what out held before.
  if (server_class) {  // only a level-3 record carries these
    out.value[2].reset(dup_wide(u->usri3_profile));
    out.value[4].reset(dup_wide(u->usri3_home_dir_drive));
    out.user_id = u->usri3_user_id;
    out.primary_group_id = u->usri3_primary_group_id;
    out.password_expired = u->usri3_password_expired;
  }
  // Every text has been duplicated by now, since the record's pointers die with this buffer.
  buf.reset();
  return finish(NERR_Success);
}

bool net_user_get_info(const char* server, const char* name, UserInfo& out) noexcept {
  server_arg wserver(server);
  wide_arg wname(name);
  if (!converted(wserver, wname)) return false;
  // A fresh wide record takes the answer, so out changes just after a successful read. Logon times
  // and counts, password age and account expiry are not passed on to the narrow record.
  UserInfoW w;
  if (!net_user_get_info(wserver.get(), wname.get(), w)) return false;
  out.level = w.level;
  out.name.reset(to_narrow(w.name.get()));
  for (int i = 0; i < kUserFieldCount; ++i) out.value[i].reset(to_narrow(w.value[i].get()));
  out.priv = w.priv;
  out.flags = w.flags;
  out.user_id = w.user_id;
  out.primary_group_id = w.primary_group_id;
  out.password_expired = w.password_expired;
  return finish(NERR_Success);
}

bool net_user_set_info(const wchar_t* server, const wchar_t* name, int field, const wchar_t* value) noexcept {
  // Guards the table lookup below: valid indexes run from 0 to kUserFieldCount - 1, and the -1 of
  // an unknown name is refused here.
  if (field < 0 || field >= kUserFieldCount) return finish(ERROR_INVALID_PARAMETER);
  // Every USER_INFO_10xx record of these levels is the one string pointer of its member.
  LPWSTR record = const_cast<wchar_t*>(value);
  DWORD parm_err = 0;
  // The address of the pointer is passed, not the text itself; otherwise the call would take the
  // first characters of the text as a pointer.
  return finish(NetUserSetInfo(server, name, kUserFieldLevels[field], reinterpret_cast<LPBYTE>(&record), &parm_err));
}

bool net_user_set_info(const char* server, const char* name, int field, const char* value) noexcept {
  if (field < 0 || field >= kUserFieldCount) return finish(ERROR_INVALID_PARAMETER);
  server_arg wserver(server);
  wide_arg wname(name), wvalue(value);
  if (!converted(wserver, wname, wvalue)) return false;
  return net_user_set_info(wserver.get(), wname.get(), field, wvalue.get());
}

// Replaces the whole set of flags rather than adding to it, so the current flags must be read
// first. To disable an account with flags 0x201, pass 0x201 | 0x2 = 0x203; passing 0x2 alone would
// drop the others.
bool net_user_set_flags(const wchar_t* server, const wchar_t* name, DWORD flags) noexcept {
  USER_INFO_1008 record{flags};
  DWORD parm_err = 0;
  return finish(NetUserSetInfo(server, name, 1008, reinterpret_cast<LPBYTE>(&record), &parm_err));
}

// Sets the password without asking for the old one, which needs administrative rights over the
// account. The text stays the caller's; the record's pointer to it is cleared once the call is
// done.
bool net_user_set_password(const wchar_t* server, const wchar_t* name, const wchar_t* password) noexcept {
  USER_INFO_1003 record{const_cast<wchar_t*>(password)};
  DWORD parm_err = 0;
  const bool ok = finish(NetUserSetInfo(server, name, 1003, reinterpret_cast<LPBYTE>(&record), &parm_err));
  record.usri1003_password = nullptr;
  return ok;
}

// Needs the old password, so users can change their own without administrative rights. A null
// domain or user stands for the caller's own logon domain or name.
bool net_user_change_password(const wchar_t* domain, const wchar_t* user, const wchar_t* old_password,
                              const wchar_t* new_password) noexcept {
  return finish(NetUserChangePassword(domain, user, old_password, new_password));
}

bool net_user_change_password(const char* domain, const char* user, const char* old_password,
                              const char* new_password) noexcept {
  wide_arg wdomain(domain), wuser(user);  // the domain takes no backslashes
  secret_arg wold(old_password), wnew(new_password);
  if (!converted(wdomain, wuser, wold, wnew)) return false;
  return net_user_change_password(wdomain.get(), wuser.get(), wold.get(), wnew.get());
}

namespace {

// Pushes kUserFieldCount values in field index order, or nothing when the read fails, so the
// caller can then push its single nil.
bool push_user_info(lua_State* L, const char* server, const char* name) {
  UserInfo info;
  if (!net_user_get_info(server, name, info)) return false;
  for (const auto& v : info.value) {
    // A missing text becomes nil instead of being skipped, which would shift the later results
    // into the wrong position.
    if (v) lua_pushstring(L, v.get());
    else lua_pushnil(L);
  }
  return true;
}

}  // namespace

// netuseradd([server], name, [fullname], [comment], [password], [profilepath],
//            [scriptpath], [homedrive], [homepath]) -> nothing
int l_netuseradd(lua_State* L) {
  const char* server = opt_name(L, 1);
  const char* name = check_name(L, 2);
  UserFields fields;
  fields.value[0] = opt_text(L, 3);  // full name and comment are texts
  fields.value[1] = opt_text(L, 4);
  const char* password = opt_text(L, 5);
  fields.value[2] = opt_name(L, 6);  // paths and the drive name something
  fields.value[3] = opt_name(L, 7);
  fields.value[4] = opt_name(L, 8);
  fields.value[5] = opt_name(L, 9);
  const NetArgs args{server, 0, name};
  if (whatif_command(L, whatif_call(kNetWhatif, "netuseradd"), &args)) return 0;
  if (!net_user_add(server, name, password, fields)) report_failure(L, "netuseradd");
  return 0;
}

// netuserdel([server], name) -> nothing
int l_netuserdel(lua_State* L) {
  const char* server = opt_name(L, 1);
  const char* name = check_name(L, 2);
  const NetArgs args{server, 0, name};
  if (whatif_command(L, whatif_call(kNetWhatif, "netuserdel"), &args)) return 0;
  if (!net_user_delete(server, name)) report_failure(L, "netuserdel");
  return 0;
}

// netuserrename([server], name, newname) -> nothing
int l_netuserrename(lua_State* L) {
  const char* server = opt_name(L, 1);
  const char* name = check_name(L, 2);
  const char* new_name = check_name(L, 3);
  const NetArgs args{server, 0, name, new_name};
  if (whatif_command(L, whatif_call(kNetWhatif, "netuserrename"), &args)) return 0;
  if (!net_user_rename(server, name, new_name)) report_failure(L, "netuserrename");
  return 0;
}

// netusergetinfo([server], name) -> fullname, comment, profilepath, scriptpath,
//                                  homedrive, homepath (each a string or nil) | nil
int l_netusergetinfo(lua_State* L) {
  const char* server = opt_name(L, 1);
  const char* name = check_name(L, 2);
  // Success returns six values, failure a single nil. As the full name may itself be nil, a script
  // cannot tell a failure from the first result alone.
  if (push_user_info(L, server, name)) return kUserFieldCount;
  report_failure(L, "netusergetinfo");
  lua_pushnil(L);
  return 1;
}

// netusersetinfo([server], name, field, value) -> nothing; field is one of fullname,
// comment, profilepath, scriptpath, homedrive, homepath
int l_netusersetinfo(lua_State* L) {
  const char* server = opt_name(L, 1);
  const char* name = check_name(L, 2);
  const char* field = check_name(L, 3);
  const char* value = check_text(L, 4);
  const int index = user_field_index(field);
  if (index < 0) return luaL_argerror(L, 3, "unknown parameter value.");
  // The value of a path or drive field names something; full name and comment are texts.
  if (!user_field_is_text(index)) (void)check_name(L, 4);
  const NetArgs args{server, 0, name};
  if (whatif_command(L, whatif_call(kNetWhatif, "netusersetinfo"), &args)) return 0;
  if (!net_user_set_info(server, name, index, value)) report_failure(L, "netusersetinfo");
  return 0;
}

// netuserenum([server], [callback]) -> nothing; callback(name) answers 0 to stop
int l_netuserenum(lua_State* L) {
  const char* server = opt_name(L, 1);
  // The callback is looked for at position 2; the shared walker picks the printing or the script
  // visitor for the walk.
  return run_any_walk(L, "netuserenum", 2, &print_name_visitor, &script_name_visitor,
                      [server](NameVisitor visit, void* context) { return walk_users(server, visit, context); });
}

// netuserchangepassword([domain], [user], oldpassword, newpassword) -> nothing
int l_netuserchangepassword(lua_State* L) {
  const char* domain = opt_name(L, 1);
  const char* user = opt_name(L, 2);
  const char* old_password = check_text(L, 3);
  const char* new_password = check_text(L, 4);
  if (whatif_command(L, whatif_call(kNetWhatif, "netuserchangepassword"))) return 0;
  if (!net_user_change_password(domain, user, old_password, new_password)) report_failure(L, "netuserchangepassword");
  return 0;
}

}  // namespace karvo::net
