/*
 * Turns the words after the specification into option bits, a mode and, for each value-taking
 * option, a range of indexes into the same vector. No value is interpreted during that pass: the
 * editing run later walks the ranges and hands grant and replace values to parse_account_access,
 * revoke and deny names to local_wide_copy. A result is complete only when 0 is returned, since an
 * error can leave it partly filled.
 */
#include "acl/acl_args.h"

#include <cstring>

namespace karvo::acl {

namespace {

constexpr int kNoCategory = -1;

struct OptionWord {
  const char* long_form;
  const char* short_form;
  DWORD bit;     // 0 for the edit option
  int category;  // kNoCategory for tree, continue and edit
};

const OptionWord kOptionWords[] = {
    {"rePlace", "P", OPT_REPLACE, 0},   {"Revoke", "R", OPT_REVOKE, 1},
    {"Deny", "D", OPT_DENY, 2},         {"Grant", "G", OPT_GRANT, 3},
    {"Tree", "t", OPT_TREE, kNoCategory}, {"Continue", "c", OPT_CONTINUE, kNoCategory},
    {"Edit", "E", 0, kNoCategory},
};

struct Letter {
  const char* text;
  ACCESS_MASK mask;
};

// Tried in this order.
const Letter kLetters[] = {
    {"F", 0x1F01FF}, {"R", 0x1200A9}, {"C", 0x1301BF}, {"N", 0}, {"W", 0x120136},
};

// Case is compared by the thread's locale, which the tool's entry sets.
bool same_word(const char* a, const char* b) noexcept { return lstrcmpiA(a, b) == 0; }

}  // namespace

DWORD parse_tool_arguments(int argc, const char* const* argv, ToolArguments& out, FirstWord first_word) noexcept {
  out = ToolArguments{};
  if (argc < 2 || !argv || !argv[1]) return ERROR_BAD_ARGUMENTS;
  if (first_word == FirstWord::kMayBeOption && argv[1][0] == '/') return ERROR_BAD_ARGUMENTS;
  // The category whose values are being collected; a plain word is accepted only while one is
  // open.
  int current = kNoCategory;
  for (int i = 2; i < argc; ++i) {
    const char* word = argv[i];
    if (!word) return ERROR_BAD_ARGUMENTS;
    if (word[0] != '/') {
      if (current == kNoCategory) return ERROR_BAD_ARGUMENTS;
      // The end is exclusive and moves with each value: for {tool, f, /G, a:R, b:F} the grant
      // range becomes first 3, end 5.
      out.end_value[current] = i + 1;
      continue;
    }
    // Still at the first value's place, so the previous option got no value before this one.
    if (current != kNoCategory && out.first_value[current] == i) return ERROR_BAD_ARGUMENTS;
    const OptionWord* option = nullptr;
    for (const OptionWord& o : kOptionWords) {
      if (same_word(word + 1, o.long_form) || same_word(word + 1, o.short_form)) {
        option = &o;
        break;
      }
    }
    if (!option) return ERROR_BAD_ARGUMENTS;
    if (option->category == kNoCategory) {
      if (option->bit == 0) {
        if (out.mode != MODE_LIST) return ERROR_BAD_ARGUMENTS;
        out.mode = MODE_EDIT;
      } else {
        if (out.options & option->bit) return ERROR_BAD_ARGUMENTS;
        out.options |= option->bit;
      }
      // Closes the open range, so a plain word after /T, /C or /E is rejected.
      current = kNoCategory;
    } else {
      // Zero can mean "not seen" because a first value's index is at least 3.
      if (out.first_value[option->category] != 0) return ERROR_BAD_ARGUMENTS;
      out.options |= option->bit;
      out.first_value[option->category] = i + 1;
      current = option->category;
    }
  }
  bool any_category = false;
  for (int c = 0; c < kCategories; ++c) {
    if (out.first_value[c] == 0) continue;
    any_category = true;
    // Catches a category option that ends the vector, which the check inside the loop never meets.
    if (out.end_value[c] == 0) return ERROR_BAD_ARGUMENTS;
  }
  if (any_category && out.mode == MODE_LIST) {
    if (out.options & OPT_REVOKE) return ERROR_BAD_ARGUMENTS;  // revoking needs the edit option
    out.mode = MODE_REPLACE;
  }
  return 0;
}

wchar_t* local_wide_copy(const char* s, int length) noexcept {
  if (!s || length < 0) return nullptr;
  auto* wide = static_cast<wchar_t*>(LocalAlloc(LMEM_FIXED, (static_cast<SIZE_T>(length) + 1) * sizeof(wchar_t)));
  if (!wide) return nullptr;
  int n = 0;
  // MultiByteToWideChar fails on a zero length, so an empty name skips it and becomes an empty
  // string.
  if (length > 0) {
    n = MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, s, length, wide, length);
    if (n <= 0) {
      LocalFree(wide);
      return nullptr;
    }
  }
  wide[n] = L'\0';
  return wide;
}

wchar_t* local_wide_copy(const char* s) noexcept {
  if (!s) return nullptr;
  const size_t n = std::strlen(s);
  if (n > 0x7FFFFFFE) return nullptr;
  return local_wide_copy(s, static_cast<int>(n));
}

bool parse_account_access(const char* word, wchar_t*& account, ACCESS_MASK& mask) noexcept {
  account = nullptr;
  mask = 0;
  if (!word) return false;
  const char* colon = std::strchr(word, ':');
  if (!colon) return false;
  const char* letter = colon + 1;
  if (std::strchr(letter, ':')) return false;
  // A failed allocation shows only as a null account, not in the answer, so callers must test
  // both.
  account = local_wide_copy(word, static_cast<int>(colon - word));
  return letter_mask(letter, mask);
}

// N matches with mask 0, so only the return value tells a match; otherwise the mask stays
// untouched.
bool letter_mask(const char* letter, ACCESS_MASK& mask) noexcept {
  for (const Letter& l : kLetters) {
    if (same_word(letter, l.text)) {
      mask = l.mask;
      return true;
    }
  }
  return false;
}

}  // namespace karvo::acl
