// The editing run: the requests of the vector merged into every named file's DACL.
#include <cwchar>
#include <type_traits>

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

}  // namespace

DWORD FileSecurity::read_file_security() noexcept { return read_file_descriptor(path_, descriptor_); }

DWORD FileSecurity::apply_requests(bool edit, AceRequestList& list, bool is_directory, bool* written) noexcept {
  if (written) *written = false;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(descriptor_.get(), &present, &dacl, &defaulted)) return GetLastError();
  if (!present) return ERROR_NO_SECURITY_ON_OBJECT;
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
  // An edit that changes nothing leaves a null DACL null: no entry list says "everyone,
  // whatever the inherited entries say" as the null DACL does.
  if (untouched && same_acl(new_acl.get(), untouched.get())) return 0;

  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD sd_revision = SECURITY_DESCRIPTOR_REVISION;
  if (!GetSecurityDescriptorControl(descriptor_.get(), &control, &sd_revision)) return GetLastError();
  SECURITY_DESCRIPTOR absolute;
  if (!InitializeSecurityDescriptor(&absolute, sd_revision)) return GetLastError();
  // Only the DACL is written: no owner, group or SACL.
  if (!SetSecurityDescriptorDacl(&absolute, TRUE, new_acl.get(), FALSE)) return GetLastError();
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
