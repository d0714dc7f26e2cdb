// A DACL as data: each entry's account (names and SID), type, mask, letter and flags, for
// karvo.ext and for the lines of a rehearsal. Names are in the ANSI code page for the
// classic functions and in UTF-8 for karvo.ext, as each gives and compares them.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace karvo::acl {

// How the system's UTF-16 names become text.
enum class TextForm { kAnsi, kUtf8 };

struct EntryView {
  BYTE type = 0;
  BYTE flags = 0;
  ACCESS_MASK mask = 0;
  bool mapped = false;          // the SID names an account
  std::string domain;           // empty for well-known groups such as Everyone
  std::string name;
  std::string sid;              // S-1-...; empty when the entry holds no SID
  const char* letter = nullptr; // the tool's letter for the whole mask, if one fits
};

struct DaclView {
  bool null_dacl = false;       // present but null: everyone has every access
  bool protected_dacl = false;  // SE_DACL_PROTECTED: nothing is inherited from above
  std::vector<EntryView> entries;
  bool has_owner = false, has_group = false;
  EntryView owner, group;       // their account names and SIDs (type, flags and mask unused)
};

// The tool's letter for an entry: the listing's F, C, R, N, and W for an allow entry of
// exactly the editing letter's mask; null otherwise.
[[nodiscard]] const char* tool_letter(BYTE type, ACCESS_MASK mask) noexcept;
// A UTF-16 text in the ANSI code page, or in UTF-8 (WTF-8).
[[nodiscard]] std::string ansi_text(const wchar_t* w);
[[nodiscard]] std::string form_text(const wchar_t* w, TextForm form);
// The textual form of a SID (S-R-I-S-S...), or empty.
[[nodiscard]] std::string sid_text(PSID sid);
void describe_entry(ACE_HEADER* ace, EntryView& out, TextForm form = TextForm::kAnsi);
// The names and SID text of an account's SID (mapped false when it names none).
void describe_account(PSID sid, EntryView& out, TextForm form = TextForm::kAnsi);
// "DOMAIN\name", "Everyone", or the SID text of an account no name maps to.
[[nodiscard]] std::string account_text(const EntryView& e);
// "DOMAIN\name:(OI)(CI)F", "Everyone:R", "S-1-5-21-...:(DENY)0x1200A9".
[[nodiscard]] std::string entry_text(const EntryView& e);
// The entries of a DACL joined by ", "; "(no entries)" for an empty one, "(null DACL)" for null.
[[nodiscard]] std::string dacl_text(PACL dacl, TextForm form = TextForm::kAnsi);

// Reads a path's DACL through the security store; 0 or the error code (1350 for a
// descriptor without a DACL, 8 without memory).
[[nodiscard]] DWORD read_dacl_view(const wchar_t* path, DaclView& out, TextForm form = TextForm::kAnsi) noexcept;

// What an entry's mask allows (or denies) in the file system's terms: the generic bits
// mapped to the file rights first, then each right present when all its bits are.
struct NamedRight {
  const char* name;
  ACCESS_MASK bits;
};
constexpr int kNamedRights = 8;
extern const NamedRight kNamedRightTable[kNamedRights];
// The mask with GENERIC_READ, _WRITE, _EXECUTE and _ALL replaced by the file rights they stand for.
[[nodiscard]] ACCESS_MASK map_file_generic(ACCESS_MASK mask) noexcept;

}  // namespace karvo::acl
