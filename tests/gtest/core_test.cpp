// The output channel without a script: report bounds, error texts, the callback rules.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "core/output.h"
#include "core/raii.h"
#include "core/registration.h"

using namespace karvo;

namespace {

// Hands its arguments on as a va_list, the form format_report takes. Building the string from buf
// relies on the report being terminated inside the buffer even when it was cut.
std::string report_of(const char* format, ...) {
  char buf[kReportSize];
  va_list args;
  va_start(args, format);
  format_report(buf, format, args);
  va_end(args);
  return std::string(buf);
}

// A Lua state with the module loaded and karvo.print replaced by a recorder.
class LuaFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    L = luaL_newstate();
    luaL_openlibs(L);
    lua_pushcfunction(L, luaopen_karvo);
    lua_call(L, 0, 0);
    // The recorder stores the line and the value of karvo._state at the moment of the call, so
    // both tables have matching indexes. It stands in the module table, where a test can replace
    // it again with one assignment.
    ASSERT_EQ(luaL_dostring(L,
                            "lines = {} states = {} "
                            "karvo.print = function(s) lines[#lines+1] = s states[#states+1] = karvo._state end"),
              0);
  }
  void TearDown() override { lua_close(L); }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    lua_getglobal(L, "lines");
    // The table stays on the stack while each element is pushed above it, read and popped. The
    // first nil ends the walk; it is popped here and the table after the loop, so the stack is
    // left as it was. Each text is copied before its pop, since Lua may free it afterwards.
    for (int i = 1;; ++i) {
      lua_rawgeti(L, -1, i);
      if (lua_isnil(L, -1)) {
        lua_pop(L, 1);
        break;
      }
      out.emplace_back(lua_tostring(L, -1));
      lua_pop(L, 1);
    }
    lua_pop(L, 1);
    return out;
  }
  int registry_size() {
    int n = 0;
    // Released references stay behind as numbers (the free list); only live ones count.
    lua_pushnil(L);
    // lua_next needs the previous key on top, so only the value is popped in the loop. At the end
    // it removes the key itself and pushes nothing. lua_type looks at the key without converting
    // it; a conversion in place would upset the walk.
    while (lua_next(L, LUA_REGISTRYINDEX)) {
      if (!(lua_type(L, -2) == LUA_TNUMBER && lua_type(L, -1) == LUA_TNUMBER)) ++n;
      lua_pop(L, 1);
    }
    return n;
  }
  lua_State* L = nullptr;
};

}  // namespace

TEST(Report, StartsWithLineFeedAndFormats) {
  EXPECT_EQ(report_of("%s: %s.", "name", "text"), "\nname: text.");
}

TEST(Report, LongReportIsCutAt198Characters) {
  // "name: " takes 6 of the 198 characters, so 192 of the 500 remain and the final dot is lost,
  // which is why the report ends in 'x'.
  const std::string long_text(500, 'x');
  const std::string r = report_of("%s: %s.", "name", long_text.c_str());
  ASSERT_EQ(r.size(), 199u);  // the line feed and 198 characters
  EXPECT_EQ(r.substr(0, 7), "\nname: ");
  EXPECT_EQ(r.back(), 'x');
}

TEST(Report, NullStringPrintsAsNull) {
  // Standard C leaves a null pointer for %s undefined, so the text for it is pinned here.
  EXPECT_EQ(report_of("%s: %s.", "netuserdel", static_cast<const char*>(nullptr)), "\nnetuserdel: (null).");
}

TEST(ErrorText, SystemMessageWithoutTrailingLineEnds) {
  SetLastError(ERROR_FILE_NOT_FOUND);
  unique_cstr text(last_error_text());
  ASSERT_TRUE(text.get());
  const std::string s = text.get();
  EXPECT_FALSE(s.empty());
  EXPECT_NE(s.back(), '\n');
  EXPECT_NE(s.back(), '\r');
  // The same text FormatMessageA gives, less its line ends.
  char* raw = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the function stores a new block in raw, hence the cast of
  // its address, and the caller frees it with LocalFree.
  ASSERT_NE(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, ERROR_FILE_NOT_FOUND, 0x0400, reinterpret_cast<LPSTR>(&raw), 0, nullptr),
            0u);
  std::string expected(raw);
  LocalFree(raw);
  // Makes sure that the system's text does end in a line end; otherwise the comparison would not
  // show that anything was removed.
  ASSERT_TRUE(expected.size() >= 1 && (expected.back() == '\n' || expected.back() == '\r'));
  while (!expected.empty() && (expected.back() == '\n' || expected.back() == '\r')) expected.pop_back();
  EXPECT_EQ(s, expected);
}

TEST(ErrorText, CodeWithoutTextNamesTheCode) {
  // A code the system is expected to have no message for. The text gives it twice, in decimal and
  // in hexadecimal: 0x2FFFFFFF is 805306367.
  SetLastError(0x2FFFFFFF);
  unique_cstr text(last_error_text());
  ASSERT_TRUE(text.get());
  EXPECT_STREQ(text.get(), "Unknown error 805306367 (0x2FFFFFFF)");
}

TEST(ErrorText, ReadsTheLastErrorFirst) {
  SetLastError(ERROR_ACCESS_DENIED);
  unique_cstr a(last_error_text());
  // Takes its code as an argument, so the comparison does not depend on what the first call left
  // as the last error.
  unique_cstr b(error_code_text(ERROR_ACCESS_DENIED));
  ASSERT_TRUE(a.get() && b.get());
  EXPECT_STREQ(a.get(), b.get());
}

TEST(HeapStrings, DupAndJoin) {
  unique_cstr d(dup_string("abc"));
  EXPECT_STREQ(d.get(), "abc");
  unique_cstr j(join_strings("ab", "cd"));
  EXPECT_STREQ(j.get(), "abcd");
  // Two empty parts give an allocated empty string, not null. Null comes back only from
  // dup_string(nullptr) below.
  unique_cstr e(join_strings("", ""));
  EXPECT_STREQ(e.get(), "");
  EXPECT_EQ(dup_string(nullptr), nullptr);
}

TEST(Owners, ClosingKeepsTheLastError) {
  unique_handle h(CreateEventA(nullptr, FALSE, FALSE, nullptr));
  ASSERT_TRUE(h);
  // Set after the event is created and just before the handle is closed, so only the closing could
  // change it. Code that reads the error after its owners have closed depends on this.
  SetLastError(ERROR_SHARING_VIOLATION);
  h.reset();
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
}

TEST(Registration, EveryFamilyEntryHasAPlaceInTheOrder) {
  for (const luaL_Reg* family : {kCoreFunctions, kConfigFunctions, kSystemFunctions, kNetFunctions,
                                 kFilesFunctions, kAclFunctions}) {
    // Each family table ends with an entry whose name is null, which stops the walk.
    for (const luaL_Reg* e = family; e->name; ++e) {
      bool found = false;
      for (const char* name : kRegistrationOrder) found = found || std::strcmp(name, e->name) == 0;
      EXPECT_TRUE(found) << e->name;
    }
  }
}

TEST(Registration, TableFollowsTheFixedOrder) {
  int last = -1;
  for (const luaL_Reg* e = registration_table(); e->name; ++e) {
    int at = -1;
    for (int i = 0; i < kFunctionCount; ++i)
      if (std::strcmp(kRegistrationOrder[i], e->name) == 0) at = i;
    // A name missing from the order keeps -1, which fails even for the first entry because last
    // starts at -1 too. The strict comparison also catches a name registered twice.
    ASSERT_GT(at, last) << e->name;
    last = at;
  }
}

TEST_F(LuaFixture, ReportArrivesOnceAtState2) {
  report_error(L, "%s: %s.", "writeregkey", "can not");
  auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "\nwriteregkey: can not.");
  lua_getglobal(L, "karvo");
  lua_getfield(L, -1, "_state");
  // Read after the report has returned, so the state must still be 2 then, not only while print
  // runs.
  EXPECT_EQ(lua_tointeger(L, -1), 2);
  lua_pop(L, 2);
}

TEST_F(LuaFixture, ManyLinesLeaveTheStackBalanced) {
  const int top = lua_gettop(L);
  const int reg = registry_size();
  PendingError err;
  // So many calls make even one stack slot or registry reference left behind per line show up in
  // the two comparisons below.
  for (int i = 0; i < 100000; ++i) ASSERT_TRUE(module_print_checked(L, "x", 0, err));
  EXPECT_EQ(lua_gettop(L), top);
  EXPECT_EQ(registry_size(), reg);
}

TEST_F(LuaFixture, FailingPrintIsKeptThenRaised) {
  // Level 0 keeps Lua from putting a position before the message, so the exact text can be
  // compared.
  ASSERT_EQ(luaL_dostring(L, "karvo.print = function() error('boom', 0) end"), 0);
  const int top = lua_gettop(L);
  PendingError err;
  EXPECT_FALSE(module_print_checked(L, "x", 0, err));
  EXPECT_TRUE(err.failed());
  EXPECT_EQ(lua_gettop(L), top);
  // raise_pending raises a Lua error, which needs a protected call around it. The check therefore
  // runs inside a C function called through lua_pcall.
  lua_pushcfunction(L, [](lua_State* S) -> int {
    PendingError e;
    if (!module_print_checked(S, "x", 0, e)) raise_pending(S, e);
    return 0;
  });
  ASSERT_NE(lua_pcall(L, 0, 0, 0), 0);
  EXPECT_STREQ(lua_tostring(L, -1), "error running function: boom");
  lua_pop(L, 1);
  // The first error was kept but never raised, so its reference has to be given back here.
  discard_pending(L, err);
}

// result counts only when ok is true, error only when it is false. The name becomes part of the
// test's name, so it must be unique and made of letters, digits and underscores.
struct CallbackCase {
  const char* name;
  const char* body;
  bool ok;
  lua_Integer result;
  const char* error;
};

class CallbackRules : public LuaFixture, public ::testing::WithParamInterface<CallbackCase> {};

TEST_P(CallbackRules, ResultOrKeptError) {
  const CallbackCase& c = GetParam();
  const std::string chunk = std::string("return function(a, b) ") + c.body + " end";
  ASSERT_EQ(luaL_dostring(L, chunk.c_str()), 0);
  LuaCallback cb{L, luaL_ref(L, LUA_REGISTRYINDEX)};
  const int top = lua_gettop(L);
  const int reg = registry_size();
  lua_pushstring(L, "item");
  lua_pushinteger(L, 7);
  lua_Integer result = -99;
  PendingError err;
  const bool ok = invoke_callback(cb, 2, result, err);
  EXPECT_EQ(lua_gettop(L), top);
  EXPECT_EQ(ok, c.ok);
  if (c.ok) {
    EXPECT_EQ(result, c.result);
    EXPECT_FALSE(err.failed());
    EXPECT_EQ(registry_size(), reg);
  } else {
    ASSERT_TRUE(err.failed());
    lua_rawgeti(L, LUA_REGISTRYINDEX, err.ref);
    if (c.error) {
      EXPECT_STREQ(lua_tostring(L, -1), c.error);
    } else {  // an error object is kept as it is, not turned into text
      ASSERT_EQ(lua_type(L, -1), LUA_TTABLE);
      lua_getfield(L, -1, "tag");
      EXPECT_STREQ(lua_tostring(L, -1), "own");
      lua_pop(L, 1);
    }
    lua_pop(L, 1);
    discard_pending(L, err);
    EXPECT_EQ(registry_size(), reg);
  }
  release_callback(cb);
}

INSTANTIATE_TEST_SUITE_P(
    Core, CallbackRules,
    ::testing::Values(CallbackCase{"one", "return 1", true, 1, nullptr}, CallbackCase{"zero", "return 0", true, 0, nullptr},
                      CallbackCase{"numeric_string", "return '12'", true, 12, nullptr},
                      CallbackCase{"first_result_only", "return b + 1, 'ignored'", true, 8, nullptr},
                      CallbackCase{"receives_arguments", "if a ~= 'item' then return -5 end return 3", true, 3, nullptr},
                      CallbackCase{"nothing", "return", false, 0, "invalid return value"},
                      CallbackCase{"non_numeric_string", "return 'x1'", false, 0, "invalid return value"},
                      CallbackCase{"boolean", "return true", false, 0, "invalid return value"},
                      CallbackCase{"raises", "error('bad', 0)", false, 0, "error running function: bad"},
                      CallbackCase{"raises_number", "error(42, 0)", false, 0, "error running function: 42"},
                      CallbackCase{"raises_table", "error(setmetatable({}, {__index = {tag = 'own'}}))", false, 0, nullptr}),
    [](const ::testing::TestParamInfo<CallbackCase>& p) { return std::string(p.param.name); });

TEST_F(LuaFixture, TakeCallbackRules) {
  // No argument at all: no callback. Nil or another value: "invalid function parameter".
  lua_pushcfunction(L, [](lua_State* S) -> int {
    LuaCallback cb;
    // For nil or a value of another type this raises a Lua error and the lines after it do not
    // run; the script catches it with pcall. With no argument it answers false, and releasing the
    // untaken callback must then do no harm.
    const bool taken = take_callback(S, 1, cb);
    lua_pushboolean(S, taken);
    release_callback(cb);
    return 1;
  });
  lua_setglobal(L, "take");
  ASSERT_EQ(luaL_dostring(L,
                          "assert(take() == false) assert(take(print) == true) "
                          "local ok, e = pcall(take, nil) assert(not ok and e == 'invalid function parameter') "
                          "ok, e = pcall(take, 1) assert(not ok and e == 'invalid function parameter')"),
            0)
      << lua_tostring(L, -1);
}
