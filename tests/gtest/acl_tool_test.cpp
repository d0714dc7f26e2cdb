// The ACL tool's runs through its entry, on real trees under Wine, with an in-memory
// descriptor store behind the seam: every line written and every DACL stored is checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>

#include "../acl/acl_fixture.h"
#include "acl/acl_tool.h"
#include "acl/file_walker.h"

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

// Runs the tool with a list of words, as on a command line, and keeps what it wrote in lines_ and
// what it stored in store_. A test sets up files with file or dir, calls run, and then checks the
// return code, the lines and the DACLs. Failures are injected through store_ for one path at a
// time, before the run. The walker tests at the end need no store and use FileWalker directly.
class Tool : public acltest::StoreTest {
 protected:
  // A real file (or directory) with a stored descriptor of the given entries.
  void file(const std::wstring& rel, const std::vector<Ace>& aces) {
    tree_.file(rel);
    store_.put(tree_.path(rel), make_descriptor(me_, DaclKind::kPresent, make_acl(aces)));
  }
  void dir(const std::wstring& rel, const std::vector<Ace>& aces) {
    tree_.dir(rel);
    store_.put(tree_.path(rel), make_descriptor(me_, DaclKind::kPresent, make_acl(aces)));
  }
  // Three allow entries in a fixed order, so a test can tell whether an edit kept, moved or
  // dropped the old entries.
  std::vector<Ace> plain() const { return {{0, 0, kF, system_}, {0, 0, kF, me_}, {0, 0, kR, everyone_}}; }
  DWORD run(const std::vector<std::string>& words) {
    // Cleared first, so a test with several runs sees just the lines of the last one.
    lines_.clear();
    return acltest::run_tool(words, lines_);
  }
  // Expects two blanks before an account with a domain; the listing puts one before Everyone,
  // which has none.
  std::string me_line(const std::string& rest) const {
    return "  " + acltest::computer_name() + "\\" + acltest::narrow(acltest::user_name()) + ":" + rest;
  }
  // The text comes from the system for the code, so the expected line does not depend on the
  // language of the machine.
  Line message(DWORD code) const { return {acltest::system_text(code), 1}; }

  std::vector<Line> lines_;
};

// ---- editing -------------------------------------------------------------------------

TEST_F(Tool, ReplacingAFileWithOneGrantLeavesExactlyThatEntry) {
  file(L"f.txt", plain());
  ASSERT_EQ(run({tree_.npath(L"f.txt"), "/G", "Users:F"}), 0u);
  EXPECT_TRUE(lines_.empty());
  ASSERT_EQ(store_.writes.size(), 1u);
  const auto& w = store_.writes[0];
  // The write carries a DACL and nothing else: no owner, no group and no further control bit, so
  // the rest of the descriptor is left alone.
  EXPECT_EQ(w.control, SE_DACL_PRESENT);
  EXPECT_FALSE(w.has_owner);
  EXPECT_FALSE(w.has_group);
  EXPECT_EQ(w.dacl, make_acl({{0, 0, kF, users_}}));
  EXPECT_EQ(store_.dacl(tree_.path(L"f.txt")), make_acl({{0, 0, kF, users_}}));
}

TEST_F(Tool, ReplacingWithAGrantAndADenyPutsTheDenyFirst) {
  file(L"f.txt", plain());
  ASSERT_EQ(run({tree_.npath(L"f.txt"), "/G", "Everyone:F", "/D", "Users"}), 0u);
  EXPECT_TRUE(lines_.empty());
  // The deny comes first although /D followed /G. Entries are checked in order, so behind the
  // grant to Everyone it would have no effect.
  EXPECT_EQ(store_.dacl(tree_.path(L"f.txt")), make_acl({{1, 0, GENERIC_ALL, users_}, {0, 0, kF, everyone_}}));
}

TEST_F(Tool, ReplacingADirectoryGivesTheEntryObjectAndContainerInherit) {
  dir(L"d", plain());
  ASSERT_EQ(run({tree_.npath(L"d"), "/G", "Users:F"}), 0u);
  // The same /G on a file gives flags 0; on a directory the entry also has to pass to files and
  // directories below.
  EXPECT_EQ(store_.dacl(tree_.path(L"d")), make_acl({{0, OICI, kF, users_}}));
}

TEST_F(Tool, EditingWithOneDenyPutsItBeforeTheUnchangedEntries) {
  file(L"f.txt", plain());
  ASSERT_EQ(run({tree_.npath(L"f.txt"), "/E", "/D", "Users"}), 0u);
  std::vector<Ace> want = plain();
  // The old entries follow byte for byte, with no merge or new order among them.
  want.insert(want.begin(), {1, 0, GENERIC_ALL, users_});
  EXPECT_EQ(store_.dacl(tree_.path(L"f.txt")), make_acl(want));
}

TEST_F(Tool, EditingWithARevokeOfAnAbsentAccountRewritesTheSameDacl) {
  file(L"f.txt", plain());
  ASSERT_EQ(run({tree_.npath(L"f.txt"), "/E", "/R", "Users"}), 0u);
  // The DACL is written even though the revoke matched nothing, so one write is expected and not
  // zero.
  ASSERT_EQ(store_.writes.size(), 1u);
  EXPECT_EQ(store_.dacl(tree_.path(L"f.txt")), make_acl(plain()));
}

TEST_F(Tool, ReplaceWithNoAccessDeniesAndGrantWithNoAccessIsRefused) {
  file(L"f.txt", plain());
  // Users:N after /G is turned down with 160 (bad arguments) while the words are read, so no file
  // is opened. After /P the same letter is valid: Everyone's read entry goes and a full deny takes
  // its place at the front.
  ASSERT_EQ(run({tree_.npath(L"f.txt"), "/E", "/G", "Users:N"}), 160u);
  EXPECT_TRUE(lines_.empty());  // a malformed vector says nothing
  EXPECT_TRUE(store_.writes.empty());
  ASSERT_EQ(run({tree_.npath(L"f.txt"), "/E", "/P", "Everyone:N"}), 0u);
  EXPECT_EQ(store_.dacl(tree_.path(L"f.txt")),
            make_acl({{1, 0, GENERIC_ALL, everyone_}, {0, 0, kF, system_}, {0, 0, kF, me_}}));
}

TEST_F(Tool, ContinueWritesAccessDeniedAndSharingViolationAndGoesOn) {
  dir(L"d", {{0, OICI, kF, system_}});
  file(L"d\\a.txt", plain());
  file(L"d\\b.txt", plain());
  file(L"d\\c.txt", plain());
  // One file fails when written and the other when read, so both steps are shown to go on under
  // /C.
  store_.fail_write(tree_.path(L"d\\a.txt"), ERROR_ACCESS_DENIED);
  store_.fail_read(tree_.path(L"d\\b.txt"), ERROR_SHARING_VIOLATION);
  ASSERT_EQ(run({tree_.npath(L"d\\*.txt"), "/T", "/C", "/E", "/G", "Users:R"}), 0u);
  const std::vector<Line> want = {{"Access Denied", 1}, {tree_.npath(L"d\\a.txt"), 1},
                                  {"Sharing Violation", 1}, {tree_.npath(L"d\\b.txt"), 1}};
  // The search order is the system's: compare the pairs whatever their order.
  ASSERT_EQ(lines_.size(), 4u);
  // Each failure is two lines, the reason and then the path. Pairing before sorting keeps a reason
  // with its own file.
  std::vector<std::pair<std::string, std::string>> got = {{lines_[0].text, lines_[1].text},
                                                          {lines_[2].text, lines_[3].text}};
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got[0], std::make_pair(std::string("Access Denied"), tree_.npath(L"d\\a.txt")));
  EXPECT_EQ(got[1], std::make_pair(std::string("Sharing Violation"), tree_.npath(L"d\\b.txt")));
  for (const Line& l : lines_) EXPECT_EQ(l.is_error, 1);
  // The file without a failure must be edited whether the search finds it before, between or after
  // the other two.
  std::vector<Ace> want_c = plain();
  want_c.push_back({0, 0, kR, users_});
  EXPECT_EQ(store_.dacl(tree_.path(L"d\\c.txt")), make_acl(want_c));
}

TEST_F(Tool, WithoutContinueAnAccessDeniedEndsTheRunWithFive) {
  file(L"a.txt", plain());
  store_.fail_write(tree_.path(L"a.txt"), ERROR_ACCESS_DENIED);
  ASSERT_EQ(run({tree_.npath(L"a.txt"), "/E", "/G", "Users:R"}), 5u);
  ASSERT_EQ(lines_.size(), 1u);
  // Without /C the line is the system's message for code 5, not the short "Access Denied" with a
  // path.
  EXPECT_EQ(lines_[0], message(5));
  EXPECT_EQ(lines_[0].text.substr(lines_[0].text.size() - 2), "\r\n");  // the system's line ends stay
}

TEST_F(Tool, WithoutContinueLaterFilesAreNotTouched) {
  dir(L"d", {{0, OICI, kF, system_}});
  file(L"d\\a.txt", plain());
  file(L"d\\b.txt", plain());
  // Both files refuse, because either one may be found first. A single line then shows that the
  // run ended at the first refusal and did not try the second.
  store_.fail_write(tree_.path(L"d\\a.txt"), ERROR_ACCESS_DENIED);
  store_.fail_write(tree_.path(L"d\\b.txt"), ERROR_ACCESS_DENIED);
  ASSERT_EQ(run({tree_.npath(L"d\\*.txt"), "/E", "/G", "Users:R"}), 5u);
  EXPECT_TRUE(store_.writes.empty());
  ASSERT_EQ(lines_.size(), 1u);
}

TEST_F(Tool, ADescriptorWithoutADaclEndsWith1350EvenWithContinue) {
  tree_.file(L"a.txt");
  store_.put(tree_.path(L"a.txt"), make_descriptor(me_, DaclKind::kAbsent));
  // Access denied and sharing violations are what /C passes over in these tests; a descriptor
  // without a DACL still ends the run with 1350.
  ASSERT_EQ(run({tree_.npath(L"a.txt"), "/C", "/E", "/G", "Users:R"}), 1350u);
  EXPECT_TRUE(store_.writes.empty());
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], message(1350));
}

TEST_F(Tool, AnEditOfANullDaclKeepsEveryoneAndAReplaceDoesNot) {
  tree_.file(L"a.txt");
  store_.put(tree_.path(L"a.txt"), make_descriptor(me_, DaclKind::kNull));
  ASSERT_EQ(run({tree_.npath(L"a.txt"), "/E", "/G", "Users:R"}), 0u);
  // The edit turns the open access of a null DACL into an Everyone entry with full rights, so
  // adding Users does not lock the others out.
  EXPECT_EQ(store_.dacl(tree_.path(L"a.txt")), make_acl({{0, 0, kF, everyone_}, {0, 0, kR, users_}}));
  // The first run stored a real DACL, so the null one has to be put back before the replace. The
  // replace starts from nothing, so no Everyone grant appears beside the deny.
  store_.put(tree_.path(L"a.txt"), make_descriptor(me_, DaclKind::kNull));
  ASSERT_EQ(run({tree_.npath(L"a.txt"), "/G", "Users:R", "/D", "Everyone"}), 0u);
  EXPECT_EQ(store_.dacl(tree_.path(L"a.txt")), make_acl({{1, 0, GENERIC_ALL, everyone_}, {0, 0, kR, users_}}));
}

TEST_F(Tool, AnUnknownAccountEndsWithNoneMappedBeforeAnyFile) {
  file(L"a.txt", plain());
  // The valid Users:R before the unknown name has no effect either, since the accounts are
  // resolved before the walk.
  ASSERT_EQ(run({tree_.npath(L"a.txt"), "/E", "/G", "Users:R", "no-such-account-karvo:F"}), ERROR_NONE_MAPPED);
  EXPECT_TRUE(store_.writes.empty());
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], message(ERROR_NONE_MAPPED));
}

TEST_F(Tool, ADirectoryWithPartialInheritanceEndsWith13) {
  // The Users entry applies to the directory alone, while an entry made by the tool here would
  // carry OICI. The run ends with 13 (invalid data) and leaves the DACL as it was.
  dir(L"d", {{0, 0, kR, users_}, {0, OICI, kF, system_}});
  ASSERT_EQ(run({tree_.npath(L"d"), "/E", "/G", "Users:F"}), 13u);
  EXPECT_TRUE(store_.writes.empty());
  EXPECT_EQ(lines_, std::vector<Line>{message(13)});
}

TEST_F(Tool, NoMatchEndsWithTwoAndARecursingWalkWithoutMatchesSucceeds) {
  ASSERT_EQ(run({tree_.npath(L"*.none"), "/E", "/G", "Users:R"}), 2u);
  EXPECT_EQ(lines_, std::vector<Line>{message(2)});
  // With /T an empty walk is success for an edit and prints nothing. A listing with /T and no
  // match ends with 18 instead.
  ASSERT_EQ(run({tree_.npath(L"*.none"), "/T", "/E", "/G", "Users:R"}), 0u);
  EXPECT_TRUE(lines_.empty());
}

TEST_F(Tool, ATreeEditReachesEveryLevel) {
  dir(L"d", {{0, OICI, kF, system_}});
  dir(L"d\\s", {{0, OICI, kF, system_}});
  file(L"d\\s\\f.txt", {{0, 0, kF, system_}});
  ASSERT_EQ(run({tree_.npath(L"d"), "/T", "/E", "/G", "Users:R"}), 0u);
  // The directory, the one inside it and the file get one write each, and the entry has OICI on
  // the directories and no flags on the file.
  EXPECT_EQ(store_.writes.size(), 3u);
  EXPECT_EQ(store_.dacl(tree_.path(L"d\\s")), make_acl({{0, OICI, kF, system_}, {0, OICI, kR, users_}}));
  EXPECT_EQ(store_.dacl(tree_.path(L"d\\s\\f.txt")), make_acl({{0, 0, kF, system_}, {0, 0, kR, users_}}));
}

// ---- listing -------------------------------------------------------------------------

TEST_F(Tool, AListingHasThePathLetteredLinesAndABlankLine) {
  file(L"f.txt", plain());
  ASSERT_EQ(run({tree_.npath(L"f.txt")}), 0u);
  // Every entry ends with a blank, and a line of one blank closes the file. The path comes first
  // on a line of its own.
  const std::vector<Line> want = {{tree_.npath(L"f.txt"), 0},
                                  {"  NT AUTHORITY\\SYSTEM:F ", 0},
                                  {me_line("F "), 0},
                                  {" Everyone:R ", 0},
                                  {" ", 0}};
  EXPECT_EQ(lines_, want);
}

TEST_F(Tool, SpecialAccessJoinsTheNextLineWithEightBlanksBeforeEachName) {
  // The listing uses fewer letters than rehearsal_line: 0x120136 is W there but is spelled out
  // here, as is the denied kR.
  file(L"f.txt", {{1, 0, kR, users_}, {0, 0, 0xE0010000, everyone_}, {0, 0, 0x120136, system_}});
  ASSERT_EQ(run({tree_.npath(L"f.txt")}), 0u);
  const std::string special =
      "(DENY)(special access:)        READ_CONTROL        SYNCHRONIZE        FILE_GENERIC_READ"
      "        FILE_GENERIC_EXECUTE        FILE_READ_DATA        FILE_READ_EA        FILE_EXECUTE"
      "        FILE_READ_ATTRIBUTES";
  // A name is listed when all its bits are in the mask. FILE_GENERIC_WRITE is 0x120116 and fits in
  // 0x120136; the 0x20 left over is FILE_EXECUTE. FILE_GENERIC_EXECUTE also needs 0x80 and is
  // missing.
  const std::string write_letter =
      "(special access:)        READ_CONTROL        SYNCHRONIZE        FILE_GENERIC_WRITE"
      "        FILE_WRITE_DATA        FILE_APPEND_DATA        FILE_WRITE_EA        FILE_EXECUTE"
      "        FILE_WRITE_ATTRIBUTES";
  // Special access does not end its line, so the next entry is joined to it. After the last entry
  // the closing blank is joined in the same way, which is why no separate line of one blank
  // follows.
  const std::vector<Line> want = {{tree_.npath(L"f.txt"), 0},
                                  {"  BUILTIN\\Users:" + special + " Everyone:C ", 0},
                                  {"  NT AUTHORITY\\SYSTEM:" + write_letter + " ", 0}};
  EXPECT_EQ(lines_, want);
}

TEST_F(Tool, FlagsShowInTheirOrderAndDenyOfEverythingIsN) {
  // The flags print as OI, CI, NP, IO whatever their bit order. INHERITED_ACE is set as well but
  // prints nothing.
  dir(L"d", {{1, OICI | INHERIT_ONLY_ACE | NO_PROPAGATE_INHERIT_ACE | INHERITED_ACE, GENERIC_ALL, users_},
             {0, OICI, GENERIC_ALL, system_},
             {0, CONTAINER_INHERIT_ACE, 0x1301BF, everyone_}});
  ASSERT_EQ(run({tree_.npath(L"d")}), 0u);
  const std::vector<Line> want = {{tree_.npath(L"d"), 0},
                                  {"  BUILTIN\\Users:(OI)(CI)(NP)(IO)N ", 0},
                                  {"  NT AUTHORITY\\SYSTEM:(OI)(CI)F ", 0},
                                  {" Everyone:(CI)C ", 0},
                                  {" ", 0}};
  EXPECT_EQ(lines_, want);
}

TEST_F(Tool, ANullDaclListsItsOwnLineAndAMissingOneEndsWith1350) {
  tree_.file(L"n.txt");
  store_.put(tree_.path(L"n.txt"), make_descriptor(me_, DaclKind::kNull));
  ASSERT_EQ(run({tree_.npath(L"n.txt")}), 0u);
  // The null DACL is a normal listing line, not an error line, and the run returns 0.
  EXPECT_EQ(lines_, (std::vector<Line>{{tree_.npath(L"n.txt"), 0}, {"(null DACL)", 0}, {" ", 0}}));
  store_.put(tree_.path(L"n.txt"), make_descriptor(me_, DaclKind::kAbsent));
  ASSERT_EQ(run({tree_.npath(L"n.txt"), "/C"}), 1350u);
  // The path and the closing blank are already out when the missing DACL is reported, so the
  // message comes last. /C does not change that.
  EXPECT_EQ(lines_, (std::vector<Line>{{tree_.npath(L"n.txt"), 0}, {" ", 0}, message(1350)}));
}

TEST_F(Tool, ADeletedAccountGivesAnErrorLineAndItsEntryStillFollows) {
  file(L"f.txt", {{0, 0, kF, acltest::deleted_account_sid()}, {0, 0, kR, everyone_}});
  ASSERT_EQ(run({tree_.npath(L"f.txt")}), 0u);
  // The failed lookup replaces the account name with an error line, so the rest of the entry, "F
  // ", starts a line without a name. The run goes on and returns 0.
  const std::vector<Line> want = {{tree_.npath(L"f.txt"), 0},
                                  {"Account Domain not found", 1},
                                  {"F ", 0},
                                  {" Everyone:R ", 0},
                                  {" ", 0}};
  EXPECT_EQ(lines_, want);
}

TEST_F(Tool, ListingSkipsUnreadableFilesWithContinueAndStopsWithout) {
  dir(L"d", {{0, OICI, kF, system_}});
  file(L"d\\a.txt", {{0, 0, kR, everyone_}});
  store_.fail_read(tree_.path(L"d\\a.txt"), ERROR_ACCESS_DENIED);
  ASSERT_EQ(run({tree_.npath(L"d\\*.txt"), "/C"}), 0u);
  // The path is written before the descriptor is read, so a skipped file still shows its path and
  // closing blank. Unlike an edit under /C, the listing gives no reason.
  EXPECT_EQ(lines_, (std::vector<Line>{{tree_.npath(L"d\\a.txt"), 0}, {" ", 0}}));
  ASSERT_EQ(run({tree_.npath(L"d\\*.txt")}), 5u);
  EXPECT_EQ(lines_, (std::vector<Line>{{tree_.npath(L"d\\a.txt"), 0}, {" ", 0}, message(5)}));
}

TEST_F(Tool, ListingMessagesForNoMatch) {
  // A plain search without a match ends with 2, file not found; a recursing one runs out of files
  // and ends with 18.
  ASSERT_EQ(run({tree_.npath(L"*.none")}), 2u);
  EXPECT_EQ(lines_, std::vector<Line>{message(2)});
  ASSERT_EQ(run({tree_.npath(L"*.none"), "/T"}), 18u);
  EXPECT_EQ(lines_, std::vector<Line>{message(18)});
}

TEST_F(Tool, ACodeWithoutSystemTextIsNamedByNumber) {
  file(L"f.txt", plain());
  const DWORD odd = 0x20001234;  // the application bit: no system message has it
  store_.fail_read(tree_.path(L"f.txt"), odd);
  ASSERT_EQ(run({tree_.npath(L"f.txt")}), odd);
  ASSERT_EQ(lines_.size(), 3u);
  // 0x20001234 is 536870912 + 4660 = 536875572. The line ends in \r\n like the system's own
  // messages, after the path and the closing blank.
  EXPECT_EQ(lines_[2], (Line{"Unknown error 536875572 (0x20001234)\r\n", 1}));
}

TEST_F(Tool, AMalformedVectorWritesNothing) {
  // The cases are an option in place of the path, /G without an account, an account without a
  // right, an unknown option, and /R without /E. They give 160 with no line at all, where other
  // failures print a message.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"/x"}, {"x", "/G"}, {"x", "/G", "a"}, {"x", "/Q"}, {"x", "/R", "a"}}) {
    lines_.clear();
    EXPECT_EQ(acltest::run_tool(words, lines_), 160u);
    EXPECT_TRUE(lines_.empty());
  }
}

// Records the line before cancelling, so the line that caused the stop is still in the list.
void cancelling_writer(const char* line, int is_error, void* context) {
  acltest::record_line(line, is_error, context);
  cancel_output();
}

TEST_F(Tool, AWriterThatCancelsStopsTheRunWithoutAMessage) {
  file(L"a.txt", plain());
  file(L"b.txt", plain());
  std::vector<Line> got;
  const std::string spec = tree_.npath(L"*.txt");
  // The first element stands for the program name, and spec is a named string so that its pointer
  // stays valid during the run.
  const char* argv[] = {"acltool", spec.c_str()};
  EXPECT_EQ(acl_tool_main(2, argv, &got, cancelling_writer), kRunCancelled);
  // One line means that neither the rest of the first file nor the second file was listed. It is
  // not an error line, so the cancel itself was not reported.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].is_error, 0);
}

TEST(ToolLocale, TheRuleFollowsTheConsoleCodePage) {
  // Code page 0 stands for no console here and falls back to 437 with US English, 0x409. 850 gives
  // 437 too, while 932 is kept.
  EXPECT_EQ(apply_locale_rule(0), 437u);
  EXPECT_EQ(GetThreadLocale(), MAKELCID(0x409, SORT_DEFAULT));
  // A null locale name asks for the current locale without changing it.
  const char* now = std::setlocale(LC_ALL, nullptr);
  ASSERT_NE(now, nullptr);
  EXPECT_NE(std::string(now).find(".437"), std::string::npos) << now;
  EXPECT_EQ(apply_locale_rule(850), 437u);
  EXPECT_EQ(apply_locale_rule(932), 932u);
  // The low ten bits are the primary language, and 0x400 adds its default sublanguage. A system
  // language of 0x0809 would give 0x009 | 0x400 = 0x409.
  EXPECT_EQ(GetThreadLocale(), MAKELCID((GetSystemDefaultLangID() & 0x3FF) | 0x400, SORT_DEFAULT));
  // The locale of the process and of the thread outlive the test, so the fallback is set again for
  // the tests that follow.
  apply_locale_rule(0);
}

// ---- walker --------------------------------------------------------------------------

std::vector<std::pair<std::string, bool>> walk(const std::string& spec, bool recurse, DWORD& end_code) {
  std::vector<std::pair<std::string, bool>> items;
  FileWalker walker(recurse);
  FileWalker* item = nullptr;
  bool is_dir = false;
  // walker_start already yields the first item, so it is recorded before walker_next is called.
  // The loop stops at the first non-zero code, which the caller gets as end_code: 18 after the
  // last item, or the error that stopped the walk.
  DWORD code = walker.walker_start(spec.c_str(), item, is_dir);
  while (code == 0) {
    // The path is copied out before the walk moves on, because item is set again by the next call.
    items.emplace_back(acltest::narrow(item->path()), is_dir);
    code = walker.walker_next(item, is_dir);
  }
  end_code = code;
  return items;
}

TEST(Walker, ADriveRootIsOneDirectoryItem) {
  DWORD end = 0;
  // A root has no entry in a parent directory that a search could find, so it needs its own case.
  // It must come back once, with its trailing backslash, and then the walk ends.
  const auto items = walk("C:\\", false, end);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0], std::make_pair(std::string("C:\\"), true));
  EXPECT_EQ(end, 18u);
}

TEST(Walker, ASingleDirectoryWithAndWithoutRecursion) {
  acltest::TempTree t;
  t.dir(L"d");
  t.file(L"d\\x.txt");
  t.dir(L"d\\s");
  t.file(L"d\\s\\y.txt");
  DWORD end = 0;
  auto items = walk(t.npath(L"d"), false, end);
  // Without recursion the directory itself is the whole result; its contents are not listed.
  EXPECT_EQ(items, (std::vector<std::pair<std::string, bool>>{{t.npath(L"d"), true}}));
  EXPECT_EQ(end, 18u);
  items = walk(t.npath(L"d"), true, end);
  EXPECT_EQ(end, 18u);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0], std::make_pair(t.npath(L"d"), true));
  // The directory's own entries in search order, then the subdirectory's.
  std::vector<std::pair<std::string, bool>> middle(items.begin() + 1, items.begin() + 3);
  std::sort(middle.begin(), middle.end());
  EXPECT_EQ(middle, (std::vector<std::pair<std::string, bool>>{{t.npath(L"d\\s"), true},
                                                               {t.npath(L"d\\x.txt"), false}}));
  EXPECT_EQ(items[3], std::make_pair(t.npath(L"d\\s\\y.txt"), false));
}

TEST(Walker, APatternRecursesThroughSubdirectoriesWithoutMatches) {
  acltest::TempTree t;
  t.dir(L"d");
  t.file(L"d\\a.txt");
  t.file(L"d\\b.log");
  t.dir(L"d\\s1");
  t.file(L"d\\s1\\c.txt");
  // s2 has no .txt file but s3 below it does, so a walk that gave up at a directory without
  // matches would miss e.txt. The directories do not match the pattern and are passed through
  // without becoming items.
  t.dir(L"d\\s1\\s2");
  t.file(L"d\\s1\\s2\\none.log");
  t.dir(L"d\\s1\\s2\\s3");
  t.file(L"d\\s1\\s2\\s3\\e.txt");
  DWORD end = 0;
  auto items = walk(t.npath(L"d\\*.txt"), true, end);
  EXPECT_EQ(end, 18u);
  EXPECT_EQ(items, (std::vector<std::pair<std::string, bool>>{{t.npath(L"d\\a.txt"), false},
                                                              {t.npath(L"d\\s1\\c.txt"), false},
                                                              {t.npath(L"d\\s1\\s2\\s3\\e.txt"), false}}));
  items = walk(t.npath(L"d\\*.txt"), false, end);
  EXPECT_EQ(items, (std::vector<std::pair<std::string, bool>>{{t.npath(L"d\\a.txt"), false}}));
  // No match in the top directory is no error when recursing.
  items = walk(t.npath(L"d\\e.txt"), true, end);
  EXPECT_EQ(items, (std::vector<std::pair<std::string, bool>>{{t.npath(L"d\\s1\\s2\\s3\\e.txt"), false}}));
}

TEST(Walker, NoMatchAtAll) {
  acltest::TempTree t;
  t.dir(L"d");
  t.dir(L"d\\s");
  DWORD end = 0;
  EXPECT_TRUE(walk(t.npath(L"d\\*.none"), false, end).empty());
  // Three endings without items: 2 when the directory exists but nothing matches, 18 when a
  // recursing walk has tried every level, and 3 when the directory itself is missing.
  EXPECT_EQ(end, 2u);
  EXPECT_TRUE(walk(t.npath(L"d\\*.none"), true, end).empty());
  EXPECT_EQ(end, 18u);
  EXPECT_TRUE(walk(t.npath(L"missing\\*.txt"), false, end).empty());
  EXPECT_EQ(end, 3u);
}

TEST(Walker, ADirectoryNamedByItsShortNameIsWalkedBelow) {
  acltest::TempTree t;
  t.dir(L"a long directory name");
  t.file(L"a long directory name\\inner.txt");
  wchar_t short_path[MAX_PATH];
  const DWORD n = GetShortPathNameW(t.path(L"a long directory name").c_str(), short_path, MAX_PATH);
  // The call returns 0 on failure and the needed length when the buffer is too small, so both
  // limits are checked before short_path is read.
  ASSERT_GT(n, 0u);
  ASSERT_LT(n, static_cast<DWORD>(MAX_PATH));
  const std::string spec = acltest::narrow(short_path);
  // A volume without short names gives the long path back, and the test would then prove nothing
  // about them.
  if (spec == t.npath(L"a long directory name")) GTEST_SKIP() << "no short name here";
  DWORD end = 0;
  const auto items = walk(spec, true, end);
  EXPECT_EQ(end, 18u);
  // The items are the directory and the file in it. The second is checked by its file name, which
  // leaves open whether its path keeps the short form.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_TRUE(items[0].second);
  EXPECT_NE(items[1].first.find("inner.txt"), std::string::npos) << items[1].first;
}

TEST(Walker, TooLongSpecificationsAndSubdirectoryPaths) {
  DWORD end = 0;
  // 300 characters are more than MAX_PATH, 260, so the walk ends with 123 (invalid name) before
  // any item.
  EXPECT_TRUE(walk(std::string(300, 'a'), false, end).empty());
  EXPECT_EQ(end, 123u);
  FileWalker w(false);
  FileWalker* item = nullptr;
  bool is_dir = false;
  // The walk helper takes a std::string and cannot pass null, so the walker is called directly.
  // Null gives the same code as a name that is too long.
  EXPECT_EQ(w.walker_start(nullptr, item, is_dir), 123u);
}

}  // namespace
