// The listing run: each file's path, one entry per ACE, and a closing line.
#include "acl/acl_tool.h"
#include "acl/file_walker.h"
#include "acl/security_store.h"

namespace karvo::acl {

namespace {

// An empty mask matches none of the names, while a combined right matches only when every one of
// its bits is present.
struct RightName {
  const char* name;
  ACCESS_MASK mask;
};

// Tested in this order; a name is shown when all its bits are in the mask.
const RightName kRightNames[] = {
    {"STANDARD_RIGHTS_ALL", 0x1F0000},   {"DELETE", 0x10000},
    {"READ_CONTROL", 0x20000},           {"WRITE_DAC", 0x40000},
    {"WRITE_OWNER", 0x80000},            {"SYNCHRONIZE", 0x100000},
    {"STANDARD_RIGHTS_REQUIRED", 0xF0000}, {"SPECIFIC_RIGHTS_ALL", 0xFFFF},
    {"ACCESS_SYSTEM_SECURITY", 0x1000000}, {"MAXIMUM_ALLOWED", 0x2000000},
    {"GENERIC_READ", 0x80000000},        {"GENERIC_WRITE", 0x40000000},
    {"GENERIC_EXECUTE", 0x20000000},     {"GENERIC_ALL", 0x10000000},
    {"FILE_GENERIC_READ", 0x120089},     {"FILE_GENERIC_WRITE", 0x120116},
    {"FILE_GENERIC_EXECUTE", 0x1200A0},  {"FILE_READ_DATA", 0x1},
    {"FILE_WRITE_DATA", 0x2},            {"FILE_APPEND_DATA", 0x4},
    {"FILE_READ_EA", 0x8},               {"FILE_WRITE_EA", 0x10},
    {"FILE_EXECUTE", 0x20},              {"FILE_DELETE_CHILD", 0x40},
    {"FILE_READ_ATTRIBUTES", 0x80},      {"FILE_WRITE_ATTRIBUTES", 0x100},
};

struct LetterShown {
  BYTE type;
  ACCESS_MASK mask;
  const char* letter;
};

// Type and mask must both match exactly. The letters C, F and N each have a row with file rights
// and one with generic bits, because an inheritable entry can hold generic bits that are not yet
// mapped; 0xE0010000 is generic read, write and execute plus DELETE.
const LetterShown kLettersShown[] = {
    {kAllowAce, 0x1200A9, "R"},   {kAllowAce, 0x1301BF, "C"}, {kAllowAce, 0xE0010000, "C"},
    {kAllowAce, 0x1F01FF, "F"},   {kAllowAce, GENERIC_ALL, "F"}, {kDenyAce, GENERIC_ALL, "N"},
    {kDenyAce, 0x1F01FF, "N"},
};

// The domain is asked for first: for an account made from a SID, that lookup fetches the name too,
// so name_of answers from what is kept. A null SID, as ace_sid gives for an entry it cannot read,
// ends at the first error line, and print_ace still prints flags and rights.
void print_account(PSID sid) noexcept {
  AccountSid account(sid);
  const wchar_t* domain = nullptr;
  if (account.domain_of(domain) != 0 || !domain) {
    out_error_line("Account Domain not found");
    return;
  }
  // Accounts such as Everyone can have an empty domain; they get a space and no backslash.
  if (domain[0]) {
    NarrowName narrow(domain);
    out_part("  %s\\", narrow.c_str());
  } else {
    out_part(" ");
  }
  const wchar_t* name = nullptr;
  if (account.name_of(name) != 0 || !name) {
    out_error_line("User Name not found");
    return;
  }
  NarrowName narrow(name);
  out_part("%s:", narrow.c_str());
}

void print_rights(BYTE type, ACCESS_MASK mask) noexcept {
  if (const char* letter = listing_letter(type, mask)) {
    out_part("%s", letter);
    out_line(" ");
    return;
  }
  if (type == kDenyAce) out_part("(DENY)");
  out_part("(special access:)");
  // Combined rights and their parts both appear: an allow of 0x120089 has no letter and shows
  // READ_CONTROL, SYNCHRONIZE, FILE_GENERIC_READ, FILE_READ_DATA, FILE_READ_EA and
  // FILE_READ_ATTRIBUTES.
  for (const RightName& r : kRightNames)
    if ((mask & r.mask) == r.mask) out_part("        %s", r.name);
}

}  // namespace

const char* listing_letter(BYTE type, ACCESS_MASK mask) noexcept {
  for (const LetterShown& l : kLettersShown)
    if (l.type == type && l.mask == mask) return l.letter;
  return nullptr;
}

// Flags come between account and rights, so AceFlags 0x0B gives (OI)(CI)(IO). Other flag bits
// print nothing.
void print_ace(ACE_HEADER* ace) noexcept {
  print_account(ace_sid(ace));
  const BYTE flags = ace->AceFlags;
  if (flags & OBJECT_INHERIT_ACE) out_part("(OI)");
  if (flags & CONTAINER_INHERIT_ACE) out_part("(CI)");
  if (flags & NO_PROPAGATE_INHERIT_ACE) out_part("(NP)");
  if (flags & INHERIT_ONLY_ACE) out_part("(IO)");
  print_rights(ace->AceType, ace_mask(ace));
}

DWORD read_file_descriptor(const wchar_t* path, unique_local& descriptor) noexcept {
  const SECURITY_INFORMATION info = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                    DACL_SECURITY_INFORMATION;
  DWORD needed = 0;
  const DWORD code = store_read(path, info, nullptr, 0, &needed);
  if (code == 0) return ERROR_NO_SECURITY_ON_OBJECT;
  if (code != ERROR_INSUFFICIENT_BUFFER) return code;
  descriptor.reset(LocalAlloc(LMEM_FIXED, needed));
  if (!descriptor) return ERROR_NOT_ENOUGH_MEMORY;
  return store_read(path, info, descriptor.get(), needed, &needed);
}

DWORD DaclReader::read_dacl() noexcept {
  if (const DWORD code = read_file_descriptor(path_, descriptor_)) return code;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(descriptor_.get(), &present, &dacl, &defaulted)) return GetLastError();
  if (!present) return ERROR_NO_SECURITY_ON_OBJECT;
  dacl_ = dacl;  // a present but null DACL lists no entries
  walk_ = AceWalk(dacl_);
  index_ = 0;
  return 0;
}

ACE_HEADER* DaclReader::next_ace() noexcept {
  ACE_HEADER* ace = walk_.next();
  if (ace) ++index_;
  return ace;
}

// The code variable drives the loop: 0 lists the current item, a refusal is passed over only with
// OPT_CONTINUE, and anything else ends the run. A failed start returns before any line is printed.
DWORD list_acls(const char* specification, DWORD options) noexcept {
  FileWalker walker((options & OPT_TREE) != 0);
  const bool keep_going = (options & OPT_CONTINUE) != 0;
  FileWalker* item = nullptr;
  bool is_directory = false;
  DWORD code = walker.walker_start(specification, item, is_directory);
  if (code != 0) return code;
  while (code == 0 || ((code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION) && keep_going)) {
    if (output_cancelled()) return kRunCancelled;
    if (!item) return ERROR_INVALID_HANDLE;
    out_wide_line(0, item->path());
    if (code == ERROR_ACCESS_DENIED) out_error_line("Access Denied");
    if (code == ERROR_SHARING_VIOLATION) out_error_line("Sharing Violation");
    if (code == 0) {
      DaclReader reader(item->path());
      code = reader.read_dacl();
      if (code == 0 && reader.null_dacl()) out_line("%s", kNullDaclLine);
      if (code == 0)
        while (ACE_HEADER* ace = reader.next_ace()) print_ace(ace);
    }
    out_line(" ");
    if (code == 0 || ((code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION) && keep_going)) {
      // The walker's answer replaces the item's code, so a refusal passed over here does not
      // become the result of the run.
      code = walker.walker_next(item, is_directory);
    } else {
      break;
    }
  }
  // Output may have been cancelled during the last item, and that outranks the walker's normal
  // end, ERROR_NO_MORE_FILES, which counts as success.
  if (output_cancelled()) return kRunCancelled;
  return code == ERROR_NO_MORE_FILES ? 0 : code;
}

}  // namespace karvo::acl
