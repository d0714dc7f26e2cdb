// The named rights of an ACL entry: a mask, its generic bits mapped to the file rights
// first, read as the eight rights karvo.ext lists.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "acl/acl_view.h"

using namespace karvo::acl;

namespace {

// Maps the generic bits once, then checks every row of kNamedRightTable against the mapped mask,
// so the tests can ask for a right by name. A right counts as held when all of its bits are there.
// The row names are the keys, so two rows with one name would give fewer results than
// kNamedRights, and the size check in the test would catch it.
std::map<std::string, bool> rights_of(ACCESS_MASK mask) {
  const ACCESS_MASK mapped = map_file_generic(mask);
  std::map<std::string, bool> out;
  // Equality is needed here, not a non-zero test: 0x120088 shares bits with read, which is
  // 0x120089, but lacks 0x1, so read must stay false.
  for (const NamedRight& r : kNamedRightTable) out[r.name] = (mapped & r.bits) == r.bits;
  return out;
}

// The order of want has to match the names array in the test, because the two are paired by index.
struct Case {
  ACCESS_MASK mask;
  const char* label;
  // read, write, execute, delete, readpermissions, changepermissions, takeownership, full
  bool want[kNamedRights];
};

// 0x1301FF lacks just 0xC0000 of 0x1F01FF, the write DAC and write owner bits, so full is false
// together with those two rights.
const Case kCases[] = {
    {0x1F01FF, "F: everything", {true, true, true, true, true, true, true, true}},
    {0x1200A9, "R: read and execute", {true, false, true, false, true, false, false, false}},
    {0x1301BF, "C: change, no permissions", {true, true, true, true, true, false, false, false}},
    {0x1301FF, "modify with delete-child", {true, true, true, true, true, false, false, false}},
    {0x120136, "W: write alone", {false, true, false, false, true, false, false, false}},
    {0x120089, "FILE_GENERIC_READ exactly", {true, false, false, false, true, false, false, false}},
    {0x120088, "one read bit short", {false, false, false, false, true, false, false, false}},
    {0x10000000, "GENERIC_ALL", {true, true, true, true, true, true, true, true}},
    {0xA0000000, "GENERIC_READ | GENERIC_EXECUTE", {true, false, true, false, true, false, false, false}},
    {0x40000000, "GENERIC_WRITE", {false, true, false, false, true, false, false, false}},
    {0x000D0000, "delete, write DAC and owner alone", {false, false, false, true, false, true, true, false}},
    {0, "nothing", {false, false, false, false, false, false, false, false}},
};

TEST(AclRights, EachMaskNamesExactlyTheRightsAllOfWhoseBitsItHolds) {
  const char* const names[kNamedRights] = {"read",           "write",     "execute",           "delete",
                                           "readpermissions", "changepermissions", "takeownership", "full"};
  for (const Case& c : kCases) {
    const auto rights = rights_of(c.mask);
    ASSERT_EQ(rights.size(), static_cast<size_t>(kNamedRights)) << c.label;
    for (int i = 0; i < kNamedRights; ++i) EXPECT_EQ(rights.at(names[i]), c.want[i]) << c.label << ": " << names[i];
  }
}

TEST(AclRights, GenericBitsBecomeTheFileRightsAndOtherBitsStay) {
  EXPECT_EQ(map_file_generic(GENERIC_ALL), static_cast<ACCESS_MASK>(FILE_ALL_ACCESS));
  EXPECT_EQ(map_file_generic(GENERIC_READ | DELETE), static_cast<ACCESS_MASK>(FILE_GENERIC_READ | DELETE));
  // 0x1200A9 has none of the four generic bits at the top of a mask, so it comes back unchanged.
  EXPECT_EQ(map_file_generic(0x1200A9), 0x1200A9u);
  EXPECT_EQ(map_file_generic(ACCESS_SYSTEM_SECURITY), static_cast<ACCESS_MASK>(ACCESS_SYSTEM_SECURITY));
}

}  // namespace
