// karvo.ext entries of the config family.
#include "core/ext.h"

namespace karvo {

const luaL_Reg kConfigExt[] = {
    {nullptr, nullptr},
};

}  // namespace karvo
