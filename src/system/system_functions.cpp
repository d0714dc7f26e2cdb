// The script functions of this family, in the module's registration table.
#include "core/registration.h"

namespace karvo {

const luaL_Reg kSystemFunctions[] = {
    {nullptr, nullptr},
};

}  // namespace karvo
