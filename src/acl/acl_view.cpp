#include "acl/acl_view.h"

#include <cstdio>
#include <cwchar>
#include <new>

#include "acl/acl_tool.h"
#include "core/wide.h"

namespace karvo::acl {

// The first call only measures. Its count includes the terminator, so 1 means no text and 0 a
// failure, and both answer empty. "Bob" measures 4, the second call writes 4 bytes, and the resize
// drops the terminator to leave 3.
std::string ansi_text(const wchar_t* w) {
  if (!w || !*w) return std::string();
  const int n = WideCharToMultiByte(CP_ACP, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, w, -1, &out[0], n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

// A null pointer gives an empty string in both forms. A failed UTF-8 conversion is thrown as
// bad_alloc, so a noexcept caller has to catch it.
std::string form_text(const wchar_t* w, TextForm form) {
  if (form == TextForm::kAnsi) return ansi_text(w);
  std::string out;
  if (w && !wide_to_utf8(w, std::wcslen(w), out)) throw std::bad_alloc();
  return out;
}

const NamedRight kNamedRightTable[kNamedRights] = {
    {"read", FILE_GENERIC_READ},
    {"write", FILE_GENERIC_WRITE},
    {"execute", FILE_GENERIC_EXECUTE},
    {"delete", DELETE},
    {"readpermissions", READ_CONTROL},
    {"changepermissions", WRITE_DAC},
    {"takeownership", WRITE_OWNER},
    {"full", FILE_ALL_ACCESS},
};

ACCESS_MASK map_file_generic(ACCESS_MASK mask) noexcept {
  // The file system's generic mapping, as MapGenericMask applies it.
  static const struct {
    ACCESS_MASK generic;
    ACCESS_MASK specific;
  } kFileMapping[] = {
      {GENERIC_READ, FILE_GENERIC_READ},
      {GENERIC_WRITE, FILE_GENERIC_WRITE},
      {GENERIC_EXECUTE, FILE_GENERIC_EXECUTE},
      {GENERIC_ALL, FILE_ALL_ACCESS},
  };
  // The generic bits are cleared here but tested on the original mask below, and all other bits
  // pass through. GENERIC_READ with DELETE, 0x80010000, becomes 0x120089 | 0x10000 = 0x130089.
  ACCESS_MASK mapped = mask & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
  for (const auto& m : kFileMapping)
    if (mask & m.generic) mapped |= m.specific;
  return mapped;
}

const char* tool_letter(BYTE type, ACCESS_MASK mask) noexcept {
  if (const char* l = listing_letter(type, mask)) return l;
  // The comparison is exact: a mask with one bit more or less gets no letter here and is shown in
  // hexadecimal by entry_text.
  if (type == kAllowAce && mask == 0x120136) return "W";
  return nullptr;
}

std::string sid_text(PSID sid) {
  if (!sid || !IsValidSid(sid)) return std::string();
  const SID_IDENTIFIER_AUTHORITY* a = GetSidIdentifierAuthority(sid);
  // The authority is six bytes, highest first: 0,0,0,0,0,5 becomes 5. Only a value past 32 bits
  // takes the hexadecimal form, always with twelve digits.
  unsigned long long authority = 0;
  for (BYTE b : a->Value) authority = (authority << 8) | b;
  char buf[32];
  const unsigned revision = static_cast<SID*>(sid)->Revision;
  // 32-bit conversions only: the oldest runtimes know no 64-bit printf length.
  const auto high = static_cast<unsigned long>(authority >> 32);
  const auto low = static_cast<unsigned long>(authority & 0xFFFFFFFFu);
  if (high)
    std::snprintf(buf, sizeof buf, "S-%u-0x%04lX%08lX", revision, high, low);
  else
    std::snprintf(buf, sizeof buf, "S-%u-%lu", revision, low);
  std::string out = buf;
  const BYTE count = *GetSidSubAuthorityCount(sid);
  for (BYTE i = 0; i < count; ++i) {
    std::snprintf(buf, sizeof buf, "-%lu", static_cast<unsigned long>(*GetSidSubAuthority(sid, i)));
    out += buf;
  }
  return out;
}

void describe_entry(ACE_HEADER* ace, EntryView& out, TextForm form) {
  out = EntryView{};
  out.type = ace->AceType;
  out.flags = ace->AceFlags;
  out.mask = ace_mask(ace);
  out.letter = tool_letter(out.type, out.mask);
  describe_account(ace_sid(ace), out, form);
}

void describe_account(PSID sid, EntryView& out, TextForm form) {
  if (!sid) return;
  out.sid = sid_text(sid);
  AccountSid account(sid);
  const wchar_t* domain = nullptr;
  const wchar_t* name = nullptr;
  if (account.domain_of(domain) == 0 && domain && account.name_of(name) == 0 && name) {
    out.mapped = true;
    out.domain = form_text(domain, form);
    out.name = form_text(name, form);
  }
}

std::string account_text(const EntryView& e) {
  if (e.mapped) return e.domain.empty() ? e.name : e.domain + "\\" + e.name;
  return e.sid.empty() ? "?" : e.sid;
}

std::string entry_text(const EntryView& e) {
  std::string out = account_text(e);
  out += ':';
  if (e.flags & OBJECT_INHERIT_ACE) out += "(OI)";
  if (e.flags & CONTAINER_INHERIT_ACE) out += "(CI)";
  if (e.flags & NO_PROPAGATE_INHERIT_ACE) out += "(NP)";
  if (e.flags & INHERIT_ONLY_ACE) out += "(IO)";
  if (e.letter) {
    out += e.letter;
    return out;
  }
  if (e.type == kDenyAce) out += "(DENY)";
  else if (e.type != kAllowAce) out += "(TYPE " + std::to_string(e.type) + ")";
  char mask[16];
  std::snprintf(mask, sizeof mask, "0x%lX", static_cast<unsigned long>(e.mask));
  out += mask;
  return out;
}

std::string dacl_text(PACL dacl, TextForm form) {
  if (!dacl) return kNullDaclLine;
  std::string out;
  AceWalk walk(dacl);
  EntryView view;
  while (ACE_HEADER* ace = walk.next()) {
    describe_entry(ace, view, form);
    if (!out.empty()) out += ", ";
    out += entry_text(view);
  }
  // entry_text always writes at least a colon, so an empty result here can only mean that the walk
  // gave no entry.
  return out.empty() ? "(no entries)" : out;
}

DWORD read_dacl_view(const wchar_t* path, DaclView& out, TextForm form) noexcept {
  try {
    out = DaclView{};
    DaclReader reader(path);
    if (const DWORD code = reader.read_dacl()) return code;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!GetSecurityDescriptorControl(reader.descriptor(), &control, &revision)) return GetLastError();
    out.protected_dacl = (control & SE_DACL_PROTECTED) != 0;
    out.null_dacl = reader.null_dacl();
    PSID sid = nullptr;
    BOOL defaulted = FALSE;
    if (GetSecurityDescriptorOwner(reader.descriptor(), &sid, &defaulted) && sid) {
      out.has_owner = true;
      describe_account(sid, out.owner, form);
    }
    sid = nullptr;
    if (GetSecurityDescriptorGroup(reader.descriptor(), &sid, &defaulted) && sid) {
      out.has_group = true;
      describe_account(sid, out.group, form);
    }
    while (ACE_HEADER* ace = reader.next_ace()) {
      out.entries.emplace_back();
      describe_entry(ace, out.entries.back(), form);
    }
    return 0;
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

}  // namespace karvo::acl
