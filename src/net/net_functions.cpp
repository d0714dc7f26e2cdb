// The script functions of this family, in the module's registration table.
#include "core/whatif.h"
#include "core/registration.h"
#include "net/net_bindings.h"
#include "net/net_ops.h"

namespace karvo {

namespace {

// The predictors of the table below, on the binding's NetArgs. A password change and a
// message have none: only the change itself can tell a wrong old password or a recipient.
using net::NetArgs;
const NetArgs& net_args(const void* a) noexcept { return *static_cast<const NetArgs*>(a); }

WhatifForecast user_add(const void* a) noexcept {
  return {net::predict_user_add(net_args(a).server, net_args(a).name)};
}
WhatifForecast user_change(const void* a) noexcept {
  return {net::predict_user_change(net_args(a).server, net_args(a).name)};
}
WhatifForecast user_rename(const void* a) noexcept {
  return {net::predict_user_rename(net_args(a).server, net_args(a).name, net_args(a).other)};
}
WhatifForecast group_add(const void* a) noexcept {
  return {net::predict_group_add(net_args(a).server, net_args(a).scope, net_args(a).name)};
}
WhatifForecast group_change(const void* a) noexcept {
  return {net::predict_group_change(net_args(a).server, net_args(a).scope, net_args(a).name)};
}
WhatifForecast group_rename(const void* a) noexcept {
  const NetArgs& n = net_args(a);
  return {net::predict_group_rename(n.server, n.scope, n.name, n.other)};
}
WhatifForecast member_add(const void* a) noexcept {
  const NetArgs& n = net_args(a);
  return {net::predict_member_change(n.server, n.scope, n.name, n.other, true)};
}
WhatifForecast member_delete(const void* a) noexcept {
  const NetArgs& n = net_args(a);
  return {net::predict_member_change(n.server, n.scope, n.name, n.other, false)};
}
WhatifForecast share_add(const void* a) noexcept {
  return {net::predict_share_add(net_args(a).server, net_args(a).name)};
}
WhatifForecast share_delete(const void* a) noexcept {
  return {net::predict_share_delete(net_args(a).server, net_args(a).name)};
}
WhatifForecast connect(const void* a) noexcept { return {net::predict_connect(net_args(a).name, net_args(a).other)}; }
WhatifForecast disconnect(const void* a) noexcept { return {net::predict_disconnect(net_args(a).name)}; }

}  // namespace

// What the what-if line of each changing function shows, and what foresees its failure.
const WhatifCall kNetWhatif[] = {
    {"netuseradd", 9, whatif_secret(5), user_add},
    {"netuserdel", 2, 0, user_change},
    {"netuserrename", 3, 0, user_rename},
    {"netusersetinfo", 4, 0, user_change},
    {"netuserchangepassword", 4, whatif_secret(3) | whatif_secret(4)},
    {"netgroupadd", 4, 0, group_add},
    {"netgroupdel", 3, 0, group_change},
    {"netgrouprename", 4, 0, group_rename},
    {"netgroupsetinfo", 4, 0, group_change},
    {"netgroupadduser", 4, 0, member_add},
    {"netgroupdeluser", 4, 0, member_delete},
    {"netshareadd", 4, 0, share_add},
    {"netsharedel", 2, 0, share_delete},
    {"netuse", 2, 0, connect},
    {"netdel", 1, 0, disconnect},
    {"netsend", 3},
    {nullptr, 0},
};

// Binds the script-visible names of the network functions to their C++ handlers, as an array of
// name and function pairs in the form Lua's registration calls take. The pair of null pointers
// ends the array: it carries no length of its own, so a reader such as luaL_setfuncs walks until
// it meets a null name. New entries therefore belong above that pair.
const luaL_Reg kNetFunctions[] = {
    {"netuse", net::l_netuse},
    {"netdel", net::l_netdel},
    {"netsend", net::l_netsend},
    {"netshareadd", net::l_netshareadd},
    {"netsharedel", net::l_netsharedel},
    {"netshareenum", net::l_netshareenum},
    {"netgroupadduser", net::l_netgroupadduser},
    {"netgroupdeluser", net::l_netgroupdeluser},
    {"netgroupadd", net::l_netgroupadd},
    {"netgroupdel", net::l_netgroupdel},
    {"netgrouprename", net::l_netgrouprename},
    {"netgroupsetinfo", net::l_netgroupsetinfo},
    {"netgroupgetinfo", net::l_netgroupgetinfo},
    {"netgroupenum", net::l_netgroupenum},
    {"netuseradd", net::l_netuseradd},
    {"netuserrename", net::l_netuserrename},
    {"netusersetinfo", net::l_netusersetinfo},
    {"netusergetinfo", net::l_netusergetinfo},
    {"netuserdel", net::l_netuserdel},
    {"netuserenum", net::l_netuserenum},
    {"ifmember", net::l_ifmember},
    {"netusergroupsenum", net::l_netusergroupsenum},
    {"netuserchangepassword", net::l_netuserchangepassword},
    {"netgetdomain", net::l_netgetdomain},
    {"netgetpdc", net::l_netgetpdc},
    {"ipaddress", net::l_ipaddress},
    {nullptr, nullptr},
};

}  // namespace karvo
