// The editing run: the requests of the vector merged into every named file's DACL.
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

DWORD FileSecurity::apply_requests(bool edit, AceRequestList& list, bool is_directory) noexcept {
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(descriptor_, &present, &dacl, &defaulted)) return GetLastError();
  if (!present) return ERROR_NO_SECURITY_ON_OBJECT;
  const DWORD revision = dacl ? dacl->AclRevision : ACL_REVISION;
  PACL new_acl = nullptr;
  if (const DWORD code = list.build_dacl(edit ? dacl : nullptr, revision, is_directory, new_acl)) return code;
  struct AclOwner {
    PACL p;
    ~AclOwner() { LocalFree(p); }
  } owner{new_acl};

  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD sd_revision = SECURITY_DESCRIPTOR_REVISION;
  if (!GetSecurityDescriptorControl(descriptor_, &control, &sd_revision)) return GetLastError();
  SECURITY_DESCRIPTOR absolute;
  if (!InitializeSecurityDescriptor(&absolute, sd_revision)) return GetLastError();
  // Only the DACL is written: no owner, group or SACL.
  if (!SetSecurityDescriptorDacl(&absolute, TRUE, new_acl, FALSE)) return GetLastError();
  return store_write_dacl(path_, &absolute);
}

DWORD edit_acls(const char* specification, DWORD mode, DWORD options, const char* const* argv,
                const int first_value[kCategories], const int end_value[kCategories]) noexcept {
  AceRequestList list;
  FileWalker walker((options & OPT_TREE) != 0);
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

  const bool keep_going = (options & OPT_CONTINUE) != 0;
  FileWalker* item = nullptr;
  bool is_directory = false;
  DWORD code = walker.walker_start(specification, item, is_directory);
  if (code != 0) return code == ERROR_NO_MORE_FILES ? 0 : code;
  while (code == 0 || ((code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION) && keep_going)) {
    if (output_cancelled()) return kRunCancelled;
    if (!item) return ERROR_INVALID_HANDLE;
    DWORD result = code;
    // A directory whose search the walker was refused has no descriptor to read (its
    // item is a search path): it is the refusal itself that is reported.
    if (code == 0) {
      FileSecurity security(item->path());
      result = security.read_file_security();
      if (result == 0) result = security.apply_requests(mode == MODE_EDIT, list, is_directory);
    }
    if (result != 0) {
      if (!keep_going || (result != ERROR_ACCESS_DENIED && result != ERROR_SHARING_VIOLATION)) return result;
      out_error_line(result == ERROR_ACCESS_DENIED ? "Access Denied" : "Sharing Violation");
      out_wide_line(1, item->path());
    }
    code = walker.walker_next(item, is_directory);
  }
  if (output_cancelled()) return kRunCancelled;
  return code == ERROR_NO_MORE_FILES ? 0 : code;
}

}  // namespace karvo::acl
