// The persistent environment outside the NT family, with the platform answer forced: the
// winset command line splits back into exactly one name=value argument whatever the script
// passed, nothing is run from a cut or unusable path, and reads fall back to the process
// environment without ever answering a partly filled buffer. Also the INI name lists.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "config/environment.h"
#include "config/ini_store.h"

using namespace karvo;

namespace {

// The first call only measures and the second fills. The length is passed explicitly, so no
// terminator is counted and w holds exactly n characters. Empty text returns early because
// MultiByteToWideChar treats a zero length as an error. Expected and actual texts both pass
// through the same code page, so high bytes compare like for like.
std::wstring widen(const std::string& s) {
  if (s.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()), &w[0], n);
  return w;
}

// How a Windows program splits the line it is started with.
std::vector<std::wstring> split(const std::string& line) {
  int argc = 0;
  // The array and its strings are one block, which LocalFree releases as a whole, so the arguments
  // are copied into out before that.
  LPWSTR* argv = CommandLineToArgvW(widen(line).c_str(), &argc);
  std::vector<std::wstring> out;
  if (!argv) return out;
  for (int i = 0; i < argc; ++i) out.emplace_back(argv[i]);
  LocalFree(argv);
  return out;
}

// The buffer is filled with 'x' first, so an empty result can only come from the builder writing a
// terminator at the start, not from memory that happened to be zero. Returning line as a string
// needs that terminator on refusal too.
std::string build(const char* host, const std::string& name, const std::string& value, bool* ok = nullptr) {
  char line[kCommandLineSize];
  std::memset(line, 'x', sizeof line);
  const bool built = build_winset_command_line(host, name.c_str(), value.c_str(), line, sizeof line);
  if (ok) *ok = built;
  return line;
}

// Restores the real platform answer after a test that forced one.
class ForcedPlatform : public ::testing::Test {
 protected:
  // -1 takes the forced answer away. TearDown also runs after a failed ASSERT, so a test that
  // stops early does not pass its forced platform on to the next one.
  void TearDown() override { force_nt_platform_state(-1); }
};

// GetTempPathA answers the length without the terminator, and its path ends with a backslash, so
// the name can be appended directly.
std::string temp_file(const char* name) {
  char dir[MAX_PATH];
  const DWORD n = GetTempPathA(MAX_PATH, dir);
  return std::string(dir, n) + name;
}

// A file that can not be opened reads as empty text. Binary mode keeps zero bytes and line ends as
// they are, which recorded_arguments and the before and after comparison of the INI file depend
// on.
std::string read_all(const std::string& path) {
  std::string out;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

// The recorder's log: the count, then each argument, each ended by a zero byte.
std::vector<std::string> recorded_arguments(const std::string& log) {
  // "2\0p\0N=v\0" gives "2", "p" and "N=v". An empty argument still yields a field of its own,
  // while bytes after the last zero byte are dropped, so a log cut in the middle of an argument
  // comes out one field short.
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t i = 0; i < log.size(); ++i)
    if (log[i] == '\0') {
      fields.push_back(log.substr(start, i - start));
      start = i + 1;
    }
  return fields;
}

struct HostileCase {
  const char* what;
  std::string name;
  std::string value;
};

// Built on the first call and then shared, so the test that splits the line and the test that
// starts winset face the same names and values.
const std::vector<HostileCase>& hostile_cases() {
  static const std::vector<HostileCase> cases = {
      {"plain", "PATH", "C:\\bin"},
      {"blanks", "MY VAR", "a b  c"},
      {"tab", "T", "a\tb"},
      {"empty value", "EMPTY", ""},
      {"quote in value", "Q", "say \"hi\""},
      {"lone quote", "Q", "\""},
      {"quote breaking out", "X", "\" /evil \"arg"},
      {"quote in name", "A\"B", "v"},
      {"trailing backslash", "DIR", "C:\\Program Files\\"},
      {"trailing backslashes", "DIR", "C:\\\\\\"},
      {"backslash before quote", "B", "a\\\"b"},
      {"backslashes before quote", "B", "a\\\\\\\"b\\\\"},
      {"backslash ending the name", "N\\", "v"},
      {"doubled quotes", "D", "\"\"\"\""},
      {"shell characters", "S", "a & del x | y > z ^ %PATH% !x!"},
      {"equals in value", "E", "a=b=c"},
      {"high bytes", "H", "caf\xe9 \xe0 \xff"},
      {"only blanks", "W", "   "},
      {"line break", "L", "first\r\nsecond"},
      {"name with blanks and backslash", "A \\B", "\\\\server\\share\\"},
  };
  return cases;
}

}  // namespace

TEST(WinsetCommandLine, HostileNamesAndValuesSplitBackIntoOneArgument) {
  // The blanks in the directory mean that the program part has to be quoted as well, not just the
  // argument.
  const char* host = "C:\\Program Files\\Lua 5.1\\lua.exe";
  for (const HostileCase& c : hostile_cases()) {
    bool ok = false;
    const std::string line = build(host, c.name, c.value, &ok);
    ASSERT_TRUE(ok) << c.what;
    const std::vector<std::wstring> args = split(line);
    ASSERT_EQ(args.size(), 2u) << c.what << ": " << line;
    EXPECT_EQ(args[0], L"C:\\Program Files\\Lua 5.1\\winset") << c.what;
    // Only the first '=' separates name from value: the case E with "a=b=c" must arrive as
    // "E=a=b=c".
    EXPECT_EQ(args[1], widen(c.name + "=" + c.value)) << c.what << ": " << line;
  }
}

TEST(WinsetCommandLine, RandomTextFromTheAwkwardCharactersSplitsBackUnchanged) {
  // A character array without a terminator, so its size is exactly the 13 characters listed and
  // the inclusive upper bound of pick, 12, is the last index.
  static const char kAlphabet[] = {'\\', '"', ' ', '\t', 'a', '=', '%', '&', '|', '^', '\'', '\xe9', 'Z'};
  // The fixed seed gives the same texts on each run with the same standard library, so a failing
  // line can be reproduced.
  std::mt19937 rng(20261222);
  std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet - 1);
  std::uniform_int_distribution<int> length(0, 24);
  for (int i = 0; i < 3000; ++i) {
    std::string value;
    for (int n = length(rng); n > 0; --n) value.push_back(kAlphabet[pick(rng)]);
    // The leading 'N' keeps the name from being empty and '=' is skipped below, because the
    // builder refuses both. With up to 5 more characters and a value of up to 24, the argument
    // stays far below the line limit even when escaped, so a refusal here is a real failure.
    std::string name = "N";
    for (int n = length(rng) % 6; n > 0; --n) {
      const char c = kAlphabet[pick(rng)];
      if (c != '=') name.push_back(c);
    }
    bool ok = false;
    const std::string line = build("C:\\dir with blanks\\host.exe", name, value, &ok);
    ASSERT_TRUE(ok);
    const std::vector<std::wstring> args = split(line);
    ASSERT_EQ(args.size(), 2u) << line;
    ASSERT_EQ(args[1], widen(name + "=" + value)) << line;
  }
}

TEST(WinsetCommandLine, ProgramIsWinsetInTheHostDirectoryWhateverTheHostIsCalled) {
  struct Case {
    const char* host;
    const char* program;
  };
  // Everything after the last backslash gives way to "winset", without an extension. The backslash
  // itself stays, so a host in the root gives C:\winset and not C:winset.
  const Case cases[] = {
      {"C:\\lua\\lua.exe", "C:\\lua\\winset"},
      {"C:\\lua\\lua51.exe", "C:\\lua\\winset"},
      {"C:\\a\\very-long-host-name.exe", "C:\\a\\winset"},
      {"C:\\x.exe", "C:\\winset"},
      {"\\\\server\\share\\lua.exe", "\\\\server\\share\\winset"},
  };
  for (const Case& c : cases) {
    bool ok = false;
    const std::vector<std::wstring> args = split(build(c.host, "N", "v", &ok));
    ASSERT_TRUE(ok) << c.host;
    ASSERT_EQ(args.size(), 2u) << c.host;
    EXPECT_EQ(args[0], widen(c.program)) << c.host;
  }
}

TEST(WinsetCommandLine, RefusedLinesLeaveTheBufferEmpty) {
  struct Case {
    const char* what;
    const char* host;
    std::string name;
    std::string value;
  };
  // The last case is about the escaped length: 600 quotes would fit as they are, but each needs a
  // backslash before it, which makes 1200 bytes.
  const Case cases[] = {
      {"host without a directory", "lua.exe", "N", "v"},
      {"empty host path", "", "N", "v"},
      {"host path with a quote", "C:\\a\"b\\lua.exe", "N", "v"},
      {"empty name", "C:\\lua\\lua.exe", "", "v"},
      {"name holding '='", "C:\\lua\\lua.exe", "A=B", "v"},
      {"line longer than 1024 bytes", "C:\\lua\\lua.exe", "N", std::string(1100, 'v')},
      {"quoting makes it too long", "C:\\lua\\lua.exe", "N", std::string(600, '"')},
  };
  for (const Case& c : cases) {
    // ok starts as true, the opposite of the expected answer, so the builder itself must report
    // the refusal.
    bool ok = true;
    const std::string line = build(c.host, c.name, c.value, &ok);
    EXPECT_FALSE(ok) << c.what;
    EXPECT_EQ(line, "") << c.what;
  }
}

TEST(WinsetCommandLine, ALineOf1023CharactersFitsAndOneMoreDoesNot) {
  const char* host = "C:\\lua\\lua.exe";
  const std::string fixed = build(host, "N", "");  // the line with an empty value
  // The fixed part is "C:\lua\winset" "N=" with its quotes, 20 characters. With a buffer of 1024
  // bytes, one of them for the terminator, that leaves room for 1003 characters of value.
  const size_t room = kCommandLineSize - 1 - fixed.size();
  bool ok = false;
  const std::string longest = build(host, "N", std::string(room, 'v'), &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(longest.size(), kCommandLineSize - 1);
  EXPECT_EQ(split(longest).size(), 2u);
  build(host, "N", std::string(room + 1, 'v'), &ok);
  EXPECT_FALSE(ok);
  // A trailing backslash is doubled before the closing quote, so it needs two bytes.
  build(host, "N", std::string(room - 1, 'v') + "\\", &ok);
  EXPECT_FALSE(ok);
}

TEST(WinsetCommandLine, StartsFromTheRunningProgramsDirectory) {
  char self[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, self, MAX_PATH);
  ASSERT_GT(n, 0u);
  // GetModuleFileNameA cuts a path that does not fit, so this precondition makes sure the
  // comparison below is made with a whole path.
  ASSERT_LT(n, kHostPathSize) << "the test program's path must fit the host path buffer";
  std::string dir(self, n);
  // Erases from just behind the last backslash, which stays because the expected text appends
  // "winset" directly to dir.
  dir.erase(dir.rfind('\\') + 1);
  char line[kCommandLineSize];
  ASSERT_TRUE(winset_command_line("N", "v", line));
  EXPECT_EQ(std::string(line), "\"" + dir + "winset\" \"N=v\"");
}

TEST_F(ForcedPlatform, OutsideNtTheRealWinsetReceivesExactlyOneArgument) {
  const std::string log = temp_file("karvo_config_test_winset.log");
  // The started program finds its log through this variable, which it inherits from the test
  // process, so it must be set before the first call.
  ASSERT_TRUE(SetEnvironmentVariableA("KARVO_WINSET_LOG", log.c_str()));
  force_nt_platform_state(0);
  for (const HostileCase& c : hostile_cases()) {
    // Without this, a case that started nothing would read the log of the case before it. With it,
    // such a case has no fields at all and fails on the count.
    DeleteFileA(log.c_str());
    ASSERT_TRUE(set_persistent_env(c.name.c_str(), c.value.c_str(), 0)) << c.what;
    // The log is read as soon as the call returns, so this step relies on set_persistent_env
    // having waited for winset to finish.
    const std::vector<std::string> fields = recorded_arguments(read_all(log));
    ASSERT_EQ(fields.size(), 3u) << c.what;  // the count, the program, one argument
    EXPECT_EQ(fields[0], "2") << c.what;
    EXPECT_EQ(fields[2], c.name + "=" + c.value) << c.what;
  }
  DeleteFileA(log.c_str());
  SetEnvironmentVariableA("KARVO_WINSET_LOG", nullptr);
}

TEST_F(ForcedPlatform, OutsideNtNothingRunsWhenTheLineCannotBeBuilt) {
  const std::string log = temp_file("karvo_config_test_refused.log");
  ASSERT_TRUE(SetEnvironmentVariableA("KARVO_WINSET_LOG", log.c_str()));
  // A log left by an earlier run must go first, since the test takes the missing file as proof
  // that nothing was started.
  DeleteFileA(log.c_str());
  force_nt_platform_state(0);
  EXPECT_FALSE(set_persistent_env("N", std::string(2000, 'v').c_str(), 0));
  EXPECT_FALSE(set_persistent_env("A=B", "v", 0));
  EXPECT_EQ(GetFileAttributesA(log.c_str()), INVALID_FILE_ATTRIBUTES) << "winset ran";
  SetEnvironmentVariableA("KARVO_WINSET_LOG", nullptr);
}

TEST_F(ForcedPlatform, OutsideNtReadsComeFromTheProcessEnvironmentAndAreNeverPartial) {
  force_nt_platform_state(0);
  struct Case {
    const char* what;
    std::string value;
    bool found;
  };
  const Case cases[] = {
      {"short value, references kept", "a %PATH% b", true},
      {"1023 characters", std::string(1023, 'v'), true},
      {"1024 characters", std::string(1024, 'v'), false},
      {"5000 characters", std::string(5000, 'v'), false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(SetEnvironmentVariableA("KARVO_CONFIG_TEST_VAR", c.value.c_str()));
    char user[kEnvValueSize];
    char system[kEnvValueSize];
    // Filled with 'x' so that a refused read has to empty the buffer itself. A value of 1023
    // characters just fits with its terminator; one of 1024 must give false and an empty string,
    // not its first 1023 characters.
    std::memset(user, 'x', sizeof user);
    std::memset(system, 'x', sizeof system);
    EXPECT_EQ(read_user_env("KARVO_CONFIG_TEST_VAR", user), c.found) << c.what;
    EXPECT_EQ(read_system_env("KARVO_CONFIG_TEST_VAR", system), c.found) << c.what;
    EXPECT_EQ(std::string(user), c.found ? c.value : std::string()) << c.what;
    EXPECT_EQ(std::string(system), c.found ? c.value : std::string()) << c.what;
  }
  SetEnvironmentVariableA("KARVO_CONFIG_TEST_VAR", nullptr);
  char value[kEnvValueSize];
  // The variable was removed just above, so a name that does not exist also answers false.
  EXPECT_FALSE(read_user_env("KARVO_CONFIG_TEST_VAR", value));
}

TEST_F(ForcedPlatform, PlatformIsAskedOnceAndWineIsNt) {
  // With no forced answer the question goes to the running system, so this expectation holds on
  // the NT family and on Wine.
  force_nt_platform_state(-1);
  EXPECT_TRUE(nt_platform());
  force_nt_platform_state(0);
  EXPECT_FALSE(nt_platform());
  force_nt_platform_state(1);
  EXPECT_TRUE(nt_platform());
}

TEST(ExpandEnv, AnswersTheNeededSizeWhenTheBufferIsTooSmall) {
  ASSERT_TRUE(SetEnvironmentVariableA("KARVO_CONFIG_TEST_LONG", std::string(2000, 'x').c_str()));
  char small[kEnvValueSize];
  // 2003 is '<', 2000 characters, '>' and the terminator. The answer counts the terminator, so it
  // can be used directly as the size of the second buffer, and that call must answer the same
  // number.
  const DWORD n = expand_env("<%KARVO_CONFIG_TEST_LONG%>", small, kEnvValueSize);
  EXPECT_EQ(n, 2003u);
  std::vector<char> big(n);
  EXPECT_EQ(expand_env("<%KARVO_CONFIG_TEST_LONG%>", big.data(), n), n);
  EXPECT_EQ(std::string(big.data()), "<" + std::string(2000, 'x') + ">");
  SetEnvironmentVariableA("KARVO_CONFIG_TEST_LONG", nullptr);
}

TEST(IniNames, ACutListEndsWithItsLastWholeOrCutNameAndNothingBeyond) {
  const std::string file = temp_file("karvo_config_test.ini");
  DeleteFileA(file.c_str());
  std::vector<std::string> written;
  // Each key is 15 characters and a zero byte, so 400 of them need 6400 bytes. The checks below
  // expect more than 200 names but not all of them, which shows that the list really was cut.
  for (int i = 0; i < 400; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "key_number_%04d", i);
    written.emplace_back(key);
    ASSERT_TRUE(ini_write_value(file.c_str(), "many", key, "1"));
  }
  char list[kIniListSize];
  const DWORD n = ini_read_names(file.c_str(), "many", list);
  // Leaves two bytes of the array: one zero byte to end the last name and one to end the list.
  EXPECT_LE(n, kIniListSize - 2);
  std::vector<std::string> names;
  long last_position = 0;
  for_each_name(list, n, [&](const char* name, long position) {
    names.emplace_back(name);
    last_position = position;
  });
  ASSERT_GT(names.size(), 200u);
  ASSERT_LT(names.size(), written.size());
  EXPECT_EQ(last_position, static_cast<long>(names.size()));
  for (size_t i = 0; i + 1 < names.size(); ++i) EXPECT_EQ(names[i], written[i]);
  // The last name may be cut, so it only has to be the beginning of the key written at that place.
  // The names before it were compared whole.
  EXPECT_EQ(written[names.size() - 1].compare(0, names.back().size(), names.back()), 0) << names.back();
  DeleteFileA(file.c_str());
}

TEST(IniNames, ALineBreakInSectionKeyOrValueIsRefusedWithoutTouchingTheFile) {
  const std::string file = temp_file("karvo_config_test_breaks.ini");
  DeleteFileA(file.c_str());
  // One accepted write creates the file, so the comparison at the end has real content to protect.
  ASSERT_TRUE(ini_write_value(file.c_str(), "s", "k", "v"));
  const std::string before = read_all(file);
  EXPECT_FALSE(ini_write_value(file.c_str(), "s", "k", "x\r\n[evil]\r\nq=1"));
  EXPECT_FALSE(ini_write_value(file.c_str(), "s", "k\nq", "1"));
  EXPECT_FALSE(ini_write_value(file.c_str(), "s]\n[evil", "k", "1"));
  // A null value, which would remove the key, does not get round the check: the key is still
  // refused for its carriage return.
  EXPECT_FALSE(ini_write_value(file.c_str(), "s", "k\r", nullptr));
  EXPECT_EQ(read_all(file), before);
  DeleteFileA(file.c_str());
}

TEST(IniNames, TheWalkTakesAnEmptyFirstNameStopsAtAnEmptyLaterOneAndStaysInTheList) {
  struct Case {
    const char* what;
    std::string list;  // the bytes up to the length the system answers
    std::vector<std::string> names;
  };
  // The lengths are given because a string built from the literal alone would stop at the first
  // zero byte. "one", "two" and "three" with their zeros take 4 + 4 + 6 = 14 bytes.
  const std::vector<Case> cases = {
      {"names in order", std::string("one\0two\0three\0", 14), {"one", "two", "three"}},
      {"empty first name", std::string("\0two\0", 5), {"", "two"}},
      {"empty name later ends the list", std::string("a\0\0b\0", 5), {"a"}},
      {"last name cut without its zero", std::string("ab\0cd", 5), {"ab", "cd"}},
  };
  for (const Case& c : cases) {
    // The list as ini_read_names leaves it: a zero byte after the answered length, then
    // bytes that must never be read.
    std::string buffer = c.list + std::string(1, '\0') + "GARBAGE";
    std::vector<std::string> names;
    std::vector<long> positions;
    for_each_name(buffer.data(), static_cast<DWORD>(c.list.size()), [&](const char* name, long position) {
      names.emplace_back(name);
      positions.push_back(position);
    });
    EXPECT_EQ(names, c.names) << c.what;
    // Positions count from 1 without gaps, and an empty first name takes position 1 like any
    // other.
    for (size_t i = 0; i < positions.size(); ++i) EXPECT_EQ(positions[i], static_cast<long>(i + 1)) << c.what;
  }
}
