// karvo.ext entries of the core family.
#include "core/ext.h"

namespace karvo {

const luaL_Reg kCoreExt[] = {
    {nullptr, nullptr},
};

}  // namespace karvo
