// The script functions of this family, in the module's registration table.
#include "core/registration.h"

namespace karvo {

const luaL_Reg kAclFunctions[] = {
    {nullptr, nullptr},
};

}  // namespace karvo
