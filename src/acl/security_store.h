// The one door through which the ACL tool reads a file's security descriptor and writes
// a file's DACL (with its protection, and the owner when asked). By default it is the
// system's GetFileSecurityW, and SetFileSecurityW for a DACL alone or SetNamedSecurityInfoW
// where protection or the owner changes; a test installs a store of its own (Wine keeps no
// DACL, protection or owner that a program writes).
#pragma once

#include <windows.h>

namespace karvo::acl {

struct SecurityStore {
  // As GetFileSecurityW: 0 when the descriptor fitted into sd (size bytes), else the
  // error code; needed receives the size the descriptor takes.
  DWORD (*read)(void* context, const wchar_t* path, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR sd,
                DWORD size, DWORD* needed) noexcept;
  // Writes what info names from sd: always DACL_SECURITY_INFORMATION (the DACL with the
  // protection bit of sd's control), with PROTECTED_ or UNPROTECTED_DACL_SECURITY_INFORMATION
  // where the protection changes and OWNER_SECURITY_INFORMATION where the owner does.
  // 0 or the error code.
  DWORD (*write)(void* context, const wchar_t* path, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR sd) noexcept;
  void* context;
};

// Installs a store; null puts the system's back.
void install_security_store(const SecurityStore* store) noexcept;
// The store in use (never null).
[[nodiscard]] const SecurityStore* current_security_store() noexcept;

[[nodiscard]] DWORD store_read(const wchar_t* path, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR sd, DWORD size,
                               DWORD* needed) noexcept;
[[nodiscard]] DWORD store_write(const wchar_t* path, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR sd) noexcept;

// What a write changes besides the DACL itself.
constexpr SECURITY_INFORMATION kProtectionChange =
    PROTECTED_DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION;

}  // namespace karvo::acl
