// The ACL tool's argument parser, its permission letters and its output sink.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "../acl/acl_support.h"
#include "acl/acl_args.h"
#include "acl/acl_output.h"

using namespace karvo::acl;

namespace {

struct ParseCase {
  const char* name;
  std::vector<std::string> words;  // after the program name; words[0] is the specification
  DWORD code;
  DWORD mode;
  DWORD options;
  // Categories are 0 replace, 1 revoke, 2 deny and 3 grant. The values are argv indices and the
  // end is exclusive, so {3, 3, 4} means that grant has one value, argv[3].
  std::vector<std::array<int, 3>> ranges;  // category, first_value, end_value
};

DWORD parse(const std::vector<std::string>& words, ToolArguments& out) {
  // The program name takes argv[0], so words[i] is argv[i + 1]. The pointers refer to the strings
  // in words, which outlive the call.
  std::vector<const char*> argv{"acltool"};
  for (const auto& w : words) argv.push_back(w.c_str());
  return parse_tool_arguments(static_cast<int>(argv.size()), argv.data(), out);
}

// In the row with long words, argv[2] is "/grant" and its values are argv[3] and argv[4], hence
// {3, 3, 5}; "/DENY" at 5 gives {2, 6, 7} and "/rePlace" at 7 gives {0, 8, 9}. In rows with code
// 160 the remaining fields are not compared.
const ParseCase kParseCases[] = {
    {"grant_alone", {"x", "/G"}, 160, 0, 0, {}},
    {"grant_then_tree", {"x", "/G", "a:F", "/T"}, 0, MODE_REPLACE, OPT_GRANT | OPT_TREE, {{3, 3, 4}}},
    {"grant_without_value_before_tree", {"x", "/G", "/T"}, 160, 0, 0, {}},
    {"value_after_tree", {"x", "/T", "a"}, 160, 0, 0, {}},
    {"value_before_any_option", {"x", "a"}, 160, 0, 0, {}},
    {"grant_twice", {"x", "/G", "a:F", "/G", "b:R"}, 160, 0, 0, {}},
    {"specification_is_an_option", {"/x", "/T"}, 160, 0, 0, {}},
    {"no_specification", {}, 160, 0, 0, {}},
    {"revoke_without_edit", {"x", "/R", "a"}, 160, 0, 0, {}},
    {"edit_revoke", {"x", "/E", "/R", "a"}, 0, MODE_EDIT, OPT_REVOKE, {{1, 4, 5}}},
    {"grant_is_replace_mode", {"x", "/G", "a:F"}, 0, MODE_REPLACE, OPT_GRANT, {{3, 3, 4}}},
    {"tree_continue_list", {"x", "/T", "/C"}, 0, MODE_LIST, OPT_TREE | OPT_CONTINUE, {}},
    {"edit_lower", {"x", "/e"}, 0, MODE_EDIT, 0, {}},
    {"edit_word", {"x", "/Edit"}, 0, MODE_EDIT, 0, {}},
    {"edit_upper", {"x", "/EDIT"}, 0, MODE_EDIT, 0, {}},
    {"edit_twice", {"x", "/E", "/e"}, 160, 0, 0, {}},
    {"tree_twice", {"x", "/T", "/tree"}, 160, 0, 0, {}},
    {"unknown_option", {"x", "/X"}, 160, 0, 0, {}},
    {"abbreviation_is_no_option", {"x", "/Gra", "a:F"}, 160, 0, 0, {}},
    {"long_words_and_ranges",
     {"x", "/grant", "a:F", "b:R", "/DENY", "c", "/rePlace", "d:N", "/continue"},
     0,
     MODE_REPLACE,
     OPT_GRANT | OPT_DENY | OPT_REPLACE | OPT_CONTINUE,
     {{3, 3, 5}, {2, 6, 7}, {0, 8, 9}}},
    {"edit_after_values", {"x", "/G", "a:F", "/E"}, 0, MODE_EDIT, OPT_GRANT, {{3, 3, 4}}},
    {"category_ends_vector", {"x", "/T", "/D"}, 160, 0, 0, {}},
};

// The script functions pass the specification by position: a path that begins with "/" is
// the specification there, and the words after it are read as usual.
TEST(ParseFirstWord, APositionalSpecificationIsNeverAnOption) {
  const char* const listing[] = {"acltool", "/aud/sl.txt", "/T"};
  ToolArguments out;
  // By default a first word that begins with "/" is taken for an option, which leaves the vector
  // without a specification.
  EXPECT_EQ(parse_tool_arguments(3, listing, out), 160u);
  ASSERT_EQ(parse_tool_arguments(3, listing, out, FirstWord::kPath), 0u);
  EXPECT_EQ(out.mode, MODE_LIST);
  EXPECT_EQ(out.options, OPT_TREE);
  // argv[1] is the path although it reads like the grant option. It must not count as a first /G,
  // or the real one at argv[3] would be refused as a duplicate.
  const char* const edit[] = {"acltool", "/G", "/E", "/G", "a:R"};
  ASSERT_EQ(parse_tool_arguments(5, edit, out, FirstWord::kPath), 0u);
  EXPECT_EQ(out.mode, MODE_EDIT);
  EXPECT_EQ(out.first_value[3], 4);
  // the rest of the vector keeps every rule
  const char* const bad[] = {"acltool", "/x", "/X"};
  EXPECT_EQ(parse_tool_arguments(3, bad, out, FirstWord::kPath), 160u);
}

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, GivesCodeModeOptionsAndRanges) {
  const ParseCase& c = GetParam();
  ToolArguments out;
  out.options = 0xFFFF;  // the parser must clear what it is given
  const DWORD code = parse(c.words, out);
  ASSERT_EQ(code, c.code);
  // After a failure the other fields carry no promise, so only the code is compared.
  if (code != 0) return;
  EXPECT_EQ(out.mode, c.mode);
  EXPECT_EQ(out.options, c.options);
  // Categories that a row does not list are expected as 0 and 0, the empty range. A real range
  // cannot start at 0, because argv[0] is the program name.
  int first[4] = {}, end[4] = {};
  for (const auto& r : c.ranges) {
    first[r[0]] = r[1];
    end[r[0]] = r[2];
  }
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(out.first_value[k], first[k]) << "category " << k;
    EXPECT_EQ(out.end_value[k], end[k]) << "category " << k;
  }
}

// The name of each row becomes part of the test's name, so it must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Parser, ParseTable, ::testing::ValuesIn(kParseCases),
                         [](const ::testing::TestParamInfo<ParseCase>& param_info) { return std::string(param_info.param.name); });

struct LetterCase {
  const char* word;
  bool ok;
  ACCESS_MASK mask;
  // The account can be set even for a malformed word: "a:Q" fails on its letter after the account
  // has been split off. A null pointer here means that the account is not checked.
  const wchar_t* account;
};

TEST(ParseAccountAccess, LettersAndMalformedWords) {
  const LetterCase cases[] = {
      {"a:f", true, 0x1F01FF, L"a"},      {"a:F", true, 0x1F01FF, L"a"},     {"a:r", true, 0x1200A9, L"a"},
      {"a:C", true, 0x1301BF, L"a"},      {"a:n", true, 0, L"a"},            {"a:W", true, 0x120136, L"a"},
      {"BUILTIN\\Users:R", true, 0x1200A9, L"BUILTIN\\Users"},
      {"a", false, 0, nullptr},           {"a:Q", false, 0, L"a"},           {"a:F:x", false, 0, nullptr},
      {"a:", false, 0, L"a"},             {"a:FF", false, 0, L"a"},
  };
  for (const LetterCase& c : cases) {
    std::string word = c.word;
    wchar_t* account = nullptr;
    // The start value differs from every mask in the table, so for "a:n", whose valid result is 0,
    // the check proves that the mask was really written.
    ACCESS_MASK mask = 0xDEAD;
    const bool ok = parse_account_access(word.c_str(), account, mask);
    EXPECT_EQ(ok, c.ok) << c.word;
    if (c.ok) {
      EXPECT_EQ(mask, c.mask) << c.word;
    }
    if (c.account) {
      ASSERT_NE(account, nullptr) << c.word;
      EXPECT_STREQ(account, c.account) << c.word;
    }
    EXPECT_EQ(word, c.word) << "the word itself is left as it was";
    // The caller owns the account string, also when the word was refused, and frees it with
    // LocalFree.
    if (account) LocalFree(account);
  }
}

// An independent model of the grammar: groups of an option and its values.
DWORD model_parse(const std::vector<std::string>& w, ToolArguments& out) {
  out = ToolArguments{};
  if (w.empty() || (!w[0].empty() && w[0][0] == '/')) return 160;
  auto lower = [](std::string s) {
    // tolower is defined only for values of unsigned char and EOF, so a negative char has to be
    // converted first.
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  };
  // Numbers 0 to 3 are the categories that take values, and they also index the range arrays.
  // Numbers from 4 up are switches that take no value.
  const std::vector<std::pair<std::vector<std::string>, int>> table = {
      {{"replace", "p"}, 0}, {{"revoke", "r"}, 1}, {{"deny", "d"}, 2},    {{"grant", "g"}, 3},
      {{"tree", "t"}, 4},    {{"continue", "c"}, 5}, {{"edit", "e"}, 6}};
  size_t i = 1;
  bool edit = false;
  while (i < w.size()) {
    const std::string& word = w[i];
    if (word.empty() || word[0] != '/') return 160;  // a value outside a category
    int which = -1;
    // The whole word must equal one of the two names, so "/Gra" and "/" match nothing and are
    // refused.
    for (const auto& entry : table)
      for (const auto& name : entry.first)
        if (lower(word.substr(1)) == name) which = entry.second;
    if (which < 0) return 160;
    const int index = static_cast<int>(i) + 1;  // the word's index in the argv
    if (which >= 4) {
      if (which == 6) {
        // The edit switch has no bit in options, so a local flag notices when it is given twice.
        if (edit) return 160;
        edit = true;
        out.mode = MODE_EDIT;
      } else {
        const DWORD bit = which == 4 ? OPT_TREE : OPT_CONTINUE;
        if (out.options & bit) return 160;
        out.options |= bit;
      }
      ++i;
      continue;
    }
    // A category that was already given has a first value above 0, so 0 can stand for "not seen
    // yet".
    if (out.first_value[which]) return 160;
    // This relies on the option bits of the four categories lying in the same order as their
    // numbers.
    out.options |= 1u << which;
    // Collects the words up to the next one that begins with "/". An empty word counts as a value.
    size_t j = i + 1;
    while (j < w.size() && (w[j].empty() || w[j][0] != '/')) ++j;
    if (j == i + 1) return 160;  // no values
    // For {"x", "/G", "a:F"} the option has i = 1 and index = 2, so the first value is 3. The scan
    // stops at j = 3, which gives the end 4.
    out.first_value[which] = index + 1;
    out.end_value[which] = static_cast<int>(j) + 1;
    i = j;
  }
  const bool any = out.options & (OPT_REPLACE | OPT_REVOKE | OPT_DENY | OPT_GRANT);
  // The mode is settled only after the loop, because /E may follow the values, as in "/G a:F /E".
  // Without it, value categories mean a replace, and a revoke is refused since it needs a DACL to
  // edit.
  if (any && !edit) {
    if (out.options & OPT_REVOKE) return 160;
    out.mode = MODE_REPLACE;
  }
  return 0;
}

TEST(ParserProperty, RandomVectorsAgreeWithTheGrammarModel) {
  // Besides valid words the pieces include an empty word, a lone "/", a doubled slash and cut-off
  // names, which a loose comparison would accept.
  const std::vector<std::string> pieces = {"x", "a:F", "b:r", "c", "/G", "/g", "/Grant", "/R", "/revoke", "/D",
                                           "/deny", "/P", "/replace", "/T", "/tree", "/C", "/Continue", "/E",
                                           "/edit", "/X", "/", "", "a:N", ":", "//G", "/GR", "/Tre"};
  // The fixed seed gives the same vectors in every run, so a failure can be repeated.
  std::mt19937 rng(20261222);
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::vector<std::string> words;
    const int n = static_cast<int>(rng() % 9);
    // About one vector in eight starts with a word that looks like an option, and about one in
    // fifty is emptied below, so both refusals of the specification are reached.
    words.push_back(rng() % 8 == 0 ? "/x" : "spec");
    for (int k = 0; k < n; ++k) words.push_back(pieces[rng() % pieces.size()]);
    if (rng() % 50 == 0) words.clear();
    ToolArguments got, want;
    const DWORD code = parse(words, got);
    const DWORD model = model_parse(words, want);
    std::string shown;
    for (const auto& w : words) shown += "[" + w + "]";
    ASSERT_EQ(code, model) << shown;
    ASSERT_TRUE(code == 0 || code == 160) << shown;
    if (code != 0) continue;
    ++accepted;
    ASSERT_EQ(got.mode, want.mode) << shown;
    ASSERT_EQ(got.options, want.options) << shown;
    for (int c = 0; c < 4; ++c) {
      ASSERT_EQ(got.first_value[c], want.first_value[c]) << shown;
      ASSERT_EQ(got.end_value[c], want.end_value[c]) << shown;
      // Every value range lies inside the vector and holds no option word.
      for (int v = got.first_value[c]; v < got.end_value[c]; ++v) {
        ASSERT_LT(static_cast<size_t>(v), words.size() + 1);
        // v is an index into argv, so the word is words[v - 1]. Searching backwards from position
        // 0 finds a slash only if it is the first character.
        ASSERT_NE(words[v - 1].rfind('/', 0), 0u) << shown;
      }
    }
  }
  // Random vectors are often refused, and if nearly all were, the checks of mode and ranges would
  // prove little.
  EXPECT_GT(accepted, 500);  // the random vectors reach the accepting paths too
}

// ---- output sink ---------------------------------------------------------------------

class Sink : public ::testing::Test {
 protected:
  void SetUp() override {
    // The writer and the pending text are shared by the free output functions and outlast a test,
    // so both are set up anew here. Otherwise text or a cancellation left by one test would reach
    // the next.
    install_writer(acltest::record_line, &lines);
    reset_output();
  }
  std::vector<acltest::Line> lines;
};

TEST_F(Sink, PartThenLineIsOneLineEndingInABlank) {
  // out_part only collects text. The writer is called once, by out_line, which adds its own text
  // to the end and then clears the pending text and its flag.
  out_part("  %s\\", "BUILTIN");
  out_part("%s:", "Users");
  EXPECT_TRUE(pending_flag());
  out_line(" ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], (acltest::Line{"  BUILTIN\\Users: ", 0}));
  EXPECT_FALSE(pending_flag());
  EXPECT_STREQ(pending_text(), "");
}

TEST_F(Sink, LineWithNothingPendingIsJustTheText) {
  out_line(" ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, " ");
}

TEST_F(Sink, PendingTextPast512BytesStaysWhole) {
  std::string want;
  // Each part is 29 bytes long, so the pending text grows to 2900 bytes, and the last piece brings
  // it to 2902.
  for (int i = 0; i < 100; ++i) {
    out_part("        %s", "FILE_WRITE_ATTRIBUTES");
    want += "        FILE_WRITE_ATTRIBUTES";
  }
  out_line("%s", "R ");
  want += "R ";
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text.size(), want.size());
  EXPECT_EQ(lines[0].text, want);
}

TEST_F(Sink, PiecesPast1024BytesStayWhole) {
  const std::string long_name(3000, 'n');
  // The long text passes through a format argument in both functions, so neither the formatting
  // nor the joining may cut it: 3001 pending bytes and 2000 more make one line of 5001.
  out_part("%s:", long_name.c_str());
  out_line("%s", std::string(2000, 'x').c_str());
  out_line("%s", long_name.c_str());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, long_name + ":" + std::string(2000, 'x'));
  EXPECT_EQ(lines[1].text, long_name);
}

TEST_F(Sink, WideLinesAndErrorLinesLeaveThePendingLineAlone) {
  out_part("pending");
  // Wide lines and error lines go straight to the writer, so they arrive before the text that was
  // pending first. The first argument becomes the line's error flag.
  out_wide_line(1, L"C:\\path");
  out_error_line("Access Denied");
  out_wide_line(0, std::wstring(1500, L'w').c_str());
  out_line(" ");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], (acltest::Line{"C:\\path", 1}));
  EXPECT_EQ(lines[1], (acltest::Line{"Access Denied", 1}));
  EXPECT_EQ(lines[2], (acltest::Line{std::string(1500, 'w'), 0}));
  EXPECT_EQ(lines[3], (acltest::Line{"pending ", 0}));
}

TEST_F(Sink, CancelledOutputDropsLines) {
  out_line("one");
  // After a cancellation normal and error lines are both discarded, not held back: "two" and
  // "three" do not turn up when reset_output allows output again.
  cancel_output();
  out_line("two");
  out_error_line("three");
  EXPECT_TRUE(output_cancelled());
  reset_output();
  out_line("four");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "one");
  EXPECT_EQ(lines[1].text, "four");
}

}  // namespace
