// Protection and owner in the strict edit, over the in-memory store: what a DACL that ends
// its protection gets from its parent (entry by entry, with the flags the system gives),
// what protecting keeps or drops, when the owner is written, and what each write names in
// its security information (the seam picks the system's call by it).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../acl/acl_fixture.h"
#include "acl/acl_strict.h"

using namespace karvo::acl;
using acltest::Ace;
using acltest::Bytes;
using acltest::DaclKind;
using acltest::make_acl;
using acltest::make_descriptor;

namespace {

using acltest::kF;
using acltest::kR;
using acltest::OICI;

constexpr BYTE kInh = INHERITED_ACE;
constexpr BYTE kOI = OBJECT_INHERIT_ACE;
constexpr BYTE kCI = CONTAINER_INHERIT_ACE;
constexpr BYTE kNP = NO_PROPAGATE_INHERIT_ACE;
constexpr BYTE kIO = INHERIT_ONLY_ACE;

class Protection : public acltest::StoreTest {
 protected:
  void put(const std::wstring& rel, bool directory, const std::vector<Ace>& aces, bool protected_dacl = false) {
    if (directory) tree_.dir(rel); else tree_.file(rel);
    store_.put(tree_.path(rel), make_descriptor(me_, DaclKind::kPresent, make_acl(aces), protected_dacl));
  }
  DWORD edit(const std::wstring& rel, const StrictSecurity& security, std::vector<StrictRequest> r = {},
             bool replace_all = false) {
    const std::wstring spec = tree_.path(rel);
    return strict_edit(spec.c_str(), replace_all, false, r.data(), static_cast<int>(r.size()), outcome_, &security);
  }
  static StrictSecurity protect(int how, bool keep = true) {
    StrictSecurity s;
    s.protect = how;
    s.keep_inherited = keep;
    return s;
  }
  const acltest::MemoryStore::Write& last() { return store_.writes.back(); }
  StrictOutcome outcome_;
};

// The parent's entries of every kind, and what a file and a directory below get of each.
TEST_F(Protection, EndingTheProtectionBringsInWhatTheParentPassesDown) {
  put(L"p", true, {
                      {0, OICI, kF, system_},         // to both, and on
                      {0, kOI, kR, everyone_},        // files; directories keep it for theirs
                      {0, kCI | kNP, kR, users_},     // the directories right below only
                      {0, OICI | kIO, kF, admins_},   // not the parent's own, passed on
                      {0, 0, kF, me_},                // the parent's alone
                      {0, kOI | kNP, 0x10000, users_},  // files right below only
                  });
  put(L"p\\f", false, {{0, 0, kR, me_}}, true);
  put(L"p\\d", true, {{0, OICI, kR, me_}}, true);
  ASSERT_EQ(edit(L"p\\f", protect(0)), 0u);
  EXPECT_EQ(store_.dacl(tree_.path(L"p\\f")), make_acl({{0, 0, kR, me_},
                                                         {0, kInh, kF, system_},
                                                         {0, kInh, kR, everyone_},
                                                         {0, kInh, kF, admins_},
                                                         {0, kInh, 0x10000, users_}}));
  EXPECT_EQ(last().control & SE_DACL_PROTECTED, 0);
  EXPECT_EQ(last().info, DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION);
  ASSERT_EQ(edit(L"p\\d", protect(0)), 0u);
  EXPECT_EQ(store_.dacl(tree_.path(L"p\\d")), make_acl({{0, OICI, kR, me_},
                                                         {0, OICI | kInh, kF, system_},
                                                         {0, kOI | kIO | kInh, kR, everyone_},
                                                         {0, kInh, kR, users_},
                                                         {0, OICI | kInh, kF, admins_}}));
  // Inheriting already: nothing is worked out, and the DACL goes by the plain call.
  ASSERT_EQ(edit(L"p\\d", protect(0)), 0u);
  EXPECT_EQ(last().info, static_cast<SECURITY_INFORMATION>(DACL_SECURITY_INFORMATION));
  EXPECT_EQ(store_.writes.size(), 3u);
}

TEST_F(Protection, ProtectingKeepsTheInheritedEntriesAsExplicitOnesOrDropsThem) {
  const std::vector<Ace> now = {{0, 0, kF, system_}, {0, kInh, kR, everyone_}, {0, kInh | OICI, kF, admins_}};
  const struct {
    const char* name;
    bool keep;
    std::vector<Ace> want;
  } cases[] = {
      {"kept", true, {{0, 0, kF, system_}, {0, 0, kR, everyone_}, {0, OICI, kF, admins_}}},
      {"dropped", false, {{0, 0, kF, system_}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring rel = L"f" + std::to_wstring(n++);
    put(rel, false, now);
    ASSERT_EQ(edit(rel, protect(1, c.keep)), 0u);
    EXPECT_EQ(store_.dacl(tree_.path(rel)), make_acl(c.want));
    EXPECT_EQ(last().control & SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    EXPECT_EQ(last().info, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION);
  }
}

// An edit that does not name the protection keeps it, by either call of the seam.
TEST_F(Protection, AnEditKeepsTheProtectionItDoesNotName) {
  put(L"f", false, {{0, 0, kF, system_}}, true);
  ASSERT_EQ(edit(L"f", StrictSecurity{}, {{kKindGrant, "Users", kR}}), 0u);
  EXPECT_EQ(last().control & SE_DACL_PROTECTED, SE_DACL_PROTECTED);
  EXPECT_EQ(last().info, static_cast<SECURITY_INFORMATION>(DACL_SECURITY_INFORMATION));
  // The classic entry's edit, with no security change at all.
  AceRequestList list;
  ASSERT_EQ(list.add_request(kKindGrant, L"Everyone", nullptr, kR), 0u);
  const std::wstring path = tree_.path(L"f");
  ASSERT_EQ(edit_files(path.c_str(), true, false, false, list, nullptr), 0u);
  EXPECT_EQ(last().control & SE_DACL_PROTECTED, SE_DACL_PROTECTED);
}

TEST_F(Protection, TheOwnerIsWrittenOnlyWhereItChanges) {
  put(L"f", false, {{0, 0, kF, system_}});
  StrictSecurity s;
  s.owner = "Administrators";
  ASSERT_EQ(edit(L"f", s), 0u);
  EXPECT_EQ(last().owner, admins_);
  EXPECT_EQ(last().info, DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION |
                             UNPROTECTED_DACL_SECURITY_INFORMATION);  // the protection said outright
  ASSERT_EQ(edit(L"f", s), 0u);
  EXPECT_EQ(last().info, static_cast<SECURITY_INFORMATION>(DACL_SECURITY_INFORMATION));
  EXPECT_TRUE(last().owner.empty());
  // A name that does not map: nothing written.
  const size_t writes = store_.writes.size();
  s.owner = "no-such-owner-karvo";
  EXPECT_EQ(edit(L"f", s, {{kKindGrant, "Users", kR}}), ERROR_NONE_MAPPED);
  EXPECT_TRUE(outcome_.failed_owner);
  EXPECT_EQ(store_.writes.size(), writes);
}

}  // namespace
