// The editing run: the requests of the vector merged into every named file's DACL.
#include <cstring>
#include <cwchar>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "acl/acl_tool.h"
#include "acl/file_walker.h"
#include "acl/security_store.h"

namespace karvo::acl {

namespace {

constexpr DWORD kCategoryBits[kCategories] = {OPT_REPLACE, OPT_REVOKE, OPT_DENY, OPT_GRANT};

void keep_path(EditOutcome* outcome, const wchar_t* path) noexcept {
  if (!outcome || !path) return;
  const size_t n = sizeof outcome->failed_path / sizeof outcome->failed_path[0];
  std::wcsncpy(outcome->failed_path, path, n - 1);
  outcome->failed_path[n - 1] = L'\0';
}

// Protecting a DACL: each inherited entry becomes an explicit one (keep) or goes. In place;
// the ACL keeps its size.
void end_inheritance(PACL acl, bool keep) noexcept {
  AceWalk walk(acl);
  BYTE* out = reinterpret_cast<BYTE*>(acl) + sizeof(ACL);
  WORD kept = 0;
  while (ACE_HEADER* ace = walk.next()) {
    const WORD size = ace->AceSize;
    if (ace->AceFlags & INHERITED_ACE) {
      if (!keep) continue;
      ace->AceFlags = static_cast<BYTE>(ace->AceFlags & ~INHERITED_ACE);
    }
    if (out != reinterpret_cast<BYTE*>(ace)) std::memmove(out, ace, size);
    out += size;
    ++kept;
  }
  acl->AceCount = kept;
}

// The parent of a full path, or empty for a root (a drive's, a share's), which has none.
std::wstring parent_of(const wchar_t* path) {
  std::vector<wchar_t> buf(kLongPathUnits);
  const DWORD n = GetFullPathNameW(path, static_cast<DWORD>(buf.size()), buf.data(), nullptr);
  if (n == 0 || n >= buf.size()) return std::wstring();
  std::wstring full(buf.data(), n);
  while (!full.empty() && full.back() == L'\\') full.pop_back();
  const size_t cut = full.rfind(L'\\');
  if (cut == std::wstring::npos) return std::wstring();
  std::wstring parent = full.substr(0, cut);
  if (!parent.empty() && parent.back() == L':') return parent + L"\\";
  // "\\server" and "\\?\UNC\server" name no directory: a share is a root.
  const size_t unc = parent.compare(0, 8, L"\\\\?\\UNC\\") == 0 ? 8 : parent.compare(0, 2, L"\\\\") == 0 ? 2 : 0;
  if (unc && parent.find(L'\\', unc) == std::wstring::npos) return std::wstring();
  if (parent == L"\\\\?") return std::wstring();
  return parent;
}

// The entries the parent passes down to this file or directory, as the system computes
// them: an object-inherit entry reaches files, a container-inherit one directories (there
// to be passed on unless it said no-propagate); each arrives marked as inherited.
DWORD inherited_entries(const wchar_t* path, bool is_directory, std::vector<BYTE>& out, WORD& count,
                        DWORD& revision) noexcept {
  out.clear();
  count = 0;
  try {
    const std::wstring parent = parent_of(path);
    if (parent.empty()) return 0;
    DWORD needed = 0;
    DWORD code = store_read(parent.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
    if (code != ERROR_INSUFFICIENT_BUFFER) return code == 0 ? ERROR_NO_SECURITY_ON_OBJECT : code;
    std::vector<BYTE> sd(needed);
    if ((code = store_read(parent.c_str(), DACL_SECURITY_INFORMATION, sd.data(), needed, &needed)) != 0) return code;
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(sd.data(), &present, &dacl, &defaulted)) return GetLastError();
    if (!present || !dacl) return 0;
    if (dacl->AclRevision > revision) revision = dacl->AclRevision;
    AceWalk walk(dacl);
    while (ACE_HEADER* ace = walk.next()) {
      const BYTE f = ace->AceFlags;
      BYTE flags = 0;
      if (!is_directory) {
        if (!(f & OBJECT_INHERIT_ACE)) continue;
        flags = INHERITED_ACE;
      } else if (f & CONTAINER_INHERIT_ACE) {
        flags = static_cast<BYTE>(INHERITED_ACE | ((f & NO_PROPAGATE_INHERIT_ACE) ? 0 : (f & kDirectoryAceFlags)));
      } else if ((f & OBJECT_INHERIT_ACE) && !(f & NO_PROPAGATE_INHERIT_ACE)) {
        flags = INHERITED_ACE | OBJECT_INHERIT_ACE | INHERIT_ONLY_ACE;  // for the files below it
      } else {
        continue;
      }
      const size_t at = out.size();
      out.insert(out.end(), reinterpret_cast<BYTE*>(ace), reinterpret_cast<BYTE*>(ace) + ace->AceSize);
      reinterpret_cast<ACE_HEADER*>(&out[at])->AceFlags = flags;
      ++count;
    }
    return 0;
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

// The inherited entries of an ACL, as they stand.
void inherited_of(PACL acl, std::vector<BYTE>& out, DWORD& revision) {
  out.clear();
  if (!acl) return;
  if (acl->AclRevision > revision) revision = acl->AclRevision;
  AceWalk walk(acl);
  while (ACE_HEADER* ace = walk.next())
    if (ace->AceFlags & INHERITED_ACE)
      out.insert(out.end(), reinterpret_cast<BYTE*>(ace), reinterpret_cast<BYTE*>(ace) + ace->AceSize);
}

// The explicit entries of acl followed by the inherited ones given (explicit entries
// first, as the system orders them).
DWORD explicit_then(PACL acl, const std::vector<BYTE>& inherited, DWORD revision, unique_local_of<ACL>& out) noexcept {
  if (acl->AclRevision > revision) revision = acl->AclRevision;
  DWORD size = sizeof(ACL) + static_cast<DWORD>(inherited.size());
  {
    AceWalk walk(acl);
    while (ACE_HEADER* ace = walk.next())
      if (!(ace->AceFlags & INHERITED_ACE)) size += ace->AceSize;
  }
  size = (size + 3) & ~3u;
  out.reset(static_cast<PACL>(LocalAlloc(LPTR, size)));
  if (!out) return ERROR_NOT_ENOUGH_MEMORY;
  if (!InitializeAcl(out.get(), size, revision)) return GetLastError();
  AceWalk walk(acl);
  while (ACE_HEADER* ace = walk.next())
    if (!(ace->AceFlags & INHERITED_ACE) && !AddAce(out.get(), revision, MAXDWORD, ace, ace->AceSize)) return GetLastError();
  if (!inherited.empty() && !AddAce(out.get(), revision, MAXDWORD, const_cast<BYTE*>(inherited.data()),
                                    static_cast<DWORD>(inherited.size())))
    return GetLastError();
  return 0;
}

}  // namespace

DWORD FileSecurity::read_file_security() noexcept { return read_file_descriptor(path_, descriptor_); }

DWORD FileSecurity::apply_requests(bool edit, AceRequestList& list, bool is_directory, bool* written,
                                   const SecurityChange* change) noexcept {
  if (written) *written = false;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(descriptor_.get(), &present, &dacl, &defaulted)) return GetLastError();
  if (!present) return ERROR_NO_SECURITY_ON_OBJECT;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD sd_revision = SECURITY_DESCRIPTOR_REVISION;
  if (!GetSecurityDescriptorControl(descriptor_.get(), &control, &sd_revision)) return GetLastError();
  const bool was_protected = (control & SE_DACL_PROTECTED) != 0;
  const int protect = change ? change->protect : -1;
  const bool protects = protect == 1 && !was_protected;
  const bool unprotects = protect == 0 && was_protected;
  const bool now_protected = protect == -1 ? was_protected : protect == 1;
  PSID new_owner = nullptr;
  if (change && change->owner) {
    PSID owner = nullptr;
    BOOL owner_defaulted = FALSE;
    if (!GetSecurityDescriptorOwner(descriptor_.get(), &owner, &owner_defaulted)) return GetLastError();
    if (!owner || !EqualSid(owner, change->owner)) new_owner = change->owner;
  }
  // The descriptor is this object's own copy: the entries change in place.
  if (protects && dacl) end_inheritance(dacl, change->keep_inherited);

  const DWORD revision = dacl ? dacl->AclRevision : ACL_REVISION;
  // A null DACL lets everyone in. An edit starts from exactly that, so that revoking or
  // denying one account does not lock all the others out; a replace needs no old DACL.
  unique_local_of<ACL> null_meaning;
  unique_local_of<ACL> untouched;
  if (edit && !dacl) {
    if (const DWORD code = everyone_full_dacl(is_directory, *null_meaning.put())) return code;
    if (const DWORD code = everyone_full_dacl(is_directory, *untouched.put())) return code;
    dacl = null_meaning.get();
  }
  unique_local_of<ACL> new_acl;
  if (const DWORD code = list.build_dacl(edit ? dacl : nullptr, revision, is_directory, *new_acl.put())) return code;
  PACL written_acl = new_acl.get();
  // An edit that changes nothing leaves a null DACL null: no entry list says "everyone,
  // whatever the inherited entries say" as the null DACL does.
  if (untouched && same_acl(new_acl.get(), untouched.get())) {
    if (!protects && !unprotects && !new_owner) return 0;
    written_acl = nullptr;
  }
  // Ending the protection brings in what the parent passes down, as the system does. A
  // replace that asks for inheritance (protect = 0) replaces the explicit entries and keeps
  // what is inherited: written without those, the DACL would differ from what the request
  // says on every run. A replace that does not ask drops them, as it always has.
  unique_local_of<ACL> inheriting;
  if (written_acl && (unprotects || (!edit && protect == 0))) {
    try {
      std::vector<BYTE> inherited;
      DWORD inherited_revision = ACL_REVISION;
      if (unprotects) {
        WORD count = 0;
        if (const DWORD code = inherited_entries(path_, is_directory, inherited, count, inherited_revision))
          return code;
      } else {
        inherited_of(dacl, inherited, inherited_revision);
      }
      if (unprotects || !inherited.empty()) {
        if (const DWORD code = explicit_then(written_acl, inherited, inherited_revision, inheriting)) return code;
        written_acl = inheriting.get();
      }
    } catch (const std::bad_alloc&) {
      return ERROR_NOT_ENOUGH_MEMORY;
    }
  }

  SECURITY_DESCRIPTOR absolute;
  if (!InitializeSecurityDescriptor(&absolute, sd_revision)) return GetLastError();
  // The DACL, its protection and (when it changes) the owner; no group or SACL. A DACL
  // written without its protection bit would lose the protection.
  if (!SetSecurityDescriptorDacl(&absolute, TRUE, written_acl, FALSE)) return GetLastError();
  const SECURITY_DESCRIPTOR_CONTROL kept =
      static_cast<SECURITY_DESCRIPTOR_CONTROL>((control & SE_DACL_AUTO_INHERITED) | (now_protected ? SE_DACL_PROTECTED : 0));
  if (kept && !SetSecurityDescriptorControl(&absolute, SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED, kept))
    return GetLastError();
  SECURITY_INFORMATION info = DACL_SECURITY_INFORMATION;
  if (new_owner) {
    if (!SetSecurityDescriptorOwner(&absolute, new_owner, FALSE)) return GetLastError();
    info |= OWNER_SECURITY_INFORMATION;
  }
  // Where the protection or the owner changes, the write says the protection outright.
  if (protects || unprotects || new_owner)
    info |= now_protected ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION;
  const DWORD code = store_write(path_, info, &absolute);
  if (code == 0 && written) *written = true;
  return code;
}

namespace {

DWORD start_walk(FileWalker& walker, const char* specification, FileWalker*& item, bool& is_directory) noexcept {
  return walker.walker_start(specification, item, is_directory);
}

DWORD start_walk(FileWalker& walker, const wchar_t* specification, FileWalker*& item, bool& is_directory) noexcept {
  return walker.walker_start_wide(specification, item, is_directory);
}

template <class Char>
DWORD edit_named_files(const Char* specification, bool edit, bool recurse, bool keep_going, AceRequestList& list,
                       EditOutcome* outcome, const SecurityChange* change) noexcept {
  if (outcome) {
    outcome->written = 0;
    outcome->visited = 0;
    outcome->failed_path[0] = L'\0';
  }
  // karvo.ext's UTF-16 walks take paths of any length; the classic tool's stop at MAX_PATH.
  FileWalker walker(recurse, std::is_same<Char, wchar_t>::value ? kLongPathUnits : MAX_PATH);
  FileWalker* item = nullptr;
  bool is_directory = false;
  DWORD code = start_walk(walker, specification, item, is_directory);
  if (code != 0) return code == ERROR_NO_MORE_FILES ? 0 : code;
  while (code == 0 || ((code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION) && keep_going)) {
    if (output_cancelled()) return kRunCancelled;
    if (!item) return ERROR_INVALID_HANDLE;
    DWORD result = code;
    // A directory whose search the walker was refused has no descriptor to read (its
    // item is a search path): it is the refusal itself that is reported.
    if (code == 0) {
      if (outcome) ++outcome->visited;
      FileSecurity security(item->path());
      bool written = false;
      result = security.read_file_security();
      if (result == 0) result = security.apply_requests(edit, list, is_directory, &written, change);
      if (written && outcome) ++outcome->written;
    }
    if (result != 0) {
      if (!keep_going || (result != ERROR_ACCESS_DENIED && result != ERROR_SHARING_VIOLATION)) {
        keep_path(outcome, item->path());
        return result;
      }
      out_error_line(result == ERROR_ACCESS_DENIED ? "Access Denied" : "Sharing Violation");
      out_wide_line(1, item->path());
    }
    code = walker.walker_next(item, is_directory);
  }
  if (output_cancelled()) return kRunCancelled;
  if ((code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION) && item) keep_path(outcome, item->path());
  return code == ERROR_NO_MORE_FILES ? 0 : code;
}

}  // namespace

DWORD edit_files(const char* specification, bool edit, bool recurse, bool keep_going, AceRequestList& list,
                 EditOutcome* outcome) noexcept {
  return edit_named_files(specification, edit, recurse, keep_going, list, outcome, nullptr);
}

DWORD edit_files(const wchar_t* specification, bool edit, bool recurse, bool keep_going, AceRequestList& list,
                 EditOutcome* outcome, const SecurityChange* change) noexcept {
  return edit_named_files(specification, edit, recurse, keep_going, list, outcome, change);
}

DWORD edit_acls(const char* specification, DWORD mode, DWORD options, const char* const* argv,
                const int first_value[kCategories], const int end_value[kCategories]) noexcept {
  AceRequestList list;
  for (int c = 0; c < kCategories; ++c) {
    const DWORD bit = kCategoryBits[c];
    if (!(options & bit)) continue;
    for (int i = first_value[c]; i < end_value[c]; ++i) {
      unique_local_of<wchar_t> name;
      ACCESS_MASK mask = 0;
      if (bit == OPT_REPLACE || bit == OPT_GRANT) {
        if (!parse_account_access(argv[i], *name.put(), mask)) return ERROR_BAD_ARGUMENTS;
        if (bit == OPT_GRANT && mask == 0) return ERROR_BAD_ARGUMENTS;  // "N" is no grant
      } else {
        name.reset(local_wide_copy(argv[i]));
      }
      if (!name) return ERROR_NOT_ENOUGH_MEMORY;
      if (const DWORD code = list.add_request(bit, name.get(), nullptr, mask)) return code;
    }
  }
  return edit_files(specification, mode == MODE_EDIT, (options & OPT_TREE) != 0, (options & OPT_CONTINUE) != 0,
                    list, nullptr);
}

}  // namespace karvo::acl
