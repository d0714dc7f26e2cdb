// Accounts and the DACL merge, with Wine's real account lookup and ACL functions; every
// new DACL is compared byte for byte with one built by the system's AddAce.
#include <gtest/gtest.h>

#include "../acl/acl_fixture.h"
#include "acl/acl_model.h"

using namespace karvo::acl;
using acltest::Ace;
using acltest::Bytes;
using acltest::make_acl;
using acltest::sid_of;

namespace {

using acltest::kF;
using acltest::kR;
using acltest::OICI;

class Merge : public acltest::Accounts {
 protected:
  // Runs build_dacl on a copy of old (or null) and answers the code and the new ACL.
  DWORD build(AceRequestList& list, const Bytes* old, bool is_directory, Bytes& result) {
    // build_dacl takes a non-const pointer, so it works on a copy and the caller can still use old
    // for the expected size or for another build.
    Bytes copy = old ? *old : Bytes{};
    PACL acl = nullptr;
    const DWORD code = list.build_dacl(old ? reinterpret_cast<PACL>(copy.data()) : nullptr, ACL_REVISION,
                                       is_directory, acl);
    if (code == 0) {
      // The new ACL belongs to the caller and is released with LocalFree, so its bytes are copied
      // out first.
      result = acltest::acl_bytes(acl);
      LocalFree(acl);
    } else {
      // On failure the out pointer must stay null, so there is nothing to free, and result keeps
      // its former content.
      EXPECT_EQ(acl, nullptr);
    }
    return code;
  }
};

// The grant is merged into the account's own allow entry, whose mask goes from 0x10000 to kF
// without moving. Nothing is appended, so the ACL keeps its size.
TEST_F(Merge, GrantIntoAnExistingAllowEntryKeepsTheSize) {
  const Bytes old = make_acl({{0, 0, kF, system_}, {0, 0, 0x10000, users_}, {0, 0, kR, everyone_}});
  AceRequestList list;
  ASSERT_EQ(list.add_request(kKindGrant, L"Users", nullptr, kF), 0u);
  Bytes got;
  ASSERT_EQ(build(list, &old, false, got), 0u);
  EXPECT_EQ(got, make_acl({{0, 0, kF, system_}, {0, 0, kF, users_}, {0, 0, kR, everyone_}}));
  EXPECT_EQ(got.size(), old.size());
}

TEST_F(Merge, GrantAgainstADenyOnlyAccountNarrowsTheDenyAndAppendsAnAllow) {
  // The fully cleared deny entry is dropped; its bytes stay counted in the ACL's size.
  const Bytes old = make_acl({{1, 0, kR, users_}, {1, 0, kF, admins_}, {0, 0, kF, system_}});
  // For Users, kR minus kR leaves nothing of the deny, so it goes. For Administrators, kF & ~kR
  // remains denied. Neither has an allow entry to merge into, so one is appended for each, in the
  // order of the requests.
  AceRequestList list;
  ASSERT_EQ(list.add_request(kKindGrant, L"Users", nullptr, kR), 0u);
  ASSERT_EQ(list.add_request(kKindGrant, L"Administrators", nullptr, kR), 0u);
  Bytes got;
  ASSERT_EQ(build(list, &old, false, got), 0u);
  const std::vector<Ace> want = {{1, 0, kF & ~kR, admins_}, {0, 0, kF, system_}, {0, 0, kR, users_},
                                 {0, 0, kR, admins_}};
  // An allow entry takes 8 bytes for its header and mask, plus the SID. The size is the old one
  // plus two such entries, with nothing taken off for the dropped deny, so it has to be passed to
  // make_acl explicitly.
  const DWORD size = static_cast<DWORD>(old.size() + 8 + users_.size() + 8 + admins_.size());
  EXPECT_EQ(got, make_acl(want, size));
}

TEST_F(Merge, RevokeRemovesAllowAndDenyEntriesWithAnyFlags) {
  // Three of the four entries belong to Users and differ in type, flags and mask. A revoke looks
  // only at the account, so the SYSTEM entry alone remains. The expected ACL is built without an
  // explicit size, since removed entries are not counted here.
  const Bytes old = make_acl({{1, OBJECT_INHERIT_ACE, kF, users_},
                              {0, 0, kF, system_},
                              {0, CONTAINER_INHERIT_ACE | INHERIT_ONLY_ACE, kR, users_},
                              {0, NO_PROPAGATE_INHERIT_ACE, 0x10000, users_}});
  AceRequestList list;
  ASSERT_EQ(list.add_request(kKindRevoke, L"Users", nullptr, 0), 0u);
  Bytes got;
  ASSERT_EQ(build(list, &old, false, got), 0u);
  EXPECT_EQ(got, make_acl({{0, 0, kF, system_}}));
}

TEST_F(Merge, DenyComesFirstWithObjectAndContainerInheritOnADirectory) {
  const Bytes old = make_acl({{0, OICI, kF, system_}, {0, OICI, kR, users_}, {0, OICI, kR, everyone_}});
  AceRequestList list;
  // A deny request is given no access and stands for everything, which is why the mask in the
  // result is GENERIC_ALL. The account's former allow entry is removed rather than left behind the
  // deny.
  ASSERT_EQ(list.add_request(kKindDeny, L"Users", nullptr, 0), 0u);
  Bytes got;
  ASSERT_EQ(build(list, &old, true, got), 0u);
  EXPECT_EQ(got, make_acl({{1, OICI, GENERIC_ALL, users_}, {0, OICI, kF, system_}, {0, OICI, kR, everyone_}}));
}

TEST_F(Merge, ReplaceWithNoAccessIsADenyOfEverythingFirst) {
  const Bytes old = make_acl({{0, 0, kF, system_}, {0, 0, kR, users_}});
  AceRequestList list;
  ASSERT_EQ(list.add_request(kKindReplace, L"Users", nullptr, 0), 0u);
  // The change of kind happens as soon as the request is added, before any DACL is merged, so from
  // then on this request is handled like a plain deny.
  EXPECT_EQ(list.kind(0), kKindDeny);
  Bytes got;
  ASSERT_EQ(build(list, &old, false, got), 0u);
  EXPECT_EQ(got, make_acl({{1, 0, GENERIC_ALL, users_}, {0, 0, kF, system_}}));
}

// Unlike a grant, which merges into an existing allow, a replace first removes every entry of the
// account, both its deny and its allow here, and then appends a single allow after the entries
// that stay.
TEST_F(Merge, ReplaceWithAccessDropsTheEntriesAndAppendsOneAllow) {
  const Bytes old = make_acl({{1, 0, kF, users_}, {0, 0, kF, system_}, {0, 0, kF, users_}});
  AceRequestList list;
  ASSERT_EQ(list.add_request(kKindReplace, L"Users", nullptr, kR), 0u);
  Bytes got;
  ASSERT_EQ(build(list, &old, false, got), 0u);
  EXPECT_EQ(got, make_acl({{0, 0, kF, system_}, {0, 0, kR, users_}}));
}

// Windows expects deny entries before allow entries. The order of the old DACL is checked as a
// whole, whatever the requests, and a wrong order gives 13, ERROR_INVALID_DATA.
TEST_F(Merge, ADenyAfterAnAllowFailsEvenWithoutRequests) {
  const Bytes old = make_acl({{0, 0, kF, system_}, {1, 0, kR, users_}});
  AceRequestList empty;
  Bytes got;
  EXPECT_EQ(build(empty, &old, false, got), 13u);
  AceRequestList revoke;
  ASSERT_EQ(revoke.add_request(kKindRevoke, L"Users", nullptr, 0), 0u);
  EXPECT_EQ(build(revoke, &old, false, got), 13u);  // even when that deny is being removed
}

TEST_F(Merge, DirectoryGrantNeedsEntriesCoveringItsWholeScope) {
  AceRequestList list;
  ASSERT_EQ(list.add_request(kKindGrant, L"Users", nullptr, kF), 0u);
  Bytes got;
  // The plain entry covers only the directory itself, coverage 4 of the 7 that stand for
  // directory, subdirectories and files. The OICI entry belongs to SYSTEM and does not help Users,
  // so the grant fails.
  const Bytes plain = make_acl({{0, 0, kR, users_}, {0, OICI, kF, system_}});
  EXPECT_EQ(build(list, &plain, true, got), 13u);
  // Here the plain entry gives 4 and the inherit-only one gives 3, together 7, so the grant goes
  // through and both entries are raised to kF.
  const Bytes split = make_acl({{0, 0, kR, users_}, {0, OICI | INHERIT_ONLY_ACE, 0x10000, users_}});
  ASSERT_EQ(build(list, &split, true, got), 0u);
  EXPECT_EQ(got, make_acl({{0, 0, kF, users_}, {0, OICI | INHERIT_ONLY_ACE, kF, users_}}));
  // No propagation: an entry with NP counts for nothing.
  const Bytes no_propagate = make_acl({{0, OICI | NO_PROPAGATE_INHERIT_ACE, kR, users_}});
  EXPECT_EQ(build(list, &no_propagate, true, got), 13u);
  // On a file the same single plain entry is enough.
  ASSERT_EQ(build(list, &plain, false, got), 0u);
}

TEST_F(Merge, CoverageOfOneDirectoryDoesNotCountForTheNext) {
  // One request list serves several items in turn, so what it learns about one DACL has to be
  // cleared before the next. If the 7 from the first directory stayed, the plain entry of the
  // second, worth 4, would wrongly be enough.
  AceRequestList list;
  ASSERT_EQ(list.add_request(kKindGrant, L"Users", nullptr, kF), 0u);
  Bytes got;
  const Bytes full = make_acl({{0, OICI, kR, users_}});
  ASSERT_EQ(build(list, &full, true, got), 0u);
  const Bytes plain = make_acl({{0, 0, kR, users_}});
  EXPECT_EQ(build(list, &plain, true, got), 13u);
}

// An empty DACL is not a null one: it grants nothing, so the new entry stands alone and no other
// access has to be kept.
TEST_F(Merge, EmptyOldDaclAndOneGrantGiveExactlyOneAllowEntry) {
  const Bytes old = make_acl({});
  AceRequestList list;
  ASSERT_EQ(list.add_request(kKindGrant, L"Everyone", nullptr, kR), 0u);
  Bytes got;
  ASSERT_EQ(build(list, &old, false, got), 0u);
  EXPECT_EQ(got, make_acl({{0, 0, kR, everyone_}}));
}

TEST_F(Merge, WithoutAnOldDaclDeniesComeFirstThenAllows) {
  AceRequestList list;
  ASSERT_EQ(list.add_request(kKindGrant, L"Everyone", nullptr, kR), 0u);
  // The deny is requested second but stored first. The grant and the replace follow as allow
  // entries in the order they were requested.
  ASSERT_EQ(list.add_request(kKindDeny, L"Users", nullptr, 0), 0u);
  ASSERT_EQ(list.add_request(kKindReplace, L"SYSTEM", nullptr, kF), 0u);
  Bytes got;
  ASSERT_EQ(build(list, nullptr, true, got), 0u);
  EXPECT_EQ(got, make_acl({{1, OICI, GENERIC_ALL, users_}, {0, OICI, kR, everyone_}, {0, OICI, kF, system_}}));
}

TEST_F(Merge, RevokeWithoutAnOldDaclAddsNothing) {
  // A null DACL is replaced; a revoke must not turn into an allow of everything.
  AceRequestList list;
  ASSERT_EQ(list.add_request(kKindRevoke, L"Users", nullptr, 0), 0u);
  ASSERT_EQ(list.add_request(kKindGrant, L"Everyone", nullptr, kR), 0u);
  Bytes got;
  ASSERT_EQ(build(list, nullptr, false, got), 0u);
  EXPECT_EQ(got, make_acl({{0, 0, kR, everyone_}}));
}

// Accounts are compared by SID, so a name with its domain or in another case is still the same
// account. The second request gives 160, ERROR_BAD_ARGUMENTS, and the list keeps only the first.
TEST_F(Merge, TheSameAccountTwiceFailsWhateverTheNames) {
  AceRequestList list;
  ASSERT_EQ(list.add_request(kKindGrant, L"Administrators", nullptr, kF), 0u);
  EXPECT_EQ(list.add_request(kKindGrant, L"BUILTIN\\Administrators", nullptr, kR), 160u);
  EXPECT_EQ(list.add_request(kKindDeny, L"administrators", nullptr, 0), 160u);
  EXPECT_EQ(list.count(), 1u);
}

TEST_F(Merge, AnUnknownAccountFailsWithNoneMapped) {
  AceRequestList list;
  EXPECT_EQ(list.add_request(kKindGrant, L"no-such-account-karvo", nullptr, kF), ERROR_NONE_MAPPED);
  // A request whose account cannot be resolved is not kept, so the list stays as it was before the
  // call.
  EXPECT_EQ(list.count(), 0u);
}

// An ACCESS_ALLOWED_OBJECT entry (type 5) without GUIDs, in a revision 4 ACL.
Bytes acl_with_object_entry(const Bytes& object_sid, const Bytes& other_sid) {
  // The explicit size leaves room behind the first entry for the object entry: 12 bytes plus its
  // SID. AddAce fails when an ACL has no free space, and an object entry needs the revision
  // ACL_REVISION_DS.
  Bytes acl = make_acl({{0, 0, kF, other_sid}}, sizeof(ACL) + 8 + static_cast<DWORD>(other_sid.size()) + 12 +
                                                     static_cast<DWORD>(object_sid.size()),
                       ACL_REVISION_DS);
  // The buffer starts as zeros, so the inheritance flags and the object flags are 0. With no GUIDs
  // announced, the SID follows directly at offset 12, after the 4-byte header, the mask and the
  // object flags.
  Bytes ace(12 + object_sid.size(), 0);
  ace[0] = 5;
  const WORD size = static_cast<WORD>(ace.size());
  // The fields are copied in as bytes because the buffer is a plain byte array: the entry's size
  // at offset 2, its mask at offset 4.
  std::memcpy(&ace[2], &size, 2);
  const ACCESS_MASK mask = kR;
  std::memcpy(&ace[4], &mask, 4);
  std::memcpy(&ace[12], object_sid.data(), object_sid.size());
  // MAXDWORD as the index appends the entry at the end of the ACL.
  EXPECT_TRUE(AddAce(reinterpret_cast<PACL>(acl.data()), ACL_REVISION_DS, MAXDWORD, ace.data(), size));
  return acl;
}

TEST_F(Merge, AnObjectEntryIsCopiedForAnUnnamedAccountAndFailsForAGrantedOne) {
  const Bytes old = acl_with_object_entry(users_, system_);
  {
    AceRequestList list;
    ASSERT_EQ(list.add_request(kKindGrant, L"Everyone", nullptr, kR), 0u);
    // This calls build_dacl directly, since the fixture's build passes ACL_REVISION and the object
    // entry needs ACL_REVISION_DS.
    Bytes copy = old;
    PACL acl = nullptr;
    ASSERT_EQ(list.build_dacl(reinterpret_cast<PACL>(copy.data()), ACL_REVISION_DS, false, acl), 0u);
    const Bytes got = acltest::acl_bytes(acl);
    LocalFree(acl);
    Bytes want = old;
    // The old ACL is full, so the buffer and then AclSize are enlarged by one allow entry before
    // AddAce is called; without that there would be no free space for it.
    want.resize(old.size() + 8 + everyone_.size());
    reinterpret_cast<PACL>(want.data())->AclSize = static_cast<WORD>(want.size());
    Bytes tail = make_acl({{0, 0, kR, everyone_}});
    // The first 8 bytes of tail are the ACL header, so skipping them hands AddAce just the entry.
    ASSERT_TRUE(AddAce(reinterpret_cast<PACL>(want.data()), ACL_REVISION_DS, MAXDWORD, tail.data() + 8,
                       static_cast<DWORD>(tail.size() - 8)));
    EXPECT_EQ(got, want);
  }
  {
    AceRequestList list;
    // Users owns the object entry, and a grant cannot be merged into an entry of that type. The
    // build gives up with 13 instead of skipping it.
    ASSERT_EQ(list.add_request(kKindGrant, L"Users", nullptr, kR), 0u);
    Bytes copy = old;
    PACL acl = nullptr;
    EXPECT_EQ(list.build_dacl(reinterpret_cast<PACL>(copy.data()), ACL_REVISION_DS, false, acl), 13u);
  }
}

TEST(AccountSid, ResolvesBothWaysOnceAndKnowsDomains) {
  AccountSid by_name(L"Administrators", nullptr);
  PSID sid = nullptr;
  ASSERT_EQ(by_name.sid_of(sid), 0u);
  PSID again = nullptr;
  ASSERT_EQ(by_name.sid_of(again), 0u);
  // The pointers are compared, not the SIDs behind them: the second call must return the stored
  // result of the first lookup.
  EXPECT_EQ(sid, again);
  const wchar_t* domain = nullptr;
  ASSERT_EQ(by_name.domain_of(domain), 0u);
  EXPECT_STREQ(domain, L"BUILTIN");

  Bytes everyone = sid_of(L"Everyone");
  AccountSid by_sid(everyone.data());
  const wchar_t* name = nullptr;
  ASSERT_EQ(by_sid.name_of(name), 0u);
  EXPECT_STREQ(name, L"Everyone");
  ASSERT_EQ(by_sid.domain_of(domain), 0u);
  // Everyone belongs to no domain, which is reported as an empty string and not as a null pointer
  // or a failure.
  EXPECT_STREQ(domain, L"");

  const std::wstring me = acltest::user_name();
  Bytes my_sid = sid_of(me.c_str());
  ASSERT_FALSE(my_sid.empty());
  AccountSid mine(my_sid.data());
  ASSERT_EQ(mine.domain_of(domain), 0u);
  // A local user's domain is the name of the computer.
  EXPECT_EQ(acltest::narrow(domain), acltest::computer_name());

  Bytes deleted = acltest::deleted_account_sid();
  AccountSid gone(deleted.data());
  // domain still points to the computer name from the check before, so the null afterwards proves
  // that a failed lookup clears the out pointer.
  EXPECT_NE(gone.domain_of(domain), 0u);
  EXPECT_EQ(domain, nullptr);
}

// The bits are 4 for the object itself, 2 for containers below it and 1 for files below it.
// Inherit-only takes the 4 away, so OICI falls from 7 to 3, and an entry that does not propagate
// counts for nothing at all.
TEST(AceRequest, CoverageBitsFollowTheInheritanceFlags) {
  struct Case {
    BYTE flags;
    DWORD coverage;
  } cases[] = {
      {0, 4},
      {OBJECT_INHERIT_ACE, 5},
      {CONTAINER_INHERIT_ACE, 6},
      {OICI, 7},
      {OICI | INHERIT_ONLY_ACE, 3},
      {CONTAINER_INHERIT_ACE | INHERIT_ONLY_ACE, 2},
      {OBJECT_INHERIT_ACE | INHERIT_ONLY_ACE, 1},
      {OICI | NO_PROPAGATE_INHERIT_ACE, 0},
  };
  for (const Case& c : cases) {
    // A new request for each case, because coverage is collected over several entries and would
    // otherwise carry over.
    AceRequest r(L"x", nullptr);
    r.add_coverage(c.flags);
    EXPECT_EQ(r.coverage, c.coverage) << int(c.flags);
  }
  AceRequest r(L"x", nullptr);
  // 0xFF marks a request whose entry type is not yet decided; set_mask decides it.
  EXPECT_EQ(r.ace_type, 0xFF);
  // No access means a deny of everything: the mask 0 becomes GENERIC_ALL and the type 1. A later
  // call with a real mask turns the same request back into an allow, type 0.
  r.set_mask(0);
  EXPECT_EQ(r.requested_mask, static_cast<ACCESS_MASK>(GENERIC_ALL));
  EXPECT_EQ(r.ace_type, 1);
  r.set_mask(kR);
  EXPECT_EQ(r.working_mask, kR);
  EXPECT_EQ(r.ace_type, 0);
}

}  // namespace
