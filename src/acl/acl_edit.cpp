// The editing run: the requests of the vector merged into every named file's DACL.
#include <cwchar>
#include <type_traits>

#include "acl/acl_tool.h"
#include "acl/file_walker.h"
#include "acl/security_store.h"

namespace karvo::acl {

namespace {

constexpr DWORD kCategoryBits[kCategories] = {OPT_REPLACE, OPT_REVOKE, OPT_DENY, OPT_GRANT};

struct LocalText {
  wchar_t* p = nullptr;
  ~LocalText() {
    if (p) LocalFree(p);
  }
};

struct LocalAcl {
  PACL p = nullptr;
  ~LocalAcl() {
    if (p) LocalFree(p);
  }
};

void keep_path(EditOutcome* outcome, const wchar_t* path) noexcept {
  if (!outcome || !path) return;
  const size_t n = sizeof outcome->failed_path / sizeof outcome->failed_path[0];
  std::wcsncpy(outcome->failed_path, path, n - 1);
  outcome->failed_path[n - 1] = L'\0';
}

}  // namespace

FileSecurity::~FileSecurity() {
  if (descriptor_) LocalFree(descriptor_);
}

DWORD FileSecurity::read_file_security() noexcept {
  const SECURITY_INFORMATION info = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                    DACL_SECURITY_INFORMATION;
  DWORD needed = 0;
  DWORD code = store_read(path_, info, nullptr, 0, &needed);
  if (code == 0) return ERROR_NO_SECURITY_ON_OBJECT;
  if (code != ERROR_INSUFFICIENT_BUFFER) return code;
  descriptor_ = LocalAlloc(LMEM_FIXED, needed);
  if (!descriptor_) return ERROR_NOT_ENOUGH_MEMORY;
  return store_read(path_, info, descriptor_, needed, &needed);
}

DWORD FileSecurity::apply_requests(bool edit, AceRequestList& list, bool is_directory, bool* written) noexcept {
  if (written) *written = false;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(descriptor_, &present, &dacl, &defaulted)) return GetLastError();
  if (!present) return ERROR_NO_SECURITY_ON_OBJECT;
  const DWORD revision = dacl ? dacl->AclRevision : ACL_REVISION;
  // A null DACL lets everyone in. An edit starts from exactly that, so that revoking or
  // denying one account does not lock all the others out; a replace needs no old DACL.
  LocalAcl null_meaning;
  LocalAcl untouched;
  if (edit && !dacl) {
    if (const DWORD code = everyone_full_dacl(is_directory, null_meaning.p)) return code;
    if (const DWORD code = everyone_full_dacl(is_directory, untouched.p)) return code;
    dacl = null_meaning.p;
  }
  LocalAcl new_acl;
  if (const DWORD code = list.build_dacl(edit ? dacl : nullptr, revision, is_directory, new_acl.p)) return code;
  // An edit that changes nothing leaves a null DACL null: no entry list says "everyone,
  // whatever the inherited entries say" as the null DACL does.
  if (untouched.p && same_acl(new_acl.p, untouched.p)) return 0;

  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD sd_revision = SECURITY_DESCRIPTOR_REVISION;
  if (!GetSecurityDescriptorControl(descriptor_, &control, &sd_revision)) return GetLastError();
  SECURITY_DESCRIPTOR absolute;
  if (!InitializeSecurityDescriptor(&absolute, sd_revision)) return GetLastError();
  // Only the DACL is written: no owner, group or SACL.
  if (!SetSecurityDescriptorDacl(&absolute, TRUE, new_acl.p, FALSE)) return GetLastError();
  const DWORD code = store_write_dacl(path_, &absolute);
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
                       EditOutcome* outcome) noexcept {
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
      if (result == 0) result = security.apply_requests(edit, list, is_directory, &written);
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
  return edit_named_files(specification, edit, recurse, keep_going, list, outcome);
}

DWORD edit_files(const wchar_t* specification, bool edit, bool recurse, bool keep_going, AceRequestList& list,
                 EditOutcome* outcome) noexcept {
  return edit_named_files(specification, edit, recurse, keep_going, list, outcome);
}

DWORD edit_acls(const char* specification, DWORD mode, DWORD options, const char* const* argv,
                const int first_value[kCategories], const int end_value[kCategories]) noexcept {
  AceRequestList list;
  for (int c = 0; c < kCategories; ++c) {
    const DWORD bit = kCategoryBits[c];
    if (!(options & bit)) continue;
    for (int i = first_value[c]; i < end_value[c]; ++i) {
      LocalText name;
      ACCESS_MASK mask = 0;
      if (bit == OPT_REPLACE || bit == OPT_GRANT) {
        if (!parse_account_access(argv[i], name.p, mask)) return ERROR_BAD_ARGUMENTS;
        if (bit == OPT_GRANT && mask == 0) return ERROR_BAD_ARGUMENTS;  // "N" is no grant
      } else {
        name.p = local_wide_copy(argv[i]);
      }
      if (!name.p) return ERROR_NOT_ENOUGH_MEMORY;
      if (const DWORD code = list.add_request(bit, name.p, nullptr, mask)) return code;
    }
  }
  return edit_files(specification, mode == MODE_EDIT, (options & OPT_TREE) != 0, (options & OPT_CONTINUE) != 0,
                    list, nullptr);
}

}  // namespace karvo::acl
