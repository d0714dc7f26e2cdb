// Groups and membership, local (scope nonzero) or global (scope 0); never both.
#include "net/net_bindings.h"
#include "net/net_ops.h"

#include <cwchar>

namespace karvo::net {

// Changes and reads Windows groups through the NetGroup and NetLocalGroup calls and offers the
// results to Lua scripts. A script function that makes a change checks its arguments, gives
// whatif_command the chance to answer instead, then calls a narrow helper that converts the
// strings to UTF-16, picks the API family by scope and passes the status through finish. A false
// result from a helper leads to report_failure. The listing functions hand a visitor to a walk
// instead, and the membership test uses a visitor that stops at the first matching name.
bool net_group_add(const wchar_t* server, lua_Integer scope, const wchar_t* name, const wchar_t* comment) noexcept {
  bool server_class = false;  // only the probe's success counts here
  // A failed probe returns without calling finish, so no group call is attempted on that server.
  if (!probe_server(const_cast<wchar_t*>(server), server_class)) return false;
  DWORD parm_err = 0;
  if (scope) {
    LOCALGROUP_INFO_1 record{const_cast<wchar_t*>(name), const_cast<wchar_t*>(comment)};
    return finish(NetLocalGroupAdd(server, 1, reinterpret_cast<LPBYTE>(&record), &parm_err));
  }
  GROUP_INFO_1 record{const_cast<wchar_t*>(name), const_cast<wchar_t*>(comment)};
  return finish(NetGroupAdd(server, 1, reinterpret_cast<LPBYTE>(&record), &parm_err));
}

// Narrow front end of the wide overload. The converted strings are locals that own their buffers,
// so the pointers from get() stay good until the inner call has returned.
bool net_group_add(const char* server, lua_Integer scope, const char* name, const char* comment) noexcept {
  server_arg wserver(server);
  wide_arg wname(name), wcomment(comment);
  if (!converted(wserver, wname, wcomment)) return false;
  return net_group_add(wserver.get(), scope, wname.get(), wcomment.get());
}

// Any nonzero scope, 1 or -1 alike, deletes the local group; only 0 reaches NetGroupDel. A group
// of the same name in the other family is left alone.
bool net_group_delete(const wchar_t* server, lua_Integer scope, const wchar_t* name) noexcept {
  return finish(scope ? NetLocalGroupDel(server, name) : NetGroupDel(server, name));
}

bool net_group_delete(const char* server, lua_Integer scope, const char* name) noexcept {
  server_arg wserver(server);
  wide_arg wname(name);
  if (!converted(wserver, wname)) return false;
  return net_group_delete(wserver.get(), scope, wname.get());
}

// Asks for level 0, the name alone, because only the status matters. False covers any failure of
// the query, such as denied access, and not just a missing group.
bool net_group_exists(const wchar_t* server, lua_Integer scope, const wchar_t* name) noexcept {
  unique_netbuf buf;
  const NET_API_STATUS status = scope ? NetLocalGroupGetInfo(server, name, 0, reinterpret_cast<LPBYTE*>(buf.put()))
                                      : NetGroupGetInfo(server, name, 0, reinterpret_cast<LPBYTE*>(buf.put()));
  // The status is already held in a local, so the buffer can go first and finish remains the last
  // call made here.
  buf.reset();
  return finish(status);
}

// Renaming is a set-info call at level 0, whose record holds nothing but the name: wname finds the
// group and the record carries its new name.
bool net_group_rename(const char* server, lua_Integer scope, const char* name, const char* new_name) noexcept {
  server_arg wserver(server);
  wide_arg wname(name), wnew(new_name);
  if (!converted(wserver, wname, wnew)) return false;
  DWORD parm_err = 0;
  if (scope) {
    LOCALGROUP_INFO_0 record{wnew.get()};
    return finish(NetLocalGroupSetInfo(wserver.get(), wname.get(), 0, reinterpret_cast<LPBYTE>(&record), &parm_err));
  }
  GROUP_INFO_0 record{wnew.get()};
  return finish(NetGroupSetInfo(wserver.get(), wname.get(), 0, reinterpret_cast<LPBYTE>(&record), &parm_err));
}

// On success comment may still be empty, since it takes whatever to_narrow returns; the return
// value tells only whether the group could be read.
bool net_group_get_comment(const char* server, lua_Integer scope, const char* name, unique_cstr& comment) noexcept {
  server_arg wserver(server);
  wide_arg wname(name);
  if (!converted(wserver, wname)) return false;
  bool server_class = false;
  if (!probe_server(wserver.get(), server_class)) return false;
  unique_netbuf buf;
  const NET_API_STATUS status =
      scope ? NetLocalGroupGetInfo(wserver.get(), wname.get(), 1, reinterpret_cast<LPBYTE*>(buf.put()))
            : NetGroupGetInfo(wserver.get(), wname.get(), 1, reinterpret_cast<LPBYTE*>(buf.put()));
  if (status != NERR_Success) return finish(status);
  // LOCALGROUP_INFO_1 and GROUP_INFO_1 both hold the name and then the comment.
  const auto* info = static_cast<const GROUP_INFO_1*>(buf.get());
  // The text is converted before the release below, because info points into the buffer that buf
  // owns.
  comment.reset(to_narrow(info->grpi1_comment));
  buf.reset();
  return finish(NERR_Success);
}

bool net_group_set_comment(const wchar_t* server, lua_Integer scope, const wchar_t* name,
                           const wchar_t* comment) noexcept {
  DWORD parm_err = 0;
  if (scope) {
    LOCALGROUP_INFO_1002 record{const_cast<wchar_t*>(comment)};
    return finish(NetLocalGroupSetInfo(server, name, 1002, reinterpret_cast<LPBYTE>(&record), &parm_err));
  }
  GROUP_INFO_1002 record{const_cast<wchar_t*>(comment)};
  return finish(NetGroupSetInfo(server, name, 1002, reinterpret_cast<LPBYTE>(&record), &parm_err));
}

bool net_group_set_comment(const char* server, lua_Integer scope, const char* name, const char* comment) noexcept {
  server_arg wserver(server);
  wide_arg wname(name), wcomment(comment);
  if (!converted(wserver, wname, wcomment)) return false;
  return net_group_set_comment(wserver.get(), scope, wname.get(), wcomment.get());
}

bool net_group_add_member(const wchar_t* server, lua_Integer scope, const wchar_t* group,
                          const wchar_t* member) noexcept {
  if (scope) {
    // Level 3 identifies the member by name, which is what permits the domain\name form; the final
    // 1 in the call is the number of entries. The global call takes a plain user name instead.
    LOCALGROUP_MEMBERS_INFO_3 entry{const_cast<wchar_t*>(member)};
    return finish(NetLocalGroupAddMembers(server, group, 3, reinterpret_cast<LPBYTE>(&entry), 1));
  }
  return finish(NetGroupAddUser(server, group, member));
}

bool net_group_add_member(const char* server, lua_Integer scope, const char* group, const char* member) noexcept {
  server_arg wserver(server);
  wide_arg wgroup(group), wmember(member);
  if (!converted(wserver, wgroup, wmember)) return false;
  return net_group_add_member(wserver.get(), scope, wgroup.get(), wmember.get());
}

// Mirrors net_group_add_member, with the same one-entry level 3 record for a local group. Only the
// membership is removed; the member's account remains.
bool net_group_delete_member(const wchar_t* server, lua_Integer scope, const wchar_t* group,
                             const wchar_t* member) noexcept {
  if (scope) {
    LOCALGROUP_MEMBERS_INFO_3 entry{const_cast<wchar_t*>(member)};
    return finish(NetLocalGroupDelMembers(server, group, 3, reinterpret_cast<LPBYTE>(&entry), 1));
  }
  return finish(NetGroupDelUser(server, group, member));
}

bool net_group_delete_member(const char* server, lua_Integer scope, const char* group, const char* member) noexcept {
  server_arg wserver(server);
  wide_arg wgroup(group), wmember(member);
  if (!converted(wserver, wgroup, wmember)) return false;
  return net_group_delete_member(wserver.get(), scope, wgroup.get(), wmember.get());
}

namespace {

// A UTF-16 name upper-cased by the system's own casing table (the one it compares account
// names with), in buf; false when it does not fit.
bool folded_name(const wchar_t* name, wchar_t* buf, int size, int& length) noexcept {
  // The count includes the terminator, so the mapped copy is terminated too: "Ops" gives n = 4 and
  // needs a buffer of at least 4.
  const size_t n = wcslen(name) + 1;
  if (n > static_cast<size_t>(size)) return false;
  length = LCMapStringW(LOCALE_SYSTEM_DEFAULT, LCMAP_UPPERCASE, name, static_cast<int>(n), buf, size);
  return length > 0;
}

}  // namespace

// False means either different or not comparable: a null pointer, or a name too long for
// kFoldedNameSize, never matches, not even itself.
bool same_account_name(const wchar_t* a, const wchar_t* b) noexcept {
  if (!a || !b) return false;
  wchar_t fa[kFoldedNameSize];
  wchar_t fb[kFoldedNameSize];
  int na = 0;
  int nb = 0;
  if (!folded_name(a, fa, kFoldedNameSize, na) || !folded_name(b, fb, kFoldedNameSize, nb)) return false;
  // Lengths are compared first so that wmemcmp reads only what both buffers hold. "Ops" and "OPS"
  // both fold to 4 units and match; "Ops" and "Ops1" give 4 and 5 and differ at once.
  return na == nb && std::wmemcmp(fa, fb, static_cast<size_t>(na)) == 0;
}

bool same_account_name(const char* a, const char* b) noexcept {
  if (!a || !b) return false;
  wchar_t wa[kFoldedNameSize];
  wchar_t wb[kFoldedNameSize];
  // The length -1 makes the call convert up to and including the terminator. It returns 0 when the
  // result does not fit, which counts as no match.
  if (MultiByteToWideChar(CP_ACP, 0, a, -1, wa, kFoldedNameSize) <= 0 ||
      MultiByteToWideChar(CP_ACP, 0, b, -1, wb, kFoldedNameSize) <= 0)
    return false;
  return same_account_name(wa, wb);
}

// Returning 0 ends the walk and 1 asks for the next name, so found, once set, is not revisited.
int membership_visitor(const char* name, void* context) noexcept {
  auto* test = static_cast<MembershipTest*>(context);
  // Not _stricmp: its answer follows the C runtime's locale, which any part of the
  // process may have changed.
  if (same_account_name(name, test->target)) {
    test->found = 1;
    return 0;
  }
  return 1;
}

namespace {

// Pushes exactly one value when it returns true and nothing when it returns false, so the caller
// must push its own result after a failure. Lua copies the string, which lets comment be freed on
// return.
bool push_group_comment(lua_State* L, const char* server, lua_Integer scope, const char* name) {
  unique_cstr comment;
  if (!net_group_get_comment(server, scope, name, comment)) return false;
  if (comment) lua_pushstring(L, comment.get());
  else lua_pushnil(L);
  return true;
}

}  // namespace

// netgroupadd([server], scope, name, [comment]) -> nothing
int l_netgroupadd(lua_State* L) {
  const char* server = opt_name(L, 1);
  const lua_Integer scope = luaL_checkinteger(L, 2);
  const char* name = check_name(L, 3);
  const char* comment = opt_text(L, 4);
  const NetArgs args{server, scope, name};
  if (whatif_command(L, whatif_call(kNetWhatif, "netgroupadd"), &args)) return 0;
  if (!net_group_add(server, scope, name, comment)) report_failure(L, "netgroupadd");
  return 0;
}

// netgroupdel([server], scope, name) -> nothing
int l_netgroupdel(lua_State* L) {
  const char* server = opt_name(L, 1);
  const lua_Integer scope = luaL_checkinteger(L, 2);
  const char* name = check_name(L, 3);
  const NetArgs args{server, scope, name};
  if (whatif_command(L, whatif_call(kNetWhatif, "netgroupdel"), &args)) return 0;
  if (!net_group_delete(server, scope, name)) report_failure(L, "netgroupdel");
  return 0;
}

// netgrouprename([server], scope, name, newname) -> nothing
int l_netgrouprename(lua_State* L) {
  const char* server = opt_name(L, 1);
  const lua_Integer scope = luaL_checkinteger(L, 2);
  const char* name = check_name(L, 3);
  const char* new_name = check_name(L, 4);
  const NetArgs args{server, scope, name, new_name};
  if (whatif_command(L, whatif_call(kNetWhatif, "netgrouprename"), &args)) return 0;
  if (!net_group_rename(server, scope, name, new_name)) report_failure(L, "netgrouprename");
  return 0;
}

// netgroupgetinfo([server], scope, name) -> comment (string or nil) | nil
int l_netgroupgetinfo(lua_State* L) {
  const char* server = opt_name(L, 1);
  const lua_Integer scope = luaL_checkinteger(L, 2);
  const char* name = check_name(L, 3);
  if (push_group_comment(L, server, scope, name)) return 1;
  report_failure(L, "netgroupgetinfo");
  lua_pushnil(L);
  return 1;
}

// netgroupsetinfo([server], scope, name, comment) -> nothing
int l_netgroupsetinfo(lua_State* L) {
  const char* server = opt_name(L, 1);
  const lua_Integer scope = luaL_checkinteger(L, 2);
  const char* name = check_name(L, 3);
  const char* comment = check_text(L, 4);
  const NetArgs args{server, scope, name};
  if (whatif_command(L, whatif_call(kNetWhatif, "netgroupsetinfo"), &args)) return 0;
  if (!net_group_set_comment(server, scope, name, comment)) report_failure(L, "netgroupsetinfo");
  return 0;
}

// netgroupadduser([server], scope, group, [member]) -> nothing; a local group's member
// may be written domain\name
int l_netgroupadduser(lua_State* L) {
  const char* server = opt_name(L, 1);
  const lua_Integer scope = luaL_checkinteger(L, 2);
  const char* group = check_name(L, 3);
  const char* member = opt_name(L, 4);
  const NetArgs args{server, scope, group, member};
  if (whatif_command(L, whatif_call(kNetWhatif, "netgroupadduser"), &args)) return 0;
  if (!net_group_add_member(server, scope, group, member)) report_failure(L, "netgroupadduser");
  return 0;
}

// netgroupdeluser([server], scope, group, [member]) -> nothing
int l_netgroupdeluser(lua_State* L) {
  const char* server = opt_name(L, 1);
  const lua_Integer scope = luaL_checkinteger(L, 2);
  const char* group = check_name(L, 3);
  const char* member = opt_name(L, 4);
  const NetArgs args{server, scope, group, member};
  if (whatif_command(L, whatif_call(kNetWhatif, "netgroupdeluser"), &args)) return 0;
  if (!net_group_delete_member(server, scope, group, member)) report_failure(L, "netgroupdeluser");
  return 0;
}

// netgroupenum([server], scope, [callback]) -> nothing; callback(name) answers 0 to stop
int l_netgroupenum(lua_State* L) {
  const char* server = opt_name(L, 1);
  const lua_Integer scope = luaL_checkinteger(L, 2);
  // The 3 is the stack position of the optional callback. Both visitors are passed along with the
  // walk, which takes whichever one it is given as visit, together with its context.
  return run_any_walk(L, "netgroupenum", 3, &print_name_visitor, &script_name_visitor,
                      [server, scope](NameVisitor visit, void* context) {
                        return walk_groups(server, scope, visit, context);
                      });
}

// netusergroupsenum([server], user, scope, [callback]) -> nothing; local scope includes
// the groups joined through a global group
int l_netusergroupsenum(lua_State* L) {
  const char* server = opt_name(L, 1);
  const char* user = check_name(L, 2);
  const lua_Integer scope = luaL_checkinteger(L, 3);
  // The user argument moves the callback to position 4, one further than in netgroupenum.
  return run_any_walk(L, "netusergroupsenum", 4, &print_name_visitor, &script_name_visitor,
                      [server, user, scope](NameVisitor visit, void* context) {
                        return walk_user_groups(server, user, scope, visit, context);
                      });
}

// ifmember([server], user, scope, group) -> 1 when the user belongs to the group, else nil
int l_ifmember(lua_State* L) {
  const char* server = opt_name(L, 1);
  const char* user = check_name(L, 2);
  const lua_Integer scope = luaL_checkinteger(L, 3);
  const char* group = check_name(L, 4);
  // found starts at 0 and is set only by membership_visitor, so a walk that ends without a match
  // leaves the answer at nil.
  MembershipTest test{group, 0};
  // The walk's result is used only to detect failure; membership itself is read from test.found. A
  // failed walk also yields nil, but after report_failure.
  if (walk_user_groups(server, user, scope, &membership_visitor, &test) == kWalkFailed) {
    report_failure(L, "ifmember");
    lua_pushnil(L);
    return 1;
  }
  if (test.found) lua_pushinteger(L, 1);
  else lua_pushnil(L);
  return 1;
}

}  // namespace karvo::net
