// The network family's script functions, registered in net_functions.cpp.
#pragma once

#include <cstring>

#include "core/lua.hpp"

namespace karvo::net {

// What the predictor of a changing function reads (its entry in kNetWhatif): the binding's
// checked arguments, as the function names them.
struct NetArgs {
  const char* server = nullptr;
  lua_Integer scope = 0;
  const char* name = nullptr;   // the account, group, share, local device or name to drop
  const char* other = nullptr;  // the new name, the member or the remote name
};

// These have the lua_CFunction signature: arguments arrive on L's stack, and the returned int
// tells Lua how many values on top are results.
int l_netuseradd(lua_State* L);
int l_netuserdel(lua_State* L);
int l_netuserrename(lua_State* L);
int l_netusergetinfo(lua_State* L);
int l_netusersetinfo(lua_State* L);
// Lists normal accounts only, as kx.users does with FILTER_NORMAL_ACCOUNT.
int l_netuserenum(lua_State* L);
int l_netuserchangepassword(lua_State* L);

// Where a group call takes a numeric scope, nonzero means local and 0 global.
int l_netgroupadd(lua_State* L);
int l_netgroupdel(lua_State* L);
int l_netgrouprename(lua_State* L);
int l_netgroupgetinfo(lua_State* L);
int l_netgroupsetinfo(lua_State* L);
int l_netgroupenum(lua_State* L);
int l_netgroupadduser(lua_State* L);
int l_netgroupdeluser(lua_State* L);
int l_ifmember(lua_State* L);
// In the local scope, groups joined through a global group count too.
int l_netusergroupsenum(lua_State* L);

int l_netshareadd(lua_State* L);
int l_netsharedel(lua_State* L);
int l_netshareenum(lua_State* L);
int l_netuse(lua_State* L);
int l_netdel(lua_State* L);
int l_netsend(lua_State* L);
int l_netgetdomain(lua_State* L);
int l_netgetpdc(lua_State* L);
int l_ipaddress(lua_State* L);

}  // namespace karvo::net
