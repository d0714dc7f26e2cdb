// The system family's plain functions: wait arithmetic and its two loops, version names
// and line, the date text, message-box styles and words.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "system/control.h"
#include "system/processes.h"
#include "system/sysinfo.h"

namespace karvo {
namespace {

// Adds the kernel and user time of the calling thread. Each FILETIME is a count of 100-nanosecond
// units split into two halves, so the halves are joined in a ULARGE_INTEGER and the sum is divided
// by 1e7 to give seconds.
double thread_cpu_seconds() {
  FILETIME created, exited, kernel, user;
  EXPECT_TRUE(GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user));
  ULARGE_INTEGER k, u;
  k.LowPart = kernel.dwLowDateTime;
  k.HighPart = kernel.dwHighDateTime;
  u.LowPart = user.dwLowDateTime;
  u.HighPart = user.dwHighDateTime;
  return static_cast<double>(k.QuadPart + u.QuadPart) / 1e7;
}

TEST(SystemWait, PeriodTicksAreExactBeyondThe32BitRange) {
  // In 32-bit arithmetic period * CLOCKS_PER_SEC overflows above 2,147,483 ms.
  const long long cases[] = {0, 1, 999, 1000, 2147483, 2147484, 3000000, INT_MAX};
  // The expected value is computed in 64 bits because ms is a long long: 2147484 ms times 1000
  // ticks is 2,147,484,000, just above what a signed 32-bit integer holds.
  for (long long ms : cases) EXPECT_EQ(period_ticks(ms), ms * CLOCKS_PER_SEC / 1000) << ms;
  EXPECT_GT(period_ticks(INT_MAX), 0);
  EXPECT_LT(period_ticks(-5), 0);
  // 64-bit builds can pass more; the deadline stays far from overflowing.
  EXPECT_EQ(period_ticks(LLONG_MAX), period_ticks(kLongestPeriod));
  // The clamp works on both sides, so a hugely negative period stays negative and still means no
  // wait.
  EXPECT_EQ(period_ticks(LLONG_MIN), period_ticks(-kLongestPeriod));
}

TEST(SystemWait, PollWaitReturnsAtOnceForNoPeriod) {
  for (long long ms : {0LL, -1LL, static_cast<long long>(INT_MIN)}) {
    int calls = 0;
    // The comma expression counts the call and then asks to go on, so a wait that polled even once
    // would show up in calls. For zero and negative periods the callback must not run at all.
    EXPECT_EQ(poll_wait(ms, [&] { return ++calls, true; }), 0);
    EXPECT_EQ(calls, 0);
  }
}

TEST(SystemWait, PollWaitStopsWhenThePollSaysSo) {
  int calls = 0;
  // The period is nearly 25 days, so only the callback can end this wait. Its third call returns
  // false, and the result is 3 because the call that stopped the wait is counted too.
  EXPECT_EQ(poll_wait(INT_MAX, [&] { return ++calls < 3; }), 3);
  EXPECT_EQ(calls, 3);
}

TEST(SystemWait, PollWaitPollsUntilTheDeadline) {
  // The start is read before the wait begins, so the measured time can only be longer than the
  // wait itself. That makes the lower bound exact without any tolerance.
  const long long start = clock_ticks();
  const long long polls = poll_wait(60, [] { return true; });
  EXPECT_GT(polls, 1);
  EXPECT_GE(clock_ticks() - start, period_ticks(60));
}

TEST(SystemWait, SleepWaitLastsThePeriodWithoutSpinning) {
  const double cpu = thread_cpu_seconds();
  const long long start = clock_ticks();
  sleep_wait(400);
  const long long elapsed = clock_ticks() - start;
  // The lower bound is strict because the wait may not end early. The upper bound is loose, 5
  // seconds for a 400 ms wait, so that a busy machine does not fail the test.
  EXPECT_GE(elapsed, period_ticks(400));
  EXPECT_LT(elapsed, period_ticks(5000));
  // A spinning wait would use about as much processor time as the period.
  EXPECT_LT(thread_cpu_seconds() - cpu, 0.15);
  const long long before = clock_ticks();
  sleep_wait(0);
  // A negative period must be caught before it reaches a system sleep: as an unsigned millisecond
  // count, -100 would be a wait of about 49 days.
  sleep_wait(-100);
  EXPECT_LT(clock_ticks() - before, period_ticks(50));
}

// Builds a version record by hand so the naming and line tests do not depend on the running
// system. The build is fixed at 1234, which the expected lines repeat, and a service text too long
// for its field is cut by snprintf.
VersionInfo version(unsigned long major, unsigned long minor, unsigned char product_type = 1,
                    const char* service = "") {
  VersionInfo v;
  v.major = major;
  v.minor = minor;
  v.build = 1234;
  v.product_type = product_type;
  std::snprintf(v.service, sizeof v.service, "%s", service);
  return v;
}

TEST(SystemVersion, NamesFollowVersionAndProductType) {
  struct Case {
    unsigned long major, minor;
    const char* product;      // null: the value could not be read
    unsigned char record;     // the extended record's product type
    const char* system;
    const char* type;
  } cases[] = {
      {5, 0, "WINNT", 1, "2000", "Professional"},
      {5, 1, "WinNT", 1, "XP", "Professional"},
      {5, 1, "winnt", 1, "XP", "Professional"},
      {5, 1, "ServerNT", 1, ".NET", "Server"},
      {5, 1, "LanmanNT", 3, ".NET", "Server"},
      {5, 2, "ServerNT", 3, "NT", "Server"},
      {5, 2, "WinNT", 3, "NT", "Professional"},
      {4, 0, "WinNT", 1, "NT", "Workstation"},
      {4, 0, "ServerNT", 1, "NT", "Server"},
      {6, 0, "WinNT", 1, "NT", "Professional"},
      {10, 0, "Terminal", 1, "NT", "Server"},
      {5, 0, "", 1, "2000", "Server"},
      // Without the value, the extended record decides; without that, a workstation.
      {5, 1, nullptr, 1, "XP", "Professional"},
      {5, 1, nullptr, 2, ".NET", "Server"},
      {6, 1, nullptr, 3, "NT", "Server"},
      {4, 0, nullptr, 0, "NT", "Workstation"},
      {5, 0, nullptr, 0, "2000", "Professional"},
  };
  // A product text that was read wins over the record: 5.2 with "WinNT" and record type 3 is still
  // Professional. Any text other than WinNT means Server, the empty one included, so null and ""
  // differ. The type also affects the system name, since 5.1 is XP for a workstation and .NET for
  // a server, and a 4.0 workstation is called Workstation, not Professional.
  for (const Case& c : cases) {
    const VersionNames n = version_names(version(c.major, c.minor, c.record), c.product);
    EXPECT_STREQ(n.system, c.system) << c.major << "." << c.minor << " " << (c.product ? c.product : "(none)");
    EXPECT_STREQ(n.type, c.type) << c.major << "." << c.minor << " " << (c.product ? c.product : "(none)");
  }
}

TEST(SystemVersion, LineFormatWithAndWithoutServicePack) {
  char line[kVersionLineSize];
  format_version_line(line, sizeof line, version(5, 1, 1, "Service Pack 3"), {"XP", "Professional"});
  EXPECT_STREQ(line, "Microsoft Windows XP Professional [Version 5.1.1234] Service Pack 3");
  format_version_line(line, sizeof line, version(6, 2), {"NT", "Professional"});
  // The space after the closing bracket is part of the fixed format, so it stays at the end of the
  // line when there is no service pack.
  EXPECT_STREQ(line, "Microsoft Windows NT Professional [Version 6.2.1234] ");
}

TEST(SystemVersion, LongServicePackTextIsCutToTheBuffer) {
  const std::string service(127, 's');
  // The array is 16 bytes longer than the size passed to the formatter. Those extra bytes keep
  // their 'X' filling only if nothing is written past the stated size.
  char line[kVersionLineSize + 16];
  std::memset(line, 'X', sizeof line);
  format_version_line(line, kVersionLineSize, version(5, 1, 1, service.c_str()), {"XP", "Professional"});
  const std::string text(line);
  EXPECT_EQ(text.size(), kVersionLineSize - 1);
  // Searching backwards from position 0 can only match at the start, so this checks that the text
  // begins as expected.
  EXPECT_EQ(text.rfind("Microsoft Windows XP Professional [Version 5.1.1234] sss", 0), 0u);
  for (size_t i = kVersionLineSize; i < sizeof line; ++i) EXPECT_EQ(line[i], 'X') << i;
}

TEST(SystemVersion, QueryAnswersTheSystemsNumbers) {
  OSVERSIONINFOA plain;
  std::memset(&plain, 0, sizeof plain);
  // GetVersionExA reads the size member to learn which structure it was given and fails if it is
  // not set.
  plain.dwOSVersionInfoSize = sizeof plain;
  ASSERT_TRUE(GetVersionExA(&plain));
  const VersionInfo v = query_version();
  EXPECT_EQ(v.major, plain.dwMajorVersion);
  EXPECT_EQ(v.minor, plain.dwMinorVersion);
  // Only the low 16 bits of the build number are compared, because query_version reports the build
  // without the high word.
  EXPECT_EQ(v.build, plain.dwBuildNumber & 0xFFFF);
  EXPECT_STREQ(v.service, plain.szCSDVersion);
  EXPECT_NE(v.product_type, 0);
}

TEST(SystemDatetime, DayOfMonthIsZeroPadded) {
  // Monday 5 January 2026, 12:00:00 UTC: the 5th in every time zone within eleven hours.
  char text[kDateTimeSize];
  ASSERT_TRUE(datetime_text(1767614400, text));
  // The text has fixed columns: 0 to 10 hold the date, 11 to 18 the time, 19 to 24 the year and
  // the newline, 25 characters in all. The digits of the hour are not checked because they depend
  // on the local time zone.
  const std::string s(text);
  EXPECT_EQ(s.size(), 25u);
  EXPECT_EQ(s.substr(0, 11), "Mon Jan 05 ");
  EXPECT_EQ(s.substr(19), " 2026\n");
  EXPECT_EQ(s[13], ':');
  EXPECT_EQ(s[16], ':');
}

TEST(SystemDatetime, UnconvertibleTimeGivesNoText) {
  char text[kDateTimeSize] = "unchanged";
  EXPECT_FALSE(datetime_text(static_cast<std::time_t>(-1), text));
  // On failure the caller's buffer is left as it was, so the return value must be checked before
  // the text is used.
  EXPECT_STREQ(text, "unchanged");
}

TEST(SystemMsgbox, StyleWordTruncatesCodesAndAddsTaskModal) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double button, icon;
    unsigned int style;
  } cases[] = {
      {0, 0, 0x2000},          {4, 32, 0x2024},     {4.9, 32.7, 0x2024},       {3, 48, 0x2033},
      {0x40000, 0, 0x42000},   {0x2000, 0, 0x2000}, {-1, 0, 0xFFFFFFFF},       {-4.9, 0, 0xFFFFFFFC},
      {nan, 16, 0x2010},       {inf, -inf, 0x2000}, {4294967296.0 + 5, 0, 0x2005}, {1e300, 64, 0x2040},
  };
  // Fractions are dropped toward zero, so 4.9 and 32.7 give 0x24, and values above 32 bits keep
  // their low word: 2^32 + 5 gives 5. NaN, the infinities and 1e300 count as 0. The task-modal bit
  // 0x2000 is combined with OR, not added, which is why a button code of 0x2000 does not become
  // 0x4000.
  for (const Case& c : cases) EXPECT_EQ(msgbox_style(c.button, c.icon), c.style) << c.button << " " << c.icon;
}

TEST(SystemMsgbox, ButtonWords) {
  const char* const words[] = {"ok", "cancel", "abort", "retry", "ignore", "yes", "no"};
  // Codes 1 to 7 are contiguous and map to words[i - 1]. After them 8 and 9 have no word, so 10
  // and 11 are tested apart and a plain range check up to 11 would be wrong.
  for (int i = 1; i <= 7; ++i) EXPECT_STREQ(button_word(i), words[i - 1]) << i;
  EXPECT_STREQ(button_word(10), "tryagain");
  EXPECT_STREQ(button_word(11), "continue");
  for (int other : {0, -1, 8, 9, 12, 32000}) EXPECT_EQ(button_word(other), nullptr) << other;
}

}  // namespace
}  // namespace karvo
