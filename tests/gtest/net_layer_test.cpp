// The network layer's pure parts: conversions, share type names and lines, field names,
// the membership visitor, the wiping owner of converted passwords.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "net/net_layer.h"
#include "net/net_ops.h"

using namespace karvo;
using namespace karvo::net;

// Null stays null even in to_wide_unc, which would otherwise have to return a bare prefix. Callers
// can therefore pass an absent argument straight through and still tell it from an empty one.
TEST(NetConversions, NullGivesNull) {
  EXPECT_EQ(to_wide(nullptr), nullptr);
  EXPECT_EQ(to_narrow(nullptr), nullptr);
  EXPECT_EQ(to_wide_unc(nullptr), nullptr);
}

TEST(NetConversions, EmptyStringIsOneTerminator) {
  unique_wstr w(to_wide(""));
  ASSERT_TRUE(w);
  EXPECT_EQ(w.get()[0], L'\0');
  unique_wstr unc(to_wide_unc(""));
  EXPECT_STREQ(unc.get(), L"\\\\");
}

// The prefix is added without looking at what the name already starts with: "\\DC1" comes out with
// four backslashes. A caller must pass the bare server name.
TEST(NetConversions, UncAlwaysAddsTwoBackslashes) {
  struct Case {
    const char* in;
    const wchar_t* out;
  } cases[] = {{"DC1", L"\\\\DC1"}, {"\\\\DC1", L"\\\\\\\\DC1"}, {"a b", L"\\\\a b"}};
  for (const auto& c : cases) {
    unique_wstr w(to_wide_unc(c.in));
    EXPECT_STREQ(w.get(), c.out) << c.in;
  }
}

TEST(NetConversions, AnsiRoundTrip) {
  const char text[] = "Jos\xE9 caf\xE9 \xFC";
  unique_wstr w(to_wide(text));
  ASSERT_TRUE(w);
  unique_cstr back(to_narrow(w.get()));
  EXPECT_STREQ(back.get(), text);
}

TEST(NetConversions, CharactersOutsideTheCodePageBecomeItsDefault) {
  // The literal is split in two because a hex escape takes as many hex digits as follow it, and
  // the letter b is one. The middle byte is left unchecked, since the default character belongs to
  // the code page.
  unique_cstr n(to_narrow(L"a\x4E2D" L"b"));  // a CJK character
  ASSERT_TRUE(n);
  EXPECT_EQ(std::strlen(n.get()), 3u);
  EXPECT_EQ(n.get()[0], 'a');
  EXPECT_EQ(n.get()[2], 'b');
}

TEST(NetConversions, ArgumentRemembersAbsentAndPresent) {
  // An absent argument is a success with a null pointer, so get() alone cannot tell absence from a
  // failed conversion; ok() and converted() are the checks to use.
  wide_arg absent(nullptr);
  EXPECT_TRUE(absent.ok());
  EXPECT_EQ(absent.get(), nullptr);
  server_arg server("SRV1");
  EXPECT_STREQ(server.get(), L"\\\\SRV1");
  EXPECT_TRUE(converted(absent, server));
}

TEST(NetShareTypes, BaseTypeNamesWithFlagsCleared) {
  EXPECT_STREQ(share_type_name(STYPE_DISKTREE), "FOLDER");
  EXPECT_STREQ(share_type_name(STYPE_PRINTQ), "PRINTER");
  EXPECT_STREQ(share_type_name(STYPE_DEVICE), "DEVICE");
  EXPECT_STREQ(share_type_name(STYPE_IPC), "IPC");
  // The special and temporary flags sit in the high bits of the type, so they must be masked off
  // before the base type is compared. Without that, an administrative share would be named
  // UNKNOWN.
  EXPECT_STREQ(share_type_name(STYPE_DISKTREE | STYPE_SPECIAL), "FOLDER");
  EXPECT_STREQ(share_type_name(STYPE_IPC | STYPE_SPECIAL | STYPE_TEMPORARY), "IPC");
  EXPECT_STREQ(share_type_name(7), "UNKNOWN");
}

TEST(NetShareLines, FormatAlignsNamesAndCutsLongLines) {
  char buf[kShareLineSize];
  // The name is right-aligned in ten columns: "C$" gets eight spaces before it. A longer name is
  // printed whole and pushes the rest to the right.
  format_share_line(buf, sizeof buf, "C$", "C:\\", "FOLDER");
  EXPECT_STREQ(buf, "        C$ = C:\\  (FOLDER)");
  format_share_line(buf, sizeof buf, "averylongsharename", nullptr, "IPC");
  EXPECT_STREQ(buf, "averylongsharename = (null)  (IPC)");
  const std::string path(20000, 'p');
  format_share_line(buf, sizeof buf, "deep", path.c_str(), "FOLDER");
  // A path of 20000 characters fills the buffer exactly, with the last byte kept for the
  // terminator.
  EXPECT_EQ(std::strlen(buf), kShareLineSize - 1);
}

TEST(NetUserFields, NamesAreExactAndCaseSensitive) {
  const char* names[] = {"fullname", "comment", "profilepath", "scriptpath", "homedrive", "homepath"};
  // The index found here also selects the entry of kUserFieldLevels, so the order of the names is
  // part of the contract. The names array must hold at least kUserFieldCount entries, or this loop
  // reads past it.
  for (int i = 0; i < kUserFieldCount; ++i) EXPECT_EQ(user_field_index(names[i]), i);
  for (const char* bad : {"FullName", "fullname ", "", "full"}) EXPECT_EQ(user_field_index(bad), -1) << bad;
  EXPECT_EQ(kUserFieldLevels[0], 1011u);
  EXPECT_EQ(kUserFieldLevels[2], 1052u);
  EXPECT_EQ(kUserFieldLevels[4], 1053u);
}

TEST(NetMembership, VisitorMatchesWithoutCaseAndStopsAtTheFirst) {
  // The visitor returns 1 to go on and 0 to stop, and reports the match through the found member
  // of its context. A null name counts as no match and the walk goes on.
  MembershipTest test{"Administrators", 0};
  EXPECT_EQ(membership_visitor(nullptr, &test), 1);
  EXPECT_EQ(membership_visitor("Users", &test), 1);
  EXPECT_EQ(test.found, 0);
  EXPECT_EQ(membership_visitor("aDMINISTRATORS", &test), 0);
  EXPECT_EQ(test.found, 1);
}

TEST(NetSecrets, ConvertedPasswordIsWipedUpToItsTerminator) {
  wchar_t buf[] = L"hunter2-secret\0tail";
  wipe_wide(buf);
  // The text before the embedded terminator is 14 characters, indexes 0 to 13. Index 14 is the
  // terminator itself, and index 15 is the first character that must survive.
  for (int i = 0; i < 14; ++i) EXPECT_EQ(buf[i], L'\0') << i;
  EXPECT_EQ(buf[15], L't');  // nothing beyond the string is touched
  wipe_wide(nullptr);
}

TEST(NetConversions, EntryTextHoldsShortAndLongNames) {
  // One object is reused for the four assignments, so each must fully replace the one before: the
  // 5000-character name must not leave anything behind when null or the empty string follows. Null
  // succeeds and reads back as null.
  narrow_text t;
  ASSERT_TRUE(t.assign(L"Administrator"));
  EXPECT_STREQ(t.get(), "Administrator");
  const std::wstring long_name(5000, L'n');
  ASSERT_TRUE(t.assign(long_name.c_str()));
  EXPECT_EQ(std::strlen(t.get()), 5000u);
  ASSERT_TRUE(t.assign(nullptr));
  EXPECT_EQ(t.get(), nullptr);
  ASSERT_TRUE(t.assign(L""));
  EXPECT_STREQ(t.get(), "");
}
