// The files family's plain routines without a script: path pieces, copy targets, buffer
// queries that must grow, attribute letters, time texts and the walker's answers.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "files/file_info.h"
#include "files/identity.h"
#include "files/paths.h"
#include "files/tree_ops.h"
#include "files/walker.h"

using namespace karvo;

namespace {

TEST(FilesPaths, JoinAddsOneBackslashUnlessOneEndsTheDirectory) {
  // The empty directory gets its backslash too, so the result is "\x", a path from the root and
  // not a relative one.
  EXPECT_EQ(join_path("C:\\a", "x"), "C:\\a\\x");
  EXPECT_EQ(join_path("C:\\a\\", "x"), "C:\\a\\x");
  EXPECT_EQ(join_path("C:/a/", "x"), "C:/a/\\x");  // a forward slash does not count
  EXPECT_EQ(join_path("", "x"), "\\x");
}

TEST(FilesPaths, NameAndDirectoryParts) {
  struct Case {
    const char* path;
    const char* name;
    const char* dir;
  };
  // The directory ends before the last separator, so C:\file.txt gives "C:" without its backslash.
  // With no separator, or with the only one at the very start, there is nothing to cut and the
  // whole path comes back.
  const Case cases[] = {
      {"C:\\dir\\file.txt", "file.txt", "C:\\dir"}, {"C:\\dir\\", "", "C:\\dir"}, {"C:\\file.txt", "file.txt", "C:"},
      {"C:/dir/file.txt", "file.txt", "C:/dir"},    {"name", "name", "name"},     {"\\file", "file", "\\file"},
      {"\\", "", "\\"},                              {"", "", ""},                  {"\\\\", "", "\\"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(name_part(c.path), c.name) << c.path;
    EXPECT_EQ(dir_part(c.path), c.dir) << c.path;
  }
}

TEST(FilesCopyTarget, MapsBelowTheDestinationWhateverTheSeparators) {
  struct Case {
    const char* source;
    const char* destination;
    const char* item;
    const char* target;
  };
  const Case cases[] = {
      {"C:\\a", "D:\\b", "C:\\a\\x\\y", "D:\\b\\x\\y"},
      {"C:\\a\\", "D:\\b", "C:\\a\\x", "D:\\b\\x"},  // not D:\bx, a sibling of the destination
      {"C:\\a\\\\", "D:\\b", "C:\\a\\\\x", "D:\\b\\x"},
      {"C:/a/", "D:\\b", "C:/a/\\x", "D:\\b\\x"},
      {"C:\\a", "D:\\b\\", "C:\\a\\x", "D:\\b\\x"},
      {"C:\\a", "D:/b/", "C:\\a\\x", "D:/b/x"},
  };
  for (const Case& c : cases) {
    // Only the length of the source is passed; the item is cut there and the rest goes below the
    // destination with exactly one separator. For the source "C:\a\" of 5 characters, the item
    // "C:\a\x" leaves "x" and a backslash is added. For "C:\a" it leaves "\x", which already has
    // one.
    EXPECT_EQ(target_path(c.destination, std::string(c.source).size(), c.item), c.target) << c.source;
  }
}

// A fake system call that needs `need` characters, terminator included.
DWORD g_need = 0;
// A plain function pointer carries no state, so the needed size and the call counter are globals,
// which each test that uses fake_query sets first.
int g_calls = 0;
DWORD fake_query(const char*, char* buffer, DWORD size) noexcept {
  ++g_calls;
  // Follows the Windows convention: a buffer that is too small gets the needed size with the
  // terminator, a sufficient one the length without it. With g_need at 11, a size of 260 gives
  // "abcdefghij" and the answer 10, while a size of 5 gives 11 and leaves the buffer alone.
  if (size < g_need) return g_need;
  for (DWORD i = 0; i + 1 < g_need; ++i) buffer[i] = static_cast<char>('a' + i % 26);
  buffer[g_need - 1] = '\0';
  return g_need - 1;
}
DWORD failing_query(const char*, char*, DWORD) noexcept {
  SetLastError(ERROR_PATH_NOT_FOUND);
  return 0;
}
// Zero without touching the last error, for the case where the failing call gives no reason.
DWORD silent_failing_query(const char*, char*, DWORD) noexcept { return 0; }

TEST(FilesBufferQuery, AnswerThatFitsTakesOneCall) {
  g_need = 11;
  g_calls = 0;
  std::string out = "stale";
  ASSERT_TRUE(query_buffer(fake_query, nullptr, 260, out));
  EXPECT_EQ(out, "abcdefghij");
  EXPECT_EQ(g_calls, 1);
}

TEST(FilesBufferQuery, AnswerLongerThanTheBufferIsFetchedWhole) {
  // 260 and 261 are the two sides of the limit: the first just fits with its terminator and takes
  // one call, the second needs a larger buffer and another call.
  for (DWORD need : {260u, 261u, 513u, 10241u, 40000u}) {
    g_need = need;
    g_calls = 0;
    std::string out;
    ASSERT_TRUE(query_buffer(fake_query, nullptr, 260, out)) << need;
    EXPECT_EQ(out.size(), need - 1);
    // The terminator must not end up inside the string, which is why the size is need - 1.
    EXPECT_EQ(out.find('\0'), std::string::npos);
    EXPECT_EQ(g_calls, need > 260 ? 2 : 1);
  }
}

TEST(FilesBufferQuery, FailureKeepsTheErrorAndLeavesNothingStale) {
  std::string out = "stale";
  EXPECT_FALSE(query_buffer(failing_query, nullptr, 260, out));
  // Read right after the query, before another call can replace the error.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_TRUE(out.empty());
  // a failure that sets no error still reports one, never "success"
  EXPECT_FALSE(query_buffer(silent_failing_query, nullptr, 260, out));
  EXPECT_NE(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
}

TEST(FilesAttributes, LettersInTableOrder) {
  // kAttributeLettersMax does not count the terminator. With all bits set there are 8 letters;
  // bits without a letter, such as the reparse point, add nothing.
  char letters[kAttributeLettersMax + 1];
  attribute_letters(0, letters);
  EXPECT_STREQ(letters, "");
  attribute_letters(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE, letters);
  EXPECT_STREQ(letters, "ar");
  attribute_letters(0xFFFFFFFF, letters);
  EXPECT_STREQ(letters, "acdhorst");
  attribute_letters(FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL, letters);
  EXPECT_STREQ(letters, "");
}

TEST(FilesAttributes, SettableLettersAnywhereInTheString) {
  // Letters may repeat, and unknown ones such as 'x' are skipped. Capitals do not count, and 'd'
  // and 'c' are shown by attribute_letters but can not be set, so both give 0.
  EXPECT_EQ(attributes_from_letters("rh"), static_cast<DWORD>(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  EXPECT_EQ(attributes_from_letters("hhrr"), attributes_from_letters("rh"));
  EXPECT_EQ(attributes_from_letters("RH"), 0u);
  EXPECT_EQ(attributes_from_letters("dc"), 0u);
  EXPECT_EQ(attributes_from_letters("xaohrst"), static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_OFFLINE |
                                                                   FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY |
                                                                   FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_TEMPORARY));
}

TEST(FilesAccess, ModesByFirstCharacter) {
  EXPECT_EQ(access_mode("x"), 0);
  EXPECT_EQ(access_mode("write"), 2);
  EXPECT_EQ(access_mode("r"), 4);
  EXPECT_EQ(access_mode("f"), 6);
  EXPECT_EQ(access_mode(""), -1);
  EXPECT_EQ(access_mode("W"), -1);
  // 6 is reading and writing together, so a read-only file refuses it just as it refuses 2.
  // INVALID_FILE_ATTRIBUTES is what a failed attribute query answers, so even mode 0, existence
  // alone, is denied.
  EXPECT_TRUE(access_granted(FILE_ATTRIBUTE_READONLY, 4));
  EXPECT_FALSE(access_granted(FILE_ATTRIBUTE_READONLY, 2));
  EXPECT_FALSE(access_granted(FILE_ATTRIBUTE_READONLY, 6));
  EXPECT_FALSE(access_granted(INVALID_FILE_ATTRIBUTES, 0));
}

SYSTEMTIME utc(WORD y, WORD mo, WORD d, WORD h, WORD mi, WORD s) {
  // The weekday and milliseconds stay zero. Since a zero weekday means Sunday and the tests expect
  // other days, the text must get its weekday from the date.
  SYSTEMTIME st{};
  st.wYear = y;
  st.wMonth = mo;
  st.wDay = d;
  st.wHour = h;
  st.wMinute = mi;
  st.wSecond = s;
  return st;
}

// The harness runs with the time zone UTC, so local time is UTC here.
TEST(FilesTimeText, RendersTwentyFiveCharactersWithEnglishNames) {
  // The 25 characters include the line feed at the end. Days below 10 are padded with a zero, as
  // in "Jan 01", which keeps the length fixed.
  char text[kTimeTextLength + 1];
  ASSERT_TRUE(file_time_text(utc(2000, 2, 29, 12, 0, 0), text));
  EXPECT_STREQ(text, "Tue Feb 29 12:00:00 2000\n");
  ASSERT_TRUE(file_time_text(utc(1970, 1, 1, 0, 0, 0), text));
  EXPECT_STREQ(text, "Thu Jan 01 00:00:00 1970\n");
  ASSERT_TRUE(file_time_text(utc(2026, 12, 6, 23, 59, 59), text));
  EXPECT_STREQ(text, "Sun Dec 06 23:59:59 2026\n");
  ASSERT_TRUE(file_time_text(utc(2038, 1, 19, 3, 14, 7), text));
  EXPECT_STREQ(text, "Tue Jan 19 03:14:07 2038\n");
}

TEST(FilesTimeText, NoTextOutsideTheSecondCount) {
  char text[kTimeTextLength + 1];
  // The last second with a text is 2038-01-19 03:14:07, which is 2147483647 seconds after 1970,
  // the largest signed 32-bit value. One second more is refused, and so is one second before 1970.
  EXPECT_FALSE(file_time_text(utc(2038, 1, 19, 3, 14, 8), text));
  EXPECT_FALSE(file_time_text(utc(2038, 12, 31, 0, 0, 0), text));
  EXPECT_FALSE(file_time_text(utc(1969, 12, 31, 23, 59, 59), text));
  EXPECT_FALSE(file_time_text(utc(1601, 1, 1, 0, 0, 0), text));
  EXPECT_FALSE(file_time_text(utc(2100, 1, 1, 0, 0, 0), text));
}

TEST(FilesDiskUnits, WholeUnitCompared) {
  EXPECT_EQ(unit_divisor("b"), 1.0);
  // Only exact spellings select a unit. Anything else, including "kb", "Kbytes" and the empty
  // string, falls back to 1048576, the same divisor as "Mb".
  EXPECT_EQ(unit_divisor("Kb"), 1024.0);
  EXPECT_EQ(unit_divisor("kb"), 1048576.0);
  EXPECT_EQ(unit_divisor("Mb"), 1048576.0);
  EXPECT_EQ(unit_divisor("Gb"), 1073741824.0);
  EXPECT_EQ(unit_divisor("Kbytes"), 1048576.0);
  EXPECT_EQ(unit_divisor(""), 1048576.0);
}

// The walker on a missing directory: the failure's own error survives the cleanup.
VisitAnswer never_called(const WalkItem&, int, void* ctx) noexcept {
  // ctx is the test's own counter, so a single call for the missing directory would be noticed.
  ++*static_cast<int*>(ctx);
  return VisitAnswer::kContinue;
}

TEST(FilesWalker, MissingDirectoryFailsWithThePathError) {
  int calls = 0;
  EXPECT_EQ(walk_tree("Z:\\no\\such\\directory\\here", "*.*", true, &calls, never_called), WalkOutcome::kFailed);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(calls, 0);
}

// An empty abort_at never stops the walk, because each event text holds at least a colon and a
// number.
struct Recorder {
  std::vector<std::string> events;
  std::string abort_at;
};

VisitAnswer record(const WalkItem& item, int event, void* ctx) noexcept {
  auto& r = *static_cast<Recorder*>(ctx);
  // item.name is an offset into item.path, so the sum points at the entry's own name and the event
  // reads "a:0" without the directory. The event is stored before the comparison, so the one that
  // aborts is recorded too.
  r.events.push_back(std::string(item.path + item.name) + ":" + std::to_string(event));
  return r.events.back() == r.abort_at ? VisitAnswer::kAbort : VisitAnswer::kContinue;
}

class FilesWalkerTree : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmp[MAX_PATH];
    ASSERT_NE(GetTempPathA(MAX_PATH, tmp), 0u);
    // The process id keeps test programs that run at the same time apart. The directories and
    // files must be new, so leftovers under the same name fail the setup.
    root_ = std::string(tmp) + "karvo_files_walker_" + std::to_string(GetCurrentProcessId());
    ASSERT_TRUE(CreateDirectoryA(root_.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryA((root_ + "\\s").c_str(), nullptr));
    for (const char* f : {"\\a", "\\s\\c"}) {
      HANDLE h = CreateFileA((root_ + f).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
      ASSERT_NE(h, INVALID_HANDLE_VALUE);
      // Opened without sharing, so a handle left open would keep TearDown from removing the file.
      CloseHandle(h);
    }
  }
  // The tree is removed with the library's own remove_tree, so each of these tests checks that as
  // well.
  void TearDown() override { EXPECT_EQ(remove_tree(root_.c_str()), TreeResult::kOk); }
  std::string root_;
};

TEST_F(FilesWalkerTree, AbortEndsEverythingAtOnce) {
  Recorder r;
  r.abort_at = "s:1";
  EXPECT_EQ(walk_tree(root_.c_str(), "*.*", true, &r, record), WalkOutcome::kAborted);
  EXPECT_EQ(r.events.back(), "s:1");
  Recorder all;
  EXPECT_EQ(walk_tree(root_.c_str(), "*.*", true, &all, record), WalkOutcome::kDone);
  // The two files give one event each and the directory s gives two, so a full walk has 4.
  EXPECT_EQ(all.events.size(), 4u);
}

TEST_F(FilesWalkerTree, ItemNamesAreTheEntriesOwn) {
  Recorder r;
  ASSERT_EQ(walk_tree(root_.c_str(), "*.*", true, &r, record), WalkOutcome::kDone);
  std::vector<std::string> sorted = r.events;
  // The order of entries in a directory is up to the file system, so the events are sorted before
  // they are compared.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"a:0", "c:0", "s:-1", "s:1"}));
}

}  // namespace

namespace {

TEST(FilesPaths, WithinComparesWholeComponents) {
  struct Case {
    const char* outer;
    const char* inner;
    bool within;
  };
  const Case cases[] = {
      {"C:\\A", "C:\\A", true},         {"C:\\A", "C:\\A\\B", true},    {"C:\\A", "C:\\AB", false},
      {"C:\\A", "C:\\", false},         {"C:\\", "C:\\A", true},        {"C:\\A\\B", "C:\\A", false},
      {"\\\\S\\SH", "\\\\S\\SH\\X", true}, {"\\\\S\\SH", "\\\\S\\SHX", false}, {"", "C:\\A", false},
  };
  for (const Case& c : cases) EXPECT_EQ(path_within(c.outer, c.inner), c.within) << c.outer << " " << c.inner;
}

}  // namespace

// The worker pool on its own: jobs run on other threads, the ring holds a fixed number of
// records, records come back in the order they went in, and stopping drops what waits.
#include "files/tree_workers.h"

namespace {

// Shared by the test and the workers. The two counters change only through interlocked calls;
// caller and gate are set before the pool starts and are only read by the jobs.
struct PoolProbe {
  volatile LONG ran = 0;
  DWORD caller = 0;
  volatile LONG on_caller = 0;
  HANDLE gate = nullptr;  // jobs wait on it while set up
};

DWORD probe_work(TreeRecord& record, void* context) noexcept {
  auto& probe = *static_cast<PoolProbe*>(context);
  // The wait comes before the counting, so ran counts only jobs that got past the gate.
  if (probe.gate) WaitForSingleObject(probe.gate, INFINITE);
  if (GetCurrentThreadId() == probe.caller) InterlockedIncrement(&probe.on_caller);
  InterlockedIncrement(&probe.ran);
  return record.attributes;  // the record's own "error"
}

TEST(FilesTreePool, JobsRunOnWorkersAndComeBackInOrder) {
  PoolProbe probe;
  probe.caller = GetCurrentThreadId();
  TreePool pool(probe_work, &probe);
  ASSERT_TRUE(pool.start(3));
  EXPECT_EQ(pool.threads(), 3);
  std::vector<DWORD> back;
  for (DWORD i = 0; i < 1000; ++i) {
    TreeRecord* record;
    // No free slot means the ring is full. head(true) then waits for the oldest record to be
    // finished, and release frees its slot so that reserve can succeed.
    while ((record = pool.reserve()) == nullptr) {
      TreeRecord* head = pool.head(true);
      ASSERT_NE(head, nullptr);
      back.push_back(head->error);
      pool.release();
    }
    // The job returns this number and the pool puts it into the record's error, so the order of
    // the errors read back is the order of the records.
    record->attributes = i;
    if (i % 7 == 0) record->error = i;  // every seventh needs no worker: done as it goes in
    pool.commit(i % 7 != 0);
  }
  // Empties what is still in the ring after the last commit; head(true) answers null once nothing
  // is left.
  while (TreeRecord* head = pool.head(true)) {
    back.push_back(head->error);
    pool.release();
  }
  pool.stop();
  ASSERT_EQ(back.size(), 1000u);
  for (DWORD i = 0; i < 1000; ++i) EXPECT_EQ(back[i], i);
  // The multiples of 7 from 0 to 994 are 143 records that no worker handled, which leaves 857
  // jobs.
  EXPECT_EQ(probe.ran, 1000 - 143);
  EXPECT_EQ(probe.on_caller, 0);
}

// stop waits for the running jobs and those wait for the gate, so another thread has to open it.
// The delay gives stop time to begin while the gate is still shut.
DWORD WINAPI open_gate_later(LPVOID gate) {
  Sleep(50);
  SetEvent(static_cast<HANDLE>(gate));
  return 0;
}

TEST(FilesTreePool, RingIsBoundedAndStopDropsWaitingJobs) {
  PoolProbe probe;
  // A manual-reset event that starts shut: one SetEvent lets both workers through and the gate
  // stays open.
  probe.gate = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  TreePool pool(probe_work, &probe);
  ASSERT_TRUE(pool.start(2));
  size_t held = 0;
  // Nothing is released in this loop, so it ends when all slots are taken and held is the size of
  // the ring.
  while (TreeRecord* record = pool.reserve()) {
    record->attributes = 0;
    pool.commit(true);
    ++held;
  }
  EXPECT_EQ(held, kTreeQueueSlots);
  EXPECT_EQ(pool.head(false), nullptr);  // nothing done while the gate is shut
  // A recognisable value, which stop must leave in place while it waits and cleans up.
  SetLastError(12345);
  // the two running jobs finish once the gate opens; the other 254 never start
  HANDLE opener = CreateThread(nullptr, 0, open_gate_later, probe.gate, 0, nullptr);
  pool.stop();
  EXPECT_EQ(GetLastError(), 12345u);
  // Two workers can hold at most two jobs. A worker that had not taken one before stop began runs
  // none, so the number may be lower.
  EXPECT_LE(probe.ran, 2);
  // The opener still uses the gate's handle, so it must have ended before the gate is closed.
  WaitForSingleObject(opener, INFINITE);
  CloseHandle(opener);
  CloseHandle(probe.gate);
}

// one_directory against scripted readings: each row gives the first two readings and what
// every later reading of both answers (in order; none left: the path can no longer be read).
TEST(FilesIdentity, ASerialThatChangesBetweenReadingsIsNoOtherVolume) {
  const Identity c{0x43000000, 0, 0x5e4182}, fresh{0, 0, 0x5e4182}, other{0x5a000000, 0, 0x5e4182};
  const Identity root_d{0x1111, 0x50000, 5}, root_e{0x2222, 0x50000, 5}, elsewhere{0x43000000, 0, 0x77};
  struct Case {
    const char* what;
    Identity a, b;
    std::vector<std::pair<Identity, Identity>> again;
    bool one;
    size_t reads;  // rounds of reading again that the answer took
  };
  const std::vector<Case> cases = {
      {"alike", c, c, {}, true, 0},
      {"another index", c, elsewhere, {}, false, 0},
      {"the table renewed between the two readings", c, fresh, {{fresh, fresh}}, true, 1},
      {"and the other way round", fresh, c, {{c, c}}, true, 1},
      {"two volumes whose roots share an index", root_d, root_e, {{root_d, root_e}}, false, 1},
      {"renewed again during the second reading", c, fresh, {{fresh, other}, {other, other}}, true, 2},
      {"never steady", c, fresh, {{fresh, c}, {c, other}, {other, fresh}}, true, 3},
      {"no longer readable", c, fresh, {}, true, 1},
      {"replaced by another directory", c, fresh, {{c, elsewhere}}, false, 1},
  };
  for (const Case& k : cases) {
    size_t reads = 0;
    const bool one = one_directory(k.a, k.b, [&k, &reads](Identity& a, Identity& b) noexcept {
      if (reads >= k.again.size()) {
        ++reads;
        return false;
      }
      a = k.again[reads].first;
      b = k.again[reads].second;
      ++reads;
      return true;
    });
    EXPECT_EQ(one, k.one) << k.what;
    EXPECT_EQ(reads, k.reads) << k.what;
  }
}

}  // namespace
