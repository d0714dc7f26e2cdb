// karvo.ext entries of the net family.
#include "core/ext.h"

namespace karvo {

const luaL_Reg kNetExt[] = {
    {nullptr, nullptr},
};

}  // namespace karvo
