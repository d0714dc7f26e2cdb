// karvo.ext's codec (WTF-8 <-> UTF-16) and its long-path form, without a script.
#include <gtest/gtest.h>

#include <windows.h>

#include <cwchar>
#include <string>
#include <vector>

#include "core/wide.h"

using namespace karvo;

namespace {

// Decodes text that the test expects to be valid. A refusal is recorded as a failure but does not
// stop the test, so the caller's comparison still runs on whatever the string then holds.
std::wstring decode(const std::string& s) {
  std::wstring w;
  EXPECT_TRUE(utf8_to_wide(s.data(), s.size(), w)) << s;
  return w;
}

std::string encode(const std::wstring& w) {
  std::string s;
  EXPECT_TRUE(wide_to_utf8(w.data(), w.size(), s));
  return s;
}

struct Pair {
  const char* name;
  std::string utf8;
  std::wstring utf16;
};

TEST(Wide, TextRoundTripsThroughTheCodec) {
  const std::vector<Pair> cases = {
      {"empty", "", L""},
      {"ascii", "Users", L"Users"},
      {"latin", "M\xC3\xBCller", L"M\u00FCller"},
      {"danish", "\xC3\x86r\xC3\xB8sk\xC3\xB8" "bing", L"\u00C6r\u00F8sk\u00F8" L"bing"},
      {"greek", "\xCE\xA0\xCE\xAC\xCF\x84\xCF\x81\xCE\xB1", L"\u03A0\u03AC\u03C4\u03C1\u03B1"},
      {"cjk", "\xE6\xBC\xA2\xE8\xAA\x9E", L"\u6F22\u8A9E"},
      {"outside the BMP", "\xF0\x9F\x98\x80", std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}},
      {"combining", "e\xCC\x81", L"e\u0301"},
      {"lone low surrogate", "v\xED\xB0\x80w", std::wstring{L'v', wchar_t(0xDC00), L'w'}},
      {"lone high surrogate at the end", "x\xED\xA0\x80", std::wstring{L'x', wchar_t(0xD800)}},
      {"low then high", "\xED\xB0\x80\xED\xA0\x80", std::wstring{wchar_t(0xDC00), wchar_t(0xD800)}},
      {"largest point", "\xF4\x8F\xBF\xBF", std::wstring{wchar_t(0xDBFF), wchar_t(0xDFFF)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode(c.utf8), c.utf16);
    EXPECT_EQ(encode(c.utf16), c.utf8);
    // The count is in UTF-16 units, not characters: the four bytes outside the BMP count as 2,
    // while a lone surrogate spelled in three bytes counts as 1. It must agree with the length the
    // decoder really produces.
    EXPECT_EQ(wtf8_units(c.utf8.data(), c.utf8.size()), static_cast<long>(c.utf16.size()));
  }
}

TEST(Wide, BytesThatAreNotUtf8AreRefused) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"latin-1 byte", "M\xFCller"},
      {"stray continuation", "\x80"},
      {"truncated two-byte", "\xC3"},
      {"truncated three-byte", "\xE6\xBC"},
      {"overlong slash", "\xC0\xAF"},
      {"overlong three-byte", "\xE0\x80\xAF"},
      {"above U+10FFFF", "\xF4\x90\x80\x80"},
      {"five-byte lead", "\xF8\x88\x80\x80\x80"},
      {"pair spelled as two sequences", "\xED\xA0\xBD\xED\xB8\x80"},
      {"continuation missing", "\xE6" "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    // The error value is -1 because 0 is the correct count for empty input. The counter and the
    // decoder must refuse the same bytes. That includes a surrogate pair spelled as two three-byte
    // sequences: it would decode to the same units as the four-byte form, and the text would not
    // come back as the same bytes.
    EXPECT_EQ(wtf8_units(c.second.data(), c.second.size()), -1);
    std::wstring w;
    EXPECT_FALSE(utf8_to_wide(c.second.data(), c.second.size(), w));
  }
}

// The system's converter cannot carry a lone surrogate: the reason for our own codec.
TEST(Wide, TheSystemConverterLosesWhatOursKeeps) {
  const wchar_t lone[] = {L'v', wchar_t(0xDC00), L'w'};
  char sys[16] = {};
  // The length 3 is passed explicitly, so the result carries no terminator and exactly n bytes are
  // compared. With flags 0 the call succeeds even though the middle unit is not valid text, so the
  // loss shows only in the bytes.
  const int n = WideCharToMultiByte(CP_UTF8, 0, lone, 3, sys, sizeof sys, nullptr, nullptr);
  ASSERT_GT(n, 0);
  EXPECT_NE(std::string(sys, n), encode(std::wstring(lone, 3)));
  EXPECT_EQ(decode(encode(std::wstring(lone, 3))), std::wstring(lone, 3));
}

TEST(Wide, LongPathsAreMadeFullAndPrefixed) {
  wchar_t cwd[MAX_PATH];
  ASSERT_GT(GetCurrentDirectoryW(MAX_PATH, cwd), 0u);
  // The relative case is resolved against the current directory, so it is set to a known root
  // first. The setting belongs to the whole process and is put back at the end; the loop uses
  // EXPECT checks so that a failed case still reaches that step.
  ASSERT_TRUE(SetCurrentDirectoryW(L"C:\\"));
  const std::vector<std::pair<std::wstring, std::wstring>> cases = {
      {L"C:\\a\\b", L"\\\\?\\C:\\a\\b"},
      {L"C:/a/./b/../c", L"\\\\?\\C:\\a\\c"},
      {L"rel\\x", L"\\\\?\\C:\\rel\\x"},
      {L"\\\\server\\share\\d", L"\\\\?\\UNC\\server\\share\\d"},
      {L"\\\\?\\C:\\as\\it\\..\\stands", L"\\\\?\\C:\\as\\it\\..\\stands"},
      {L"\\\\.\\pipe\\x", L"\\\\.\\pipe\\x"},
      {L"C:\\" + std::wstring(400, L'n') + L"\\..\\m", L"\\\\?\\C:\\m"},
  };
  // Ordinary paths are made full first, which resolves the dots and turns slashes into
  // backslashes, because Windows does neither behind the prefix. A path that already has the
  // prefix is taken as it stands, ".." included, and a device path gets no prefix. The 400-letter
  // case is beyond MAX_PATH on input but short once ".." has removed the long name.
  for (const auto& c : cases) {
    std::wstring out;
    EXPECT_EQ(long_path(c.first.c_str(), out), 0u);
    EXPECT_EQ(out, c.second);
  }
  ASSERT_TRUE(SetCurrentDirectoryW(cwd));
}

// The longest long-path form is kLongestPath units, the prefix included; one unit more,
// given so or made so by the full form, is refused before any system call.
TEST(Wide, LongPathsPastTheSystemsLimitAreRefused) {
  wchar_t cwd[MAX_PATH];
  ASSERT_GT(GetCurrentDirectoryW(MAX_PATH, cwd), 0u);
  ASSERT_TRUE(SetCurrentDirectoryW(L"C:\\"));
  // The prefix and the drive root together are 7 units, so kLongestPath - 7 letters reach the
  // limit exactly. The full and relative paths below gain the units they lack when they are
  // prefixed.
  const std::wstring at_limit = L"\\\\?\\C:\\" + std::wstring(kLongestPath - 7, L'a');
  const std::wstring full_at_limit = L"C:\\" + std::wstring(kLongestPath - 7, L'a');
  const std::wstring relative_at_limit(kLongestPath - 7, L'a');  // made "\\?\C:\" + it
  // The UNC form replaces the two leading backslashes with the eight units of "\\?\UNC\", a gain
  // of six. With the four units of "\\s\" and kLongestPath - 10 letters the result is again
  // exactly kLongestPath.
  const std::wstring unc_at_limit = L"\\\\s\\" + std::wstring(kLongestPath - 10, L'a');  // "\\?\UNC\s\..."
  struct Case {
    std::wstring path;
    unsigned long code;
  };
  const std::vector<Case> cases = {
      {at_limit, 0},
      {at_limit + L"a", ERROR_FILENAME_EXCED_RANGE},
      {full_at_limit, 0},
      {full_at_limit + L"a", ERROR_FILENAME_EXCED_RANGE},
      {relative_at_limit, 0},
      {relative_at_limit + L"a", ERROR_FILENAME_EXCED_RANGE},
      {unc_at_limit, 0},
      {unc_at_limit + L"a", ERROR_FILENAME_EXCED_RANGE},
      {L"C:\\x" + std::wstring(40000, L'a'), ERROR_FILENAME_EXCED_RANGE},
      // long before its full form: refused before the system makes it full
      {std::wstring(20000, L'a') + std::wstring(20000, L'\\') + L"..", ERROR_FILENAME_EXCED_RANGE},
  };
  for (const Case& c : cases) {
    std::wstring out;
    // The last case would shrink to a bare root once made full, yet it is refused: the length is
    // checked on the input as well as on the result.
    EXPECT_EQ(long_path(c.path.c_str(), out), c.code) << c.path.size();
    if (c.code == 0) {
      EXPECT_EQ(out.size(), kLongestPath) << c.path.size();
    }
  }
  EXPECT_TRUE(path_fits_system(at_limit.c_str()));
  // Clearing the last error first proves that the code read below was set by path_fits_system and
  // is not left over from an earlier call.
  SetLastError(0);
  EXPECT_FALSE(path_fits_system((at_limit + L"a").c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
  ASSERT_TRUE(SetCurrentDirectoryW(cwd));
}

// What the system reads as another name: a component ending in a dot, a last one ending
// in a space, a last one that names a device. The cases are those measured with
// GetFullPathNameW under Wine (the test below asks the system itself as well).
TEST(Wide, PlainFormsThatTheSystemReadsAsAnotherName) {
  struct Case {
    const wchar_t* path;
    bool changes;
  };
  const std::vector<Case> cases = {
      {L"C:\\x\\old", false},       {L"C:\\x\\old.", true},        {L"C:\\x\\old..", true},
      {L"C:\\x\\...", true},        {L"C:\\x\\old.\\f", true},     {L"C:\\x\\old \\f", false},
      {L"C:\\x\\old ", true},       {L"C:\\x\\ old", false},       {L"C:\\x\\.hidden", false},
      {L"C:\\x\\old.\\", true},     {L"C:\\x\\old \\", false},     {L"C:\\x\\CON", true},
      {L"C:\\x\\con.txt", true},    {L"C:\\x\\CON\\f", false},     {L"C:\\x\\nul.txt\\f", false},
      {L"C:\\x\\prn ", true},       {L"C:\\x\\com1.log", true},    {L"C:\\x\\COM0", false},
      {L"C:\\x\\LPT9", true},       {L"C:\\x\\con:", true},        {L"C:\\x\\con .txt", true},
      {L"C:\\x\\aux.a.b", true},    {L"C:\\x\\CLOCK$", false},     {L"C:\\x\\con\\", false},
      {L"C:\\x\\.nul", false},      {L"C:\\x\\console", false},    {L"C:\\x\\CONOUT$", true},
      {L"C:/x/nul", true},          {L"C:\\x\\COM10", false},      {L"C:\\x\\lpt\u00B9", true},
  };
  for (const Case& c : cases) {
    const size_t n = std::wcslen(c.path);
    EXPECT_EQ(plain_form_changes(c.path, n, false), c.changes) << std::string(c.path, c.path + n);
    if (std::wcschr(c.path, L'\u00B9')) continue;  // Wine's rules stop at the plain digits
    // The system agrees: its full form of the path is another path.
    wchar_t full[MAX_PATH];
    const DWORD got = GetFullPathNameW(c.path, MAX_PATH, full, nullptr);
    ASSERT_GT(got, 0u);
    std::wstring expected(c.path);
    for (wchar_t& ch : expected)
      if (ch == L'/') ch = L'\\';
    EXPECT_EQ(std::wstring(full) != expected, c.changes) << std::string(c.path, c.path + n);
  }
  // "." and ".." count only for a prefixed path, which keeps them as names.
  EXPECT_FALSE(plain_form_changes(L"a\\..\\b", 7, false));
  EXPECT_TRUE(plain_form_changes(L"a\\..\\b", 7, true));
  EXPECT_FALSE(plain_form_changes(L"", 0, true));
}

// The long-path form of a path the system reads as a device is refused (where it used to
// become "\\?\UNC\.\CON"); an empty path is "path not found" whatever the last error was.
TEST(Wide, DevicesAndEmptyPathsHaveNoLongPathForm) {
  struct Case {
    const wchar_t* path;
    unsigned long code;
    const wchar_t* form;
  };
  const std::vector<Case> cases = {
      {L"C:\\x\\CON", ERROR_INVALID_NAME, nullptr},
      {L"C:\\x\\nul.txt", ERROR_INVALID_NAME, nullptr},
      {L"com1.log", ERROR_INVALID_NAME, nullptr},
      {L"C:\\x\\prn ", ERROR_INVALID_NAME, nullptr},
      {L"", ERROR_PATH_NOT_FOUND, nullptr},
      {L"C:\\x\\CON\\f", 0, L"\\\\?\\C:\\x\\CON\\f"},
      {L"\\\\?\\C:\\x\\CON", 0, L"\\\\?\\C:\\x\\CON"},
      {L"\\\\.\\CON", 0, L"\\\\.\\CON"},
      {L"C:\\x\\old.", 0, L"\\\\?\\C:\\x\\old"},
  };
  for (const Case& c : cases) {
    for (DWORD before : {0ul, 183ul, 5ul}) {
      SetLastError(before);
      std::wstring out;
      EXPECT_EQ(long_path(c.path, out), c.code) << std::string(c.path, c.path + std::wcslen(c.path));
      if (c.form) {
        EXPECT_EQ(out, c.form);
      }
    }
  }
}

// The prefix is shown exactly where the plain form would name another item.
TEST(Wide, ThePrefixIsShownOnlyWhereThePlainFormNamesAnother) {
  lua_State* L = luaL_newstate();
  const std::vector<std::pair<std::wstring, std::string>> cases = {
      {L"\\\\?\\C:\\x\\old.", "\\\\?\\C:\\x\\old."},
      {L"\\\\?\\C:\\x\\old.\\f", "\\\\?\\C:\\x\\old.\\f"},
      {L"\\\\?\\C:\\x\\old \\f", "C:\\x\\old \\f"},
      {L"\\\\?\\C:\\x\\old ", "\\\\?\\C:\\x\\old "},
      {L"\\\\?\\C:\\x\\CON", "\\\\?\\C:\\x\\CON"},
      {L"\\\\?\\C:\\x\\CON\\a.txt", "C:\\x\\CON\\a.txt"},
      {L"\\\\?\\C:\\x\\nul.txt", "\\\\?\\C:\\x\\nul.txt"},
      {L"\\\\?\\C:\\x\\..\\y", "\\\\?\\C:\\x\\..\\y"},
      {L"\\\\?\\UNC\\srv\\sh\\old.", "\\\\?\\UNC\\srv\\sh\\old."},
      {L"\\\\?\\UNC\\srv\\sh\\f", "\\\\srv\\sh\\f"},
      {L"\\\\?\\C:\\", "C:\\"},
      {L"C:\\x\\old.", "C:\\x\\old."},  // not prefixed: shown as it stands
  };
  for (const auto& c : cases) {
    push_path(L, c.first.c_str());
    size_t n = 0;
    const char* s = lua_tolstring(L, -1, &n);
    EXPECT_EQ(std::string(s, n), c.second);
    lua_pop(L, 1);
  }
  lua_close(L);
}

TEST(Wide, ThePrefixIsNotShownForPlainNames) {
  lua_State* L = luaL_newstate();
  const std::vector<std::pair<std::wstring, std::string>> cases = {
      {L"\\\\?\\C:\\x\\y", "C:\\x\\y"},
      {L"\\\\?\\UNC\\srv\\sh\\f", "\\\\srv\\sh\\f"},
      {L"C:\\M\u00FCller", "C:\\M\xC3\xBCller"},
      {L"\\\\?\\Volume{1}\\", "\\\\?\\Volume{1}\\"},
  };
  for (const auto& c : cases) {
    push_path(L, c.first.c_str());
    size_t n = 0;
    const char* s = lua_tolstring(L, -1, &n);
    EXPECT_EQ(std::string(s, n), c.second);
    lua_pop(L, 1);
  }
  // A long string goes through the userdata route and still comes back whole.
  const std::wstring big(5000, L'\u00FC');
  push_wide(L, big.c_str());
  size_t n = 0;
  const char* s = lua_tolstring(L, -1, &n);
  EXPECT_EQ(n, 10000u);
  EXPECT_EQ(decode(std::string(s, n)), big);
  lua_pop(L, 1);
  EXPECT_EQ(lua_gettop(L), 0);
  lua_close(L);
}

}  // namespace
