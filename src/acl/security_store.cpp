#include "acl/security_store.h"

#include <aclapi.h>

#include <cwchar>
#include <new>
#include <vector>

#include "acl/simulated_service.h"

namespace karvo::acl {

namespace {

// Under the simulated network service the DACLs are the simulated world's (Wine keeps
// none as written); on Windows the service is never loaded.
DWORD system_read(void*, const wchar_t* path, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR sd, DWORD size,
                  DWORD* needed) noexcept {
  if (simulated_service()) return simulated_read(path, info, sd, size, needed);
  return GetFileSecurityW(path, info, sd, size, needed) ? 0 : GetLastError();
}

// A DACL alone goes through SetFileSecurityW, as it always has: it touches that one file.
// Protection and the owner go through SetNamedSecurityInfoW, the call that knows them: on
// an unprotected DACL it brings in what the parent passes down, and under a directory whose
// protection changes it brings the inherited entries of what lies below up to date.
DWORD system_write(void*, const wchar_t* path, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR sd) noexcept {
  if (simulated_service()) return simulated_write(path, info, sd);
  if (!(info & (kProtectionChange | OWNER_SECURITY_INFORMATION)))
    return SetFileSecurityW(path, DACL_SECURITY_INFORMATION, sd) ? 0 : GetLastError();
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  PSID owner = nullptr;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) return GetLastError();
  if ((info & OWNER_SECURITY_INFORMATION) && !GetSecurityDescriptorOwner(sd, &owner, &defaulted)) return GetLastError();
  try {
    // The call takes a writable name.
    std::vector<wchar_t> name(path, path + std::wcslen(path) + 1);
    return SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, info, owner, nullptr, present ? dacl : nullptr,
                                 nullptr);
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

const SecurityStore kSystemStore = {system_read, system_write, nullptr};
// Only the pointer is kept, so an installed store must stay alive until another one replaces it.
// It starts at the built-in table and never becomes null.
const SecurityStore* g_store = &kSystemStore;

}  // namespace

void install_security_store(const SecurityStore* store) noexcept { g_store = store ? store : &kSystemStore; }

const SecurityStore* current_security_store() noexcept { return g_store; }

DWORD store_read(const wchar_t* path, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR sd, DWORD size,
                 DWORD* needed) noexcept {
  return g_store->read(g_store->context, path, info, sd, size, needed);
}

DWORD store_write(const wchar_t* path, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR sd) noexcept {
  return g_store->write(g_store->context, path, info, sd);
}

}  // namespace karvo::acl
