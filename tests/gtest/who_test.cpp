// The password generator over a scripted byte source: which bytes it keeps, how it maps
// them, that it draws again until every class appears, and that a failing source ends it.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "system/who.h"

namespace karvo {
namespace {

// Hands out the scripted bytes in order, then zeros; or fails with `code` at call `fail_at`.
struct Script {
  std::vector<unsigned char> bytes;
  size_t next = 0;
  int calls = 0;
  int fail_at = -1;
  unsigned long code = 0;
};

unsigned long scripted(void* context, unsigned char* out, size_t size) {
  auto* s = static_cast<Script*>(context);
  if (s->calls++ == s->fail_at) return s->code;
  for (size_t i = 0; i < size; ++i) out[i] = s->next < s->bytes.size() ? s->bytes[s->next++] : 0;
  return 0;
}

std::string draw(Script& s, size_t length, unsigned classes, unsigned long* code = nullptr) {
  std::string out(length, '\x7f');
  const unsigned long c = make_password_from(&out[0], length, classes, scripted, &s);
  if (code) *code = c;
  return out;
}

TEST(Password, BytesPastTheLastWholeMultipleAreDrawnAgain) {
  // Digits: 8 characters, 256 is a multiple of 8, so every byte counts: byte b -> b % 8.
  Script s{{0, 7, 8, 255}};
  EXPECT_EQ(draw(s, 4, kPasswordDigit), "2929");
  // Upper: 24 characters; 256 - 256 % 24 = 240, so 240..255 are skipped.
  Script u{{240, 255, 0, 23, 239}};
  EXPECT_EQ(draw(u, 3, kPasswordUpper), "AZZ");
}

TEST(Password, DrawsTheWholePasswordAgainUntilEachClassAppears) {
  // upper+digit: 32 characters (24 upper, then 8 digits). "AA" lacks a digit, "A2" has both.
  Script s{{0, 0, 0, 24}};
  EXPECT_EQ(draw(s, 2, kPasswordUpper | kPasswordDigit), "A2");
  EXPECT_EQ(s.next, 4u);
}

TEST(Password, AFailingSourceEndsWithItsCodeAndLeavesNoCharacters) {
  Script s;
  s.fail_at = 0;
  s.code = NTE_BAD_KEYSET;
  unsigned long code = 0;
  const std::string out = draw(s, 10, kPasswordAllClasses, &code);
  EXPECT_EQ(code, static_cast<unsigned long>(NTE_BAD_KEYSET));
  EXPECT_EQ(out, std::string(10, '\0'));
}

TEST(Password, RefusesLengthsTheClassesCannotFill) {
  Script s;
  const struct {
    size_t length;
    unsigned classes;
  } cases[] = {{0, kPasswordDigit}, {3, kPasswordAllClasses}, {kPasswordMaxLength + 1, kPasswordDigit}, {5, 0}};
  for (const auto& c : cases) {
    std::vector<char> out(c.length + 1);
    EXPECT_EQ(make_password_from(out.data(), c.length, c.classes, scripted, &s),
              static_cast<unsigned long>(ERROR_INVALID_PARAMETER))
        << c.length;
  }
}

TEST(Password, AlphabetsHoldNoLookAlikes) {
  for (unsigned bit : {kPasswordUpper, kPasswordLower, kPasswordDigit, kPasswordSymbol}) {
    const char* a = password_alphabet(bit);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(std::strpbrk(a, "lIO01o|`'\"%^&<> "), nullptr) << a;
  }
  EXPECT_EQ(password_alphabet(16), nullptr);
  EXPECT_EQ(password_class_bit("symbol"), static_cast<unsigned>(kPasswordSymbol));
  EXPECT_EQ(password_class_bit("Symbol"), 0u);
  EXPECT_EQ(password_class_count(kPasswordAllClasses), 4u);
}

TEST(Password, FromTheSystemGenerator) {
  char a[32];
  char b[32];
  ASSERT_EQ(make_password(a, sizeof a, kPasswordAllClasses), 0u);
  ASSERT_EQ(make_password(b, sizeof b, kPasswordAllClasses), 0u);
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}

}  // namespace
}  // namespace karvo
