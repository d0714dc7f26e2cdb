// The ACL tool's argument vector: options, value ranges and account:letter words.
#pragma once

#include <windows.h>

namespace karvo::acl {

constexpr DWORD OPT_REPLACE = 1;
constexpr DWORD OPT_REVOKE = 2;
constexpr DWORD OPT_DENY = 4;
constexpr DWORD OPT_GRANT = 8;
constexpr DWORD OPT_TREE = 16;
constexpr DWORD OPT_CONTINUE = 32;

constexpr DWORD MODE_LIST = 0;
constexpr DWORD MODE_REPLACE = 1;
constexpr DWORD MODE_EDIT = 2;

constexpr int kCategories = 4;  // indexed 0 replace, 1 revoke, 2 deny, 3 grant

struct ToolArguments {
  DWORD options = 0;
  DWORD mode = MODE_LIST;
  int first_value[kCategories] = {};
  int end_value[kCategories] = {};
};

// How element 1 of the vector is read. On a command line a first word that begins with
// "/" is an option out of place, and the vector is malformed. The script functions pass
// the specification by position: there it is a path whatever it begins with.
enum class FirstWord { kMayBeOption, kPath };

// 0 or ERROR_BAD_ARGUMENTS (160); element 0 is not read, element 1 is the specification.
[[nodiscard]] DWORD parse_tool_arguments(int argc, const char* const* argv, ToolArguments& out,
                                         FirstWord first_word = FirstWord::kMayBeOption) noexcept;

// account:letter into a LocalAlloc'd UTF-16 account name (the caller frees it, whatever
// the answer) and a mask. The word itself is left as it is.
[[nodiscard]] bool parse_account_access(const char* word, wchar_t*& account, ACCESS_MASK& mask) noexcept;

// The mask of a permission letter (F, R, C, N, W in any case); false for any other text.
[[nodiscard]] bool letter_mask(const char* letter, ACCESS_MASK& mask) noexcept;

// The UTF-16 form of a narrow string (ANSI code page) in a LocalAlloc block, or null.
[[nodiscard]] wchar_t* local_wide_copy(const char* s) noexcept;
[[nodiscard]] wchar_t* local_wide_copy(const char* s, int length) noexcept;

}  // namespace karvo::acl
