// The plain routines behind karvo.ext's files functions: file times and os.time seconds
// over the whole range a file time holds, the 8.3 test that spares a lookup, and the
// search's wildcard rules.
#include <gtest/gtest.h>

#include <windows.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "files/file_stat.h"
#include "files/wildcard.h"

using namespace karvo;

namespace {

FILETIME from_ticks(std::uint64_t t) {
  FILETIME f;
  f.dwLowDateTime = static_cast<DWORD>(t & 0xFFFFFFFFu);
  f.dwHighDateTime = static_cast<DWORD>(t >> 32);
  return f;
}

std::uint64_t ticks_of(const FILETIME& f) {
  return (static_cast<std::uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
}

constexpr std::uint64_t kEpoch = 116444736000000000ULL;

TEST(FileTimes, SecondsRoundDownOnBothSidesOfTheEpoch) {
  struct Case {
    std::uint64_t ticks;
    double seconds;
  };
  const Case cases[] = {
      {kEpoch, 0},
      {kEpoch + 9999999, 0},
      {kEpoch + 10000000, 1},
      {kEpoch - 1, -1},
      {kEpoch - 10000000, -1},
      {kEpoch - 10000001, -2},
      {1, -11644473600.0},
      {kEpoch + 951825600ULL * 10000000ULL, 951825600},
      {0x7FFFFFFFFFFFFFFFULL, 910692730085.0},
  };
  for (const Case& c : cases) EXPECT_EQ(unix_seconds(from_ticks(c.ticks)), c.seconds) << c.ticks;
}

TEST(FileTimes, SecondsBecomeFileTimesExactlyWithinTheRange) {
  struct Case {
    double seconds;
    std::uint64_t ticks;
  };
  const Case cases[] = {
      {0, kEpoch},
      {1.5, kEpoch + 15000000},
      {-0.5, kEpoch - 5000000},
      {-11644473599.0, 10000000},
      {951825600, kEpoch + 951825600ULL * 10000000ULL},
      {910692730085.0, kEpoch + 910692730085ULL * 10000000ULL},
  };
  for (const Case& c : cases) {
    FILETIME f;
    ASSERT_TRUE(file_time_from_seconds(c.seconds, f)) << c.seconds;
    EXPECT_EQ(ticks_of(f), c.ticks) << c.seconds;
  }
}

TEST(FileTimes, SecondsOutsideTheRangeAreRefused) {
  // 1601-01-01 itself would be the zero time, which SetFileTime reads as "leave it as is"
  const double refused[] = {-11644473600.0, -1e12, 910692730086.0, 1e300, std::nan(""),
                            std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  for (double s : refused) {
    FILETIME f;
    EXPECT_FALSE(file_time_from_seconds(s, f)) << s;
  }
}

TEST(FileTimes, ZeroIsTheStampNotKept) {
  EXPECT_TRUE(is_zero(from_ticks(0)));
  EXPECT_FALSE(is_zero(from_ticks(1)));
  EXPECT_FALSE(is_zero(from_ticks(1ULL << 32)));
}

TEST(ShortNames, NamesThatAreTheirOwn8Dot3Form) {
  const char* own[] = {"a", "abc.txt", "ABCDEFGH.TXT", "file000.dat", "x_y-z$.a1", "readme", "#1.(b)", "a.b"};
  const char* aliased[] = {"",           "abcdefghi",  "abc.text",  "a.b.c", ".hidden", "a b.txt", "a+b.txt",
                           "a~1.txt",    "abc.",       "\xC4rger.txt", "a,b",   "a[1].c",  "abcdefghi.t",
                           "Long Name.log"};
  for (const char* n : own) EXPECT_TRUE(fits_8dot3(n, std::strlen(n))) << n;
  for (const char* n : aliased) EXPECT_FALSE(fits_8dot3(n, std::strlen(n))) << n;
}

// Whatever fits_8dot3 takes for its own 8.3 form, the system's own test must take as a
// legal 8.3 name without blanks, or a real alias would go unasked.
TEST(ShortNames, TheSystemAgreesWhereNoLookupIsMade) {
  struct Counted {
    USHORT length, maximum;
    void* buffer;
  };
  using Legal = BOOLEAN(WINAPI*)(const Counted*, Counted*, BOOLEAN*);
  const auto legal = reinterpret_cast<Legal>(
      reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "RtlIsNameLegalDOS8Dot3")));
  if (!legal) GTEST_SKIP() << "no RtlIsNameLegalDOS8Dot3 here";
  const char alphabet[] = "aZ09$%'-_@!(){}^#&. ~+,;=[]";
  int own = 0;
  for (const char a : alphabet) {
    for (const char b : alphabet) {
      for (const char* stem : {"x", "abcdefg", "name.tx", "a.b", "abcdefgh.tx"}) {
        std::string name = std::string(stem) + a + b;
        while (!name.empty() && name.back() == '\0') name.pop_back();
        if (!fits_8dot3(name.data(), name.size())) continue;
        ++own;
        wchar_t wide[32];
        const int n = MultiByteToWideChar(CP_ACP, 0, name.data(), static_cast<int>(name.size()), wide, 32);
        Counted u{static_cast<USHORT>(n * 2), static_cast<USHORT>(n * 2), wide};
        BOOLEAN spaces = TRUE;
        EXPECT_TRUE(legal(&u, nullptr, &spaces)) << name;
        EXPECT_FALSE(spaces) << name;
      }
    }
  }
  EXPECT_GT(own, 100);
}

struct MatchCase {
  const char* pattern;
  const char* name;
  bool match;
};

TEST(Wildcards, TheSearchsRules) {
  const MatchCase cases[] = {
      // plain stars and question marks, without regard to case
      {"*", "anything.at.all", true},
      {"*.*", "noextension", true},
      {"*.*", ".hidden", true},
      {"*.TXT", "a.txt", true},
      {"a*c", "abbbc", true},
      {"a*c", "abcd", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"x.log*", "x.logold", true},
      {"", "a", false},
      // * before a dot stops at the name's last dot
      {"*.txt", "a.b.txt", true},
      {"*.txt", "a.txt.bak", false},
      {"*.b", "a.b.b", true},
      {"*.", "abc", true},
      {"*.", "abc.txt", false},
      {"*.", ".hidden", false},
      // ? may match nothing before a dot or at the end, never the dot itself
      {"a??", "a", true},
      {"a??", "ab", true},
      {"a??", "abcd", false},
      {"a??", "a.b", false},
      {"a?.txt", "a.txt", true},
      {"a?.txt", "ab.txt", true},
      {"a?.txt", "abc.txt", false},
      {"?", ".x", false},
      // a final dot: the name has no extension; several count as one
      {"abc.", "abc", true},
      {"abc.", "abc.d", false},
      {"abc...", "abc", true},
      // a dot before * or ? may also meet the end of the name
      {"abc.*", "abc", true},
      {"abc.?", "abc", true},
      {"abc.?", "abc.d", true},
      {"abc.?", "abcd", false},
      // the system reads <, > and " as the DOS forms
      {"<.txt", "a.b.txt", true},
      {"a>", "a", true},
      {"abc\"", "abc", true},
      // literal brackets and other characters
      {"[a]*", "[a]b", true},
      {"[a]*", "ab", false},
  };
  for (const MatchCase& c : cases) {
    EXPECT_EQ(wildcard_match(c.name, std::strlen(c.name), c.pattern, std::strlen(c.pattern)), c.match)
        << "'" << c.name << "' against '" << c.pattern << "'";
  }
}

TEST(Wildcards, OnePatternServesManyNames) {
  Wildcard w("*.log", 5);
  EXPECT_FALSE(w.matches_all());
  EXPECT_TRUE(w.matches("a.log", 5));
  EXPECT_FALSE(w.matches("a.txt", 5));
  EXPECT_TRUE(w.matches("A.B.LOG", 7));
  EXPECT_TRUE(Wildcard("*", 1).matches_all());
  EXPECT_TRUE(Wildcard("*.*", 3).matches_all());
  EXPECT_TRUE(Wildcard("**", 2).matches_all());
  EXPECT_FALSE(Wildcard("*.", 2).matches_all());
}

TEST(Wildcards, LongNamesAndPatternsStayLinear) {
  std::string name(2000, 'a');
  std::string pattern;
  for (int i = 0; i < 100; ++i) pattern += "*a";
  pattern += "b";
  EXPECT_FALSE(wildcard_match(name.data(), name.size(), pattern.data(), pattern.size()));
  name += "b";
  EXPECT_TRUE(wildcard_match(name.data(), name.size(), pattern.data(), pattern.size()));
}

}  // namespace
