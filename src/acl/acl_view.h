// A DACL as data: each entry's account (names and SID), type, mask, letter and flags, for
// karvo.ext and for the lines of a rehearsal. Names are in the ANSI code page, as scripts
// give and compare them.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace karvo::acl {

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
};

// The tool's letter for an entry: the listing's F, C, R, N, and W for an allow entry of
// exactly the editing letter's mask; null otherwise.
[[nodiscard]] const char* tool_letter(BYTE type, ACCESS_MASK mask) noexcept;
// A UTF-16 text in the ANSI code page.
[[nodiscard]] std::string ansi_text(const wchar_t* w);
// The textual form of a SID (S-R-I-S-S...), or empty.
[[nodiscard]] std::string sid_text(PSID sid);
void describe_entry(ACE_HEADER* ace, EntryView& out);
// "DOMAIN\name:(OI)(CI)F", "Everyone:R", "S-1-5-21-...:(DENY)0x1200A9".
[[nodiscard]] std::string entry_text(const EntryView& e);
// The entries of a DACL joined by ", "; "(no entries)" for an empty one, "(null DACL)" for null.
[[nodiscard]] std::string dacl_text(PACL dacl);

// Reads a path's DACL through the security store; 0 or the error code (1350 for a
// descriptor without a DACL, 8 without memory).
[[nodiscard]] DWORD read_dacl_view(const wchar_t* path, DaclView& out) noexcept;

}  // namespace karvo::acl
