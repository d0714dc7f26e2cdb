// The script functions of this family, in the module's registration table.
#include "core/registration.h"
#include "net/net_bindings.h"

namespace karvo {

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
