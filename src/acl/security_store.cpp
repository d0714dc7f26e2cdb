/*
 * Routes descriptor reads and DACL writes through a replaceable table of two functions. The
 * built-in table asks on each call whether the simulated service is present and otherwise uses the
 * Windows file security functions, turning their BOOL result into 0 or an error code.
 */
#include "acl/security_store.h"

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

DWORD system_write_dacl(void*, const wchar_t* path, PSECURITY_DESCRIPTOR sd) noexcept {
  if (simulated_service()) return simulated_write_dacl(path, sd);
  return SetFileSecurityW(path, DACL_SECURITY_INFORMATION, sd) ? 0 : GetLastError();
}

// The context is null because neither built-in function uses it.
const SecurityStore kSystemStore = {system_read, system_write_dacl, nullptr};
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

DWORD store_write_dacl(const wchar_t* path, PSECURITY_DESCRIPTOR sd) noexcept {
  return g_store->write_dacl(g_store->context, path, sd);
}

}  // namespace karvo::acl
