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
#include <vector>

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

// The matcher as it was before it took one pass for a pattern without stars and one
// backtrack point for plain stars: every pattern position the name can reach, one pass per
// character. Kept here as the answer the faster matcher must give, on ASCII text.
namespace before {

constexpr wchar_t kDosStar = 0xF001;
constexpr wchar_t kDosQm = 0xF002;
constexpr wchar_t kDosDot = 0xF003;

std::wstring upper(std::wstring s) {
  for (wchar_t& c : s)
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  return s;
}

std::wstring compile(const std::wstring& whole) {
  size_t length = whole.size();
  if (whole == L"*.*") length = 1;
  size_t dots = 0;
  while (dots < length && whole[length - 1 - dots] == L'.') ++dots;
  if (dots > 1 && dots < length) length -= dots - 1;
  const std::wstring text = whole.substr(0, length);
  std::wstring expression;
  for (size_t i = 0; i < text.size(); ++i) {
    const wchar_t c = text[i];
    const wchar_t after = i + 1 < text.size() ? text[i + 1] : L'\0';
    if (c == L'?' || c == L'>')
      expression += kDosQm;
    else if (c == L'"' || (c == L'.' && (after == L'?' || after == L'*' || after == L'\0')))
      expression += kDosDot;
    else if (c == L'<' || (c == L'*' && after == L'.'))
      expression += kDosStar;
    else
      expression += c;
  }
  return expression;
}

bool match(const std::wstring& raw_name, const std::wstring& raw_pattern) {
  const std::wstring expr = compile(upper(raw_pattern)), name = upper(raw_name);
  if (!expr.empty() && expr.find_first_not_of(L'*') == std::wstring::npos) return true;
  const size_t m = expr.size();
  size_t last_dot = std::wstring::npos;
  for (size_t i = 0; i < name.size(); ++i)
    if (name[i] == L'.') last_dot = i;
  std::vector<unsigned char> cur(m + 1, 0), next(m + 1, 0);
  auto close = [&](std::vector<unsigned char>& set, size_t i) {
    const bool end = i == name.size();
    for (size_t p = 0; p < m; ++p) {
      if (!set[p]) continue;
      const wchar_t e = expr[p];
      if (e == L'*' || e == kDosStar || (e == kDosQm && (end || name[i] == L'.')) || (e == kDosDot && end))
        set[p + 1] = 1;
    }
  };
  cur[0] = 1;
  close(cur, 0);
  for (size_t i = 0; i < name.size(); ++i) {
    const wchar_t c = name[i];
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    for (size_t p = 0; p < m; ++p) {
      if (!cur[p]) continue;
      const wchar_t e = expr[p];
      size_t to = m + 1;
      if (e == L'*' || (e == kDosStar && (c != L'.' || i != last_dot)))
        to = p;
      else if ((e == kDosQm && c != L'.') || (e == kDosDot && c == L'.') || e == c)
        to = p + 1;
      if (to <= m) {
        next[to] = 1;
        any = true;
      }
    }
    if (!any) return false;
    close(next, i + 1);
    cur.swap(next);
  }
  return cur[m] != 0;
}

}  // namespace before

// Every text of up to `length` symbols of the alphabet, the empty one first.
std::vector<std::wstring> every_text(const std::wstring& alphabet, size_t length) {
  std::vector<std::wstring> all{L""};
  for (size_t from = 0; from < all.size(); ++from) {
    if (all[from].size() == length) continue;
    for (const wchar_t c : alphabet) all.push_back(all[from] + c);
  }
  return all;
}

// Whole families of patterns (each star, question mark and dot in every arrangement, and
// the system's own <, > and " forms) against whole families of names, with and without
// dots: the same answers as the matcher before.
TEST(Wildcards, EveryShortPatternAnswersAsBefore) {
  struct Family {
    const wchar_t* pattern_symbols;
    size_t pattern_length;
    const wchar_t* name_symbols;
    size_t name_length;
  };
  const Family families[] = {
      {L"a.*?", 5, L"Ab.", 5},
      {L"a.*?<>\"b", 4, L"Ab.", 5},
      // runs of both stars with dots between them, where the name's last dot decides
      {L"a.*<", 6, L"A.", 6},
      // a name may hold the private code points the DOS forms are written with
      {L"a.*?<\"\xF003\xF002", 3, L"A.\xF003\xF002", 4},
  };
  size_t compared = 0, differed = 0;
  for (const Family& f : families) {
    const std::vector<std::wstring> patterns = every_text(f.pattern_symbols, f.pattern_length);
    const std::vector<std::wstring> names = every_text(f.name_symbols, f.name_length);
    for (const std::wstring& pattern : patterns) {
      const Wildcard w(pattern.data(), pattern.size());
      for (const std::wstring& name : names) {
        const bool want = before::match(name, pattern);
        ++compared;
        if (w.matches(name.data(), name.size()) != want && ++differed <= 20)
          ADD_FAILURE() << "name '" << std::string(name.begin(), name.end()) << "' against '"
                        << std::string(pattern.begin(), pattern.end()) << "': before " << want;
      }
    }
  }
  EXPECT_EQ(differed, 0u) << "of " << compared;
  EXPECT_GT(compared, 2500000u);
}

// Long texts: the matcher before answered these too (slowly); the answers stay.
TEST(Wildcards, LongTextsAnswerAsBefore) {
  const std::wstring a(3000, L'A'), dotted = a + L"." + a;
  struct Long {
    std::wstring name, pattern;
  };
  const Long cases[] = {
      {a, a},
      {a, a.substr(1) + L"B"},
      {a, a.substr(1)},
      {a, L"*" + a},
      {a, L"*" + a + L"A"},
      {a, L"*" + a.substr(1000) + L"*"},
      {a, std::wstring(3000, L'?')},
      {a, std::wstring(2999, L'?')},
      {a, L"*" + std::wstring(2999, L'?') + L"A"},
      {dotted, L"*." + a},
      {dotted, L"*." + a + L"A"},
      {dotted, a + L".*"},
      {dotted, L"*" + a + L"*" + a},
      {dotted, L"<" + a.substr(1) + L"." + a},
      {dotted, L"*A.A" + std::wstring(2999, L'?')},
  };
  for (const Long& c : cases) {
    const bool want = before::match(c.name, c.pattern);
    EXPECT_EQ(wildcard_match(c.name.data(), c.name.size(), c.pattern.data(), c.pattern.size()), want)
        << "name of " << c.name.size() << ", pattern of " << c.pattern.size() << ", before " << want;
  }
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
