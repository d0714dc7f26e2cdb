// The strict edit of karvo.ext and the rehearsal store, over the in-memory store: the
// DACLs written byte for byte, the account or path a failure names, and a rehearsal that
// reads the real descriptors, writes nothing and sees every DACL in walk order.
#include <gtest/gtest.h>

#include <string>

#include "../acl/acl_fixture.h"
#include "acl/acl_rehearsal.h"
#include "acl/acl_strict.h"
#include "acl/acl_view.h"

using namespace karvo::acl;
using acltest::Ace;
using acltest::Bytes;
using acltest::DaclKind;
using acltest::make_acl;
using acltest::make_descriptor;
using acltest::sid_of;

namespace {

using acltest::kF;
using acltest::kR;
using acltest::OICI;

// Drives strict_edit over a real directory tree whose descriptors live in the in-memory store. A
// test first calls put for each path, then edit, and then compares the DACL in store_ with one
// built by make_acl. The result of the last edit stays in outcome_, so its counts and failure
// fields must be read before the next edit. The rehearsal and view tests use the same tree and
// store.
class Strict : public acltest::StoreTest {
 protected:
  // The path has to exist on disk for the walk to find it and in the store for its descriptor to
  // be read, so both are made here together.
  void put(const std::wstring& rel, bool directory, const std::vector<Ace>& aces) {
    if (directory) tree_.dir(rel); else tree_.file(rel);
    store_.put(tree_.path(rel), make_descriptor(me_, DaclKind::kPresent, make_acl(aces)));
  }
  // The requests are taken by value, which gives strict_edit a writable array that lives until the
  // call returns.
  DWORD edit(const std::wstring& rel, bool replace_all, bool tree, std::vector<StrictRequest> r) {
    const std::wstring spec = tree_.path(rel);
    return strict_edit(spec.c_str(), replace_all, tree, r.data(), static_cast<int>(r.size()), outcome_);
  }
  StrictOutcome outcome_;
};

// The old deny for Everyone goes along with the old grants, and the new entries stand in the order
// of the requests.
TEST_F(Strict, AReplaceWithGrantsOnlyLeavesAllowEntriesOnly) {
  put(L"f", false, {{1, 0, kF, everyone_}, {0, 0, kF, system_}});
  ASSERT_EQ(edit(L"f", true, false, {{kKindGrant, "Administrators", kF}, {kKindGrant, "Users", kR}}), 0u);
  EXPECT_EQ(outcome_.walk.written, 1u);
  EXPECT_EQ(store_.dacl(tree_.path(L"f")), make_acl({{0, 0, kF, admins_}, {0, 0, kR, users_}}));
}

TEST_F(Strict, EditsMergeAsTheToolDoes) {
  // Each case starts from Everyone with kR and SYSTEM with kF. A grant merges in place: 0x1200A9 |
  // 0x10000 gives Everyone 0x1300A9. A replace drops the account's entry and adds the new one at
  // the end, or at the front as a deny when its mask is 0.
  const struct {
    const char* name;
    std::vector<StrictRequest> requests;
    std::vector<Ace> want;
  } cases[] = {
      {"grant widens", {{kKindGrant, "Everyone", 0x10000}}, {{0, 0, kR | 0x10000, everyone_}, {0, 0, kF, system_}}},
      {"a mask of its own", {{kKindGrant, "Users", 0x1}}, {{0, 0, kR, everyone_}, {0, 0, kF, system_}, {0, 0, 0x1, users_}}},
      {"set replaces the account's entries", {{kKindReplace, "Everyone", kF}},
       {{0, 0, kF, system_}, {0, 0, kF, everyone_}}},
      {"set to N denies", {{kKindReplace, "Everyone", 0}}, {{1, 0, GENERIC_ALL, everyone_}, {0, 0, kF, system_}}},
      {"revoke drops", {{kKindRevoke, "Everyone", 0}}, {{0, 0, kF, system_}}},
      {"deny comes first", {{kKindDeny, "Users", 0}},
       {{1, 0, GENERIC_ALL, users_}, {0, 0, kR, everyone_}, {0, 0, kF, system_}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new file for each case keeps one edit from feeding the next.
    const std::wstring rel = L"f" + std::to_wstring(n++);
    put(rel, false, {{0, 0, kR, everyone_}, {0, 0, kF, system_}});
    ASSERT_EQ(edit(rel, false, false, c.requests), 0u);
    EXPECT_EQ(store_.dacl(tree_.path(rel)), make_acl(c.want));
  }
}

TEST_F(Strict, AFailureNamesTheAccountOrThePath) {
  put(L"d", true, {{0, OICI, kF, system_}});
  put(L"d\\a", false, {{0, 0, kF, system_}});
  store_.fail_write(tree_.path(L"d\\a"), ERROR_ACCESS_DENIED);
  // The account that does not map, and nothing touched.
  EXPECT_EQ(edit(L"d", false, true, {{kKindGrant, "Users", kR}, {kKindDeny, "no-such-account-karvo", 0}}),
            ERROR_NONE_MAPPED);
  // The index is zero-based, so 1 is the second request, the account that does not exist.
  EXPECT_EQ(outcome_.failed_request, 1);
  // The first request was valid, yet nothing was written for it: all accounts must resolve before
  // the first DACL is changed.
  EXPECT_TRUE(store_.writes.empty());
  // The same account twice, by two names.
  EXPECT_EQ(edit(L"d", false, true, {{kKindGrant, "Everyone", kR}, {kKindRevoke, "everyone", 0}}), 160u);
  // Both spellings resolve to one account, and the later request of the pair is the one reported.
  EXPECT_EQ(outcome_.failed_request, 1);
  // The file that refused: the directory before it keeps its new DACL.
  EXPECT_EQ(edit(L"d", false, true, {{kKindGrant, "Users", kR}}), 5u);
  // Here a path failed and not a request, so the index is -1 and the walk holds the path.
  EXPECT_EQ(outcome_.failed_request, -1);
  EXPECT_EQ(acltest::key_of(outcome_.walk.failed_path), acltest::key_of(tree_.path(L"d\\a")));
  EXPECT_EQ(outcome_.walk.written, 1u);
  EXPECT_EQ(store_.dacl(tree_.path(L"d")), make_acl({{0, OICI, kF, system_}, {0, OICI, kR, users_}}));
}

// A null DACL already gives everyone full access, so granting Everyone kR changes nothing: the
// file is visited but not written. A deny cannot be expressed that way, so the open access becomes
// a real Everyone entry with kF behind the new deny.
TEST_F(Strict, ANullDaclThatAnEditLeavesAsItIsIsNotCounted) {
  tree_.file(L"n");
  store_.put(tree_.path(L"n"), make_descriptor(me_, DaclKind::kNull));
  ASSERT_EQ(edit(L"n", false, false, {{kKindGrant, "Everyone", kR}}), 0u);
  EXPECT_EQ(outcome_.walk.visited, 1u);
  EXPECT_EQ(outcome_.walk.written, 0u);
  EXPECT_TRUE(store_.writes.empty());
  ASSERT_EQ(edit(L"n", false, false, {{kKindDeny, "Users", 0}}), 0u);
  EXPECT_EQ(outcome_.walk.written, 1u);
  EXPECT_EQ(store_.dacl(tree_.path(L"n")), make_acl({{1, 0, GENERIC_ALL, users_}, {0, 0, kF, everyone_}}));
}

// Unlike the tool, where a recursing edit without matches returns 0, the strict edit reports an
// empty walk as an error with or without recursion.
TEST_F(Strict, AWalkThatMatchesNothingIsFileNotFound) {
  tree_.dir(L"empty");
  EXPECT_EQ(edit(L"empty\\*.none", false, true, {{kKindGrant, "Users", kR}}), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(edit(L"missing", false, false, {{kKindGrant, "Users", kR}}), ERROR_FILE_NOT_FOUND);
}

// The three vectors run in parallel: index i is the same DACL as path, bytes and printed line.
struct Seen {
  std::vector<std::wstring> paths;
  std::vector<Bytes> dacls;
  std::vector<std::string> lines;
};

// The rehearsal passes the Seen object through as an untyped context. Path and bytes are copied
// before the line is made, so a false return leaves lines one shorter than the other two. A null
// DACL is kept as an empty byte vector.
bool observe(void* context, const wchar_t* path, PACL dacl) noexcept {
  auto* seen = static_cast<Seen*>(context);
  seen->paths.push_back(path);
  seen->dacls.push_back(dacl ? acltest::acl_bytes(dacl) : Bytes{});
  std::string line;
  if (!rehearsal_line(path, dacl, line)) return false;
  seen->lines.push_back(line);
  return true;
}

TEST_F(Strict, ARehearsalReadsTheRealDescriptorsAndWritesNothing) {
  put(L"d", true, {{0, OICI, kF, system_}});
  put(L"d\\a.txt", false, {{1, 0, 0x10000, everyone_}, {0, 0, kF, system_}});
  Seen seen;
  {
    // Both the strict edit and the tool's run go through this object while it lives, and the end
    // of the block puts the earlier store back. The checks on store_ therefore come after the
    // block.
    RehearsalStore rehearsal(observe, &seen);
    ASSERT_EQ(edit(L"d", false, true, {{kKindDeny, "Users", 0}}), 0u);
    // The count is of DACLs that would have been written, so it is 2 although store_ receives
    // none.
    EXPECT_EQ(outcome_.walk.written, 2u);
    // The tool's own run, in the same rehearsal: the order and merge are the tool's.
    std::vector<acltest::Line> lines;
    EXPECT_EQ(acltest::run_tool({tree_.npath(L"d\\a.txt"), "/E", "/G", "Users:R"}, lines), 0u);
    EXPECT_TRUE(lines.empty());
  }
  EXPECT_TRUE(store_.writes.empty());
  ASSERT_EQ(seen.paths.size(), 3u);
  EXPECT_EQ(acltest::key_of(seen.paths[0]), acltest::key_of(tree_.path(L"d")));
  EXPECT_EQ(seen.dacls[0], make_acl({{1, OICI, GENERIC_ALL, users_}, {0, OICI, kF, system_}}));
  // The new deny goes ahead of the deny that was there. On the file it has no inherit flags, while
  // on the directory above it has OICI.
  EXPECT_EQ(seen.dacls[1], make_acl({{1, 0, GENERIC_ALL, users_}, {1, 0, 0x10000, everyone_}, {0, 0, kF, system_}}));
  // There is no deny for Users here: the tool's run read the stored descriptor again, not the
  // result of the strict edit rehearsed just before it.
  EXPECT_EQ(seen.dacls[2], make_acl({{1, 0, 0x10000, everyone_}, {0, 0, kF, system_}, {0, 0, kR, users_}}));
  EXPECT_EQ(seen.lines[1], "  dacl \"" + tree_.npath(L"d\\a.txt") +
                               "\": BUILTIN\\Users:N, Everyone:(DENY)0x10000, NT AUTHORITY\\SYSTEM:F");
  // The store in use before the rehearsal is back.
  std::vector<acltest::Line> lines;
  EXPECT_EQ(acltest::run_tool({tree_.npath(L"d\\a.txt"), "/E", "/G", "Users:R"}, lines), 0u);
  EXPECT_EQ(store_.writes.size(), 1u);
}

TEST_F(Strict, ARehearsalLineNamesThePathAndEveryEntry) {
  const Bytes unknown = acltest::deleted_account_sid();
  // A mask with a tool letter prints as that letter and others as hexadecimal. A denied kR has no
  // letter, so it shows as (DENY)0x1200A9, while a full deny is plain N. The account that cannot
  // be looked up prints as its SID. Entries keep their order, even with an allow before a deny.
  const struct {
    std::vector<Ace> aces;
    bool null_dacl;
    std::string entries;
  } cases[] = {
      {{{1, OICI, GENERIC_ALL, users_}, {0, OICI | INHERIT_ONLY_ACE, kF, system_}}, false,
       "BUILTIN\\Users:(OI)(CI)N, NT AUTHORITY\\SYSTEM:(OI)(CI)(IO)F"},
      {{{0, 0, 0x120136, everyone_}, {1, 0, kR, everyone_}, {0, 0, 0x1, unknown}}, false,
       "Everyone:W, Everyone:(DENY)0x1200A9, S-1-5-21-1111-2222-3333-1001:0x1"},
      {{}, false, "(no entries)"},
      {{}, true, "(null DACL)"},
  };
  for (const auto& c : cases) {
    Bytes acl = make_acl(c.aces);
    std::string line;
    // Null and empty must not be mixed up: a null DACL lets everyone in, and one with no entries
    // lets nobody in.
    ASSERT_TRUE(rehearsal_line(L"C:\\x y\\f.txt", c.null_dacl ? nullptr : reinterpret_cast<PACL>(acl.data()), line));
    EXPECT_EQ(line, "  dacl \"C:\\x y\\f.txt\": " + c.entries);
  }
}

TEST_F(Strict, ADaclViewTellsNullProtectedAndInheritedApart) {
  tree_.file(L"p");
  Bytes dacl = make_acl({{0, INHERITED_ACE, kF, system_}, {0, 0, 0x1, acltest::deleted_account_sid()}});
  SECURITY_DESCRIPTOR sd;
  InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(&sd, TRUE, reinterpret_cast<PACL>(dacl.data()), FALSE);
  // The protected bit has to be set before the conversion, which copies the control bits into the
  // self-relative form.
  SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
  DWORD size = 0;
  // The first call has no buffer and serves to get the size; its failure is expected, so the
  // result is not checked.
  MakeSelfRelativeSD(&sd, nullptr, &size);
  Bytes self(size);
  ASSERT_TRUE(MakeSelfRelativeSD(&sd, self.data(), &size));
  store_.put(tree_.path(L"p"), self);
  DaclView view;
  ASSERT_EQ(read_dacl_view(tree_.path(L"p").c_str(), view), 0u);
  EXPECT_TRUE(view.protected_dacl);
  EXPECT_FALSE(view.null_dacl);
  ASSERT_EQ(view.entries.size(), 2u);
  EXPECT_EQ(view.entries[0].flags, INHERITED_ACE);
  EXPECT_TRUE(view.entries[0].mapped);
  EXPECT_EQ(view.entries[0].domain, "NT AUTHORITY");
  EXPECT_EQ(view.entries[0].name, "SYSTEM");
  EXPECT_STREQ(view.entries[0].letter, "F");
  EXPECT_FALSE(view.entries[1].mapped);
  EXPECT_EQ(view.entries[1].sid, "S-1-5-21-1111-2222-3333-1001");
  // Mask 0x1 has no tool letter, which the view shows as a null pointer.
  EXPECT_EQ(view.entries[1].letter, nullptr);

  tree_.file(L"n");
  store_.put(tree_.path(L"n"), make_descriptor(me_, DaclKind::kNull));
  // The same view is used again, so the read has to clear the two entries and the protected flag
  // left from the file before.
  ASSERT_EQ(read_dacl_view(tree_.path(L"n").c_str(), view), 0u);
  EXPECT_TRUE(view.null_dacl);
  EXPECT_FALSE(view.protected_dacl);
  EXPECT_TRUE(view.entries.empty());
  tree_.file(L"a");
  store_.put(tree_.path(L"a"), make_descriptor(me_, DaclKind::kAbsent));
  // An absent DACL is an error, while a null one is a valid result with null_dacl set.
  EXPECT_EQ(read_dacl_view(tree_.path(L"a").c_str(), view), ERROR_NO_SECURITY_ON_OBJECT);
  EXPECT_EQ(read_dacl_view(tree_.path(L"missing").c_str(), view), ERROR_FILE_NOT_FOUND);
}

TEST(AclView, SidTextAndLetters) {
  EXPECT_EQ(sid_text(sid_of(L"Users").data()), "S-1-5-32-545");
  EXPECT_EQ(sid_text(sid_of(L"Everyone").data()), "S-1-1-0");
  EXPECT_EQ(sid_text(nullptr), "");
  // 0xE0010000 is generic read, write and execute plus DELETE (0x10000), which gives C just as
  // 0x1301BF does. For a deny entry, N for full access is the one letter in these cases; a denied
  // kR or 0x120136 gives null.
  const struct {
    BYTE type;
    ACCESS_MASK mask;
    const char* letter;
  } letters[] = {{0, kF, "F"}, {0, GENERIC_ALL, "F"}, {0, kR, "R"}, {0, 0x1301BF, "C"}, {0, 0xE0010000, "C"},
                 {0, 0x120136, "W"}, {1, GENERIC_ALL, "N"}, {1, kF, "N"}, {1, kR, nullptr}, {0, 0x1, nullptr},
                 {1, 0x120136, nullptr}};
  for (const auto& l : letters) {
    const char* got = tool_letter(l.type, l.mask);
    // EXPECT_STREQ accepts two null pointers as equal, so the cases without a letter need no
    // branch of their own.
    EXPECT_STREQ(got, l.letter) << int(l.type) << " " << l.mask;
  }
}

}  // namespace
