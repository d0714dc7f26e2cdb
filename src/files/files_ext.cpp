// karvo.ext entries of the files family.
#include "core/ext.h"

namespace karvo {

const luaL_Reg kFilesExt[] = {
    {nullptr, nullptr},
};

}  // namespace karvo
