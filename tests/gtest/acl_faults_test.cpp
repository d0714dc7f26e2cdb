// Faults of the ACL tool found from outside, each shown on a small fixture through the
// tool's entry with the in-memory store: edits of a null DACL, inherit-only entries of a
// file, and the locales the tool leaves behind.
#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "../acl/acl_fixture.h"
#include "acl/acl_tool.h"

using namespace karvo::acl;
using acltest::Ace;
using acltest::Bytes;
using acltest::DaclKind;
using acltest::Line;
using acltest::make_acl;
using acltest::make_descriptor;
using acltest::sid_of;

namespace {

using acltest::kF;
using acltest::kR;
using acltest::OICI;

class Faults : public acltest::StoreTest {
 protected:
  // Creates the item in tree_ and stores a null-DACL descriptor under the same path, so the
  // store's key matches the item that the tool is later pointed at.
  void null_item(const std::wstring& rel, bool directory) {
    if (directory) tree_.dir(rel); else tree_.file(rel);
    store_.put(tree_.path(rel), make_descriptor(me_, DaclKind::kNull));
  }
  DWORD run(std::vector<std::string> words) {
    // Each run starts with no lines, so a test that runs the tool twice compares only the output
    // of the latest run.
    lines_.clear();
    return acltest::run_tool(words, lines_);
  }
  std::vector<Line> lines_;
};

// ---- a null DACL -----------------------------------------------------------------------

struct NullCase {
  const char* name;
  bool directory;
  std::vector<std::string> words;   // after the path
  bool written;                     // false: the null DACL stays as it is
  // Each number is an index into the table built in the loop, in the order the entries must be
  // stored: {1, 0} means the deny for Users first, then Everyone with full control.
  std::vector<int> want;            // entries of the stored DACL, by the table below
};

// A null DACL lets everyone do everything, so an edit has to write that down as an explicit
// Everyone entry before it adds or removes anything. Without that start, "/G Users:R" would leave
// Users as the only account with access. When the edit changes nothing compared with the implied
// Everyone entry, as in "/G Everyone:R", the item must not be written at all.
TEST_F(Faults, AnEditOfANullDaclStartsFromEveryoneWithFullControl) {
  // The entries the cases name: 0 Everyone F, 1 deny Users, 2 allow Users R.
  const NullCase cases[] = {
      {"deny on a file", false, {"/E", "/D", "Users"}, true, {1, 0}},
      {"grant on a file", false, {"/E", "/G", "Users:R"}, true, {0, 2}},
      {"deny on a directory", true, {"/E", "/D", "Users"}, true, {1, 0}},
      {"grant on a directory", true, {"/E", "/G", "Users:R"}, true, {0, 2}},
      {"replace list on a file", false, {"/E", "/P", "Users:R"}, true, {0, 2}},
      {"revoke of Everyone empties it", false, {"/E", "/R", "Everyone"}, true, {}},
      {"revoke of an absent account", false, {"/E", "/R", "Users"}, false, {}},
      {"edit with nothing", false, {"/E"}, false, {}},
      {"edit with nothing on a directory", true, {"/E"}, false, {}},
      {"grant Everyone less than it has", false, {"/E", "/G", "Everyone:R"}, false, {}},
      {"grant Everyone on a directory", true, {"/E", "/G", "Everyone:F"}, false, {}},
  };
  int n = 0;
  for (const NullCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets a new item, n0, n1 and so on, so no case sees the DACL that an earlier one
    // stored.
    const std::wstring rel = L"n" + std::to_wstring(n++);
    null_item(rel, c.directory);
    // Clears the record of writes so that the checks below count only what this case's run wrote.
    store_.writes.clear();
    std::vector<std::string> words{tree_.npath(rel)};
    words.insert(words.end(), c.words.begin(), c.words.end());
    ASSERT_EQ(run(words), 0u);
    EXPECT_TRUE(lines_.empty());
    // An unchanged null DACL must cause no write; comparing only the stored result would miss a
    // needless write of the same descriptor.
    if (!c.written) {
      EXPECT_TRUE(store_.writes.empty());
      continue;
    }
    ASSERT_EQ(store_.writes.size(), 1u);
    // On a directory both the Everyone entry that stands for the null DACL and the new entry are
    // inherited by files and subdirectories; on a file the flags are 0.
    const BYTE flags = c.directory ? OICI : 0;
    // The first field is the entry type, 1 for deny and 0 for allow. A deny carries GENERIC_ALL,
    // while full control granted by an allow is kF.
    const Ace table[] = {{0, flags, kF, everyone_}, {1, flags, GENERIC_ALL, users_}, {0, flags, kR, users_}};
    std::vector<Ace> want;
    for (int i : c.want) want.push_back(table[i]);
    // Revoking Everyone leaves no entries, and that must be stored as a present, empty DACL, which
    // grants nothing. Stored as absent, it would again grant everything.
    EXPECT_TRUE(store_.writes[0].dacl_present);
    EXPECT_EQ(store_.dacl(tree_.path(rel)), make_acl(want));
  }
}

// Without /E the old DACL is not carried over, so no Everyone entry with full control appears
// here. The deny is stored first although /D comes after /G on the command line.
TEST_F(Faults, AReplaceOfANullDaclKeepsItsMeaning) {
  null_item(L"f", false);
  ASSERT_EQ(run({tree_.npath(L"f"), "/G", "Users:R", "/D", "Everyone"}), 0u);
  EXPECT_EQ(store_.dacl(tree_.path(L"f")), make_acl({{1, 0, GENERIC_ALL, everyone_}, {0, 0, kR, users_}}));
}

// The two DACLs have opposite meanings: null grants everything, empty grants nothing. Both have no
// entries to print, so the extra "(null DACL)" line is the only thing that separates the two
// listings.
TEST_F(Faults, AListingTellsANullDaclFromAnEmptyOne) {
  null_item(L"null", false);
  tree_.file(L"empty");
  store_.put(tree_.path(L"empty"), make_descriptor(me_, DaclKind::kPresent, make_acl({})));
  ASSERT_EQ(run({tree_.npath(L"null")}), 0u);
  EXPECT_EQ(lines_, (std::vector<Line>{{tree_.npath(L"null"), 0}, {"(null DACL)", 0}, {" ", 0}}));
  ASSERT_EQ(run({tree_.npath(L"empty")}), 0u);
  EXPECT_EQ(lines_, (std::vector<Line>{{tree_.npath(L"empty"), 0}, {" ", 0}}));
}

// ---- inherit-only entries ----------------------------------------------------------------

TEST_F(Faults, OnAFileAnInheritOnlyEntryIsNotTheAccountsEntryForAGrant) {
  struct Case {
    const char* name;
    std::vector<Ace> old_entries;
    std::vector<Ace> want;
  };
  // An inherit-only entry does not apply to the object that holds it. Merging a grant into such an
  // entry on a file would report success and give the account nothing.
  const BYTE io = OICI | INHERIT_ONLY_ACE;
  // In the first and third case the grant is appended as a new allow entry at the end. In the
  // second it is merged into the effective entry, so 0x1 becomes 0x1 | kR, and the inherit-only
  // mask stays 0x10000.
  const Case cases[] = {
      {"only an inherit-only allow",
       {{0, io, kR, users_}, {0, 0, kF, system_}},
       {{0, io, kR, users_}, {0, 0, kF, system_}, {0, 0, kR, users_}}},
      {"an inherit-only allow beside an effective one",
       {{0, io, 0x10000, users_}, {0, 0, 0x1, users_}},
       {{0, io, 0x10000, users_}, {0, 0, 0x1 | kR, users_}}},
      {"an inherit-only deny stays as it is",
       {{1, io, kR, users_}, {0, 0, kF, system_}},
       {{1, io, kR, users_}, {0, 0, kF, system_}, {0, 0, kR, users_}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring rel = L"f" + std::to_wstring(n++);
    tree_.file(rel);
    store_.put(tree_.path(rel), make_descriptor(me_, DaclKind::kPresent, make_acl(c.old_entries)));
    ASSERT_EQ(run({tree_.npath(rel), "/E", "/G", "Users:R"}), 0u);
    EXPECT_EQ(store_.dacl(tree_.path(rel)), make_acl(c.want));
  }
}

// On a directory the plain entry covers the directory itself and the inherit-only one covers its
// children. Together they cover the whole scope, so the grant raises both from kR to kF and
// appends nothing.
TEST_F(Faults, OnADirectoryAnInheritOnlyEntryStillCountsForItsScope) {
  tree_.dir(L"d");
  store_.put(tree_.path(L"d"), make_descriptor(me_, DaclKind::kPresent,
                                               make_acl({{0, 0, kR, users_}, {0, OICI | INHERIT_ONLY_ACE, kR, users_}})));
  ASSERT_EQ(run({tree_.npath(L"d"), "/E", "/G", "Users:F"}), 0u);
  EXPECT_EQ(store_.dacl(tree_.path(L"d")), make_acl({{0, 0, kF, users_}, {0, OICI | INHERIT_ONLY_ACE, kF, users_}}));
}

// ---- allow entries only ------------------------------------------------------------------

TEST_F(Faults, AReplaceWithAPlaceholderDenyThenItsRevokeLeavesAllowEntriesOnly) {
  tree_.file(L"f");
  store_.put(tree_.path(L"f"), make_descriptor(me_, DaclKind::kPresent, make_acl({{1, 0, kF, system_}})));
  // The first run replaces the DACL, so the old deny for SYSTEM goes and the result is a deny for
  // Everyone followed by the allow for Users.
  ASSERT_EQ(run({tree_.npath(L"f"), "/G", "Users:R", "/D", "Everyone"}), 0u);
  // The second run edits that result, and removing the deny for Everyone must leave the allow for
  // Users untouched.
  ASSERT_EQ(run({tree_.npath(L"f"), "/E", "/R", "Everyone"}), 0u);
  EXPECT_EQ(store_.dacl(tree_.path(L"f")), make_acl({{0, 0, kR, users_}}));
}

// ---- the locales ---------------------------------------------------------------------------

TEST_F(Faults, TheLocalesAreRestoredWhenARunEndsOnEveryPath) {
  tree_.file(L"f");
  store_.put(tree_.path(L"f"), make_descriptor(me_, DaclKind::kPresent, make_acl({{0, 0, kF, system_}})));
  const std::string f = tree_.npath(L"f");
  // The cases leave the tool at different points: after a full run, in the argument parser, at a
  // bad permission letter, at a failed account lookup and after a search without matches.
  const struct {
    const char* name;
    std::vector<std::string> words;
    DWORD code;
  } cases[] = {
      {"a listing", {f}, 0},
      {"an edit", {f, "/E", "/G", "Users:R"}, 0},
      {"a malformed vector", {f, "/G"}, 160},
      {"a malformed letter", {f, "/G", "Users:Q"}, 160},
      {"an unknown account", {f, "/E", "/R", "no-such-account-karvo"}, ERROR_NONE_MAPPED},
      {"no match", {tree_.npath(L"*.none")}, 2},
  };
  const LCID german = MAKELCID(0x407, SORT_DEFAULT);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both locales are set again for each case, so a locale left behind by one case cannot hide or
    // cause a failure in the next.
    ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
    ASSERT_TRUE(SetThreadLocale(german));
    EXPECT_EQ(run(c.words), c.code);
    // With a null second argument setlocale only reports the current locale and does not change
    // it.
    EXPECT_STREQ(std::setlocale(LC_ALL, nullptr), "C");
    EXPECT_EQ(GetThreadLocale(), german);
  }
  // The thread locale outlives the test, so the German one is replaced before other tests run on
  // this thread.
  SetThreadLocale(MAKELCID(0x409, SORT_DEFAULT));
}

// Records the line as usual, then adds a second record with the C locale in force at that moment,
// marked 9 to tell it from output. The context must be a vector of Line. One line written by the
// tool therefore gives two records.
void locale_writer(const char* line, int is_error, void* context) {
  acltest::record_line(line, is_error, context);
  const char* now = std::setlocale(LC_ALL, nullptr);
  // setlocale can return null, and a string must not be built from a null pointer.
  static_cast<std::vector<Line>*>(context)->push_back({now ? now : "", 9});
}

TEST_F(Faults, DuringARunTheToolsOwnRuleHolds) {
  std::setlocale(LC_ALL, "C");
  std::vector<Line> got;
  // A pattern without matches makes the tool write exactly one message, which is enough to look at
  // the locale from inside a run.
  const std::string spec = tree_.npath(L"*.none");
  const char* argv[] = {"acltool", spec.c_str()};
  EXPECT_EQ(acl_tool_main(2, argv, &got, locale_writer), 2u);
  ASSERT_EQ(got.size(), 2u);
  // got[0] is the message and got[1] the locale seen while it was written: code page 437 during
  // the run, and "C" again once the tool has returned.
  EXPECT_NE(got[1].text.find(".437"), std::string::npos) << got[1].text;
  EXPECT_STREQ(std::setlocale(LC_ALL, nullptr), "C");
}

}  // namespace
