// The machine record's words: product types from their registry texts, architectures
// from the system's codes.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <cstring>

#include "system/sysinfo.h"

namespace karvo {
namespace {

// The match ignores case but is otherwise exact: the trailing space in "WinNT " is enough to give
// 0, so the lookup does no trimming. Empty text also gives 0, the answer for no known type.
TEST(ProductType, RegistryTextsNameTheirTypeInAnyCase) {
  const struct {
    const char* text;
    unsigned char type;
  } cases[] = {
      {"WinNT", VER_NT_WORKSTATION}, {"winnt", VER_NT_WORKSTATION},          {"LanmanNT", VER_NT_DOMAIN_CONTROLLER},
      {"ServerNT", VER_NT_SERVER},   {"SERVERNT", VER_NT_SERVER},            {"", 0},
      {"WinNT ", 0},                 {"Workstation", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(product_type_of(c.text), c.type) << "'" << c.text << "'";
}

TEST(Architecture, EachKnownCodeHasItsNameAndOthersAreUnknown) {
  const struct {
    unsigned code;
    const char* name;
  } cases[] = {
      {PROCESSOR_ARCHITECTURE_INTEL, "x86"}, {PROCESSOR_ARCHITECTURE_AMD64, "x64"}, {PROCESSOR_ARCHITECTURE_IA64, "ia64"},
      {PROCESSOR_ARCHITECTURE_ARM, "arm"},   {12, "arm64"},                         {PROCESSOR_ARCHITECTURE_UNKNOWN, "unknown"},
      {1, "unknown"},
  };
  // Codes the function has no name for share the text "unknown" instead of a null pointer, so a
  // caller can print the result unchecked. Code 1 takes that path just as
  // PROCESSOR_ARCHITECTURE_UNKNOWN does.
  for (const auto& c : cases) EXPECT_STREQ(architecture_name(c.code), c.name) << c.code;
}

TEST(Machine, TheRecordCarriesTheVersionOfTheClassicQuery) {
  // Both queries run on the live system, so the test compares them with each other and holds on
  // whatever Windows version runs it.
  const MachineInfo m = query_machine();
  const VersionInfo v = query_version();
  EXPECT_EQ(m.version.major, v.major);
  EXPECT_EQ(m.version.minor, v.minor);
  EXPECT_EQ(m.version.build, v.build);
  EXPECT_STREQ(m.version.service, v.service);
  EXPECT_EQ(m.version.platform, static_cast<unsigned long>(VER_PLATFORM_WIN32_NT));
  EXPECT_NE(m.product_type, 0);
}

}  // namespace
}  // namespace karvo
