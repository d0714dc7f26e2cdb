// karvo.ext entries of the system family: the machine as a record. The version comes from
// the same query as the classic version and os.
#include "core/ext.h"
#include "core/wide.h"
#include "system/sysinfo.h"

namespace karvo {
namespace {

const char* product_type_name(unsigned char type) {
  switch (type) {
    case 1: return "workstation";
    case 2: return "domain controller";
    case 3: return "server";
    default: return nullptr;
  }
}

// osinfo() -> {major, minor, build, platform, service, spmajor, spminor, product,
// productname, arch, wow64}
int l_osinfo(lua_State* L) {
  const MachineInfo m = query_machine();
  lua_createtable(L, 0, 11);
  const struct {
    const char* field;
    unsigned long value;
  } numbers[] = {
      {"major", m.version.major},       {"minor", m.version.minor},       {"build", m.version.full_build & 0xFFFF},
      {"platform", m.version.platform}, {"spmajor", m.version.sp_major}, {"spminor", m.version.sp_minor},
  };
  for (const auto& n : numbers) {
    lua_pushnumber(L, static_cast<lua_Number>(n.value));
    lua_setfield(L, -2, n.field);
  }
  push_wide(L, m.service);
  lua_setfield(L, -2, "service");
  if (const char* product = product_type_name(m.product_type)) {
    lua_pushstring(L, product);
    lua_setfield(L, -2, "product");
  }
  if (m.product_name[0]) {
    push_wide(L, m.product_name);
    lua_setfield(L, -2, "productname");
  }
  lua_pushstring(L, m.architecture);
  lua_setfield(L, -2, "arch");
  lua_pushboolean(L, m.wow64);
  lua_setfield(L, -2, "wow64");
  return 1;
}

}  // namespace

const luaL_Reg kSystemExt[] = {
    {"osinfo", l_osinfo},
    {nullptr, nullptr},
};

}  // namespace karvo
