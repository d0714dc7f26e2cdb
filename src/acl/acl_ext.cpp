// karvo.ext entries of the acl family.
#include "core/ext.h"

namespace karvo {

const luaL_Reg kAclExt[] = {
    {nullptr, nullptr},
};

}  // namespace karvo
