// Who runs the script: the pieces of karvo.ext's token, membership and password entries
// that need no Lua state, so they can be tested on their own.
#pragma once

#include <cstddef>
#include <vector>

namespace karvo {

// Room for an account, domain or computer name (UNLEN, DNLEN and the NetBIOS limit are all
// below it) and its terminator.
constexpr unsigned long kWhoNameUnits = 257;

// Password character classes, one bit each.
enum PasswordClass : unsigned {
  kPasswordUpper = 1,
  kPasswordLower = 2,
  kPasswordDigit = 4,
  kPasswordSymbol = 8,
};
constexpr unsigned kPasswordAllClasses = kPasswordUpper | kPasswordLower | kPasswordDigit | kPasswordSymbol;
constexpr int kPasswordDefaultLength = 16;
constexpr size_t kPasswordMaxLength = 1024;

// The bit of a class name ("upper", "lower", "digit", "symbol"); 0 for any other text.
[[nodiscard]] unsigned password_class_bit(const char* name) noexcept;
// How many classes the bits name.
[[nodiscard]] size_t password_class_count(unsigned classes) noexcept;
// The characters a class draws from (look-alikes left out); null for a bit that is no class.
[[nodiscard]] const char* password_alphabet(unsigned class_bit) noexcept;

// A source of random bytes: fills `size` bytes and answers 0, or the system's code.
using RandomBytes = unsigned long (*)(void* context, unsigned char* out, size_t size);

// Fills out[0..length) with characters of the chosen classes, each class at least once,
// every such password equally likely (no modulo bias: bytes past the largest multiple of
// the alphabet's size are drawn again). Answers 0 or the random source's code. length is
// at least the number of classes and at most kPasswordMaxLength.
[[nodiscard]] unsigned long make_password_from(char* out, size_t length, unsigned classes, RandomBytes source,
                                               void* context) noexcept;
// The same from CryptGenRandom.
[[nodiscard]] unsigned long make_password(char* out, size_t length, unsigned classes) noexcept;

// "user", "group", "domain", "alias", "wellknown", "deleted", "invalid", "computer",
// "label" or "unknown" for a SID_NAME_USE value.
[[nodiscard]] const char* sid_kind_name(int use) noexcept;
// The SID of a group given as a SID string or an account name (LookupAccountNameW);
// answers 0 or the system's code.
[[nodiscard]] unsigned long lookup_group_sid(const wchar_t* group, std::vector<unsigned char>& sid) noexcept;

}  // namespace karvo
