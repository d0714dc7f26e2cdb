// karvo.ext entries of the system family.
#include "core/ext.h"

namespace karvo {

const luaL_Reg kSystemExt[] = {
    {nullptr, nullptr},
};

}  // namespace karvo
