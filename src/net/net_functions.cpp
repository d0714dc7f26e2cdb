// The script functions of this family, in the module's registration table.
#include "core/whatif.h"
#include "core/registration.h"
#include "net/net_bindings.h"

namespace karvo {

// What the what-if line of each changing function shows.
const WhatifCall kNetWhatif[] = {
    {"netuseradd", 9, whatif_secret(5)},
    {"netuserdel", 2},
    {"netuserrename", 3},
    {"netusersetinfo", 4},
    {"netuserchangepassword", 4, whatif_secret(3) | whatif_secret(4)},
    {"netgroupadd", 4},
    {"netgroupdel", 3},
    {"netgrouprename", 4},
    {"netgroupsetinfo", 4},
    {"netgroupadduser", 4},
    {"netgroupdeluser", 4},
    {"netshareadd", 4},
    {"netsharedel", 2},
    {"netuse", 2},
    {"netdel", 1},
    {"netsend", 3},
    {nullptr, 0},
};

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
