// The one door through which the ACL tool reads a file's security descriptor and writes
// a file's DACL. By default it is the system's GetFileSecurityW and SetFileSecurityW; a
// test installs a store of its own (Wine keeps no DACL that a program writes).
#pragma once

#include <windows.h>

namespace karvo::acl {

struct SecurityStore {
  // As GetFileSecurityW: 0 when the descriptor fitted into sd (size bytes), else the
  // error code; needed receives the size the descriptor takes.
  DWORD (*read)(void* context, const wchar_t* path, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR sd,
                DWORD size, DWORD* needed) noexcept;
  // As SetFileSecurityW with DACL_SECURITY_INFORMATION: 0 or the error code.
  DWORD (*write_dacl)(void* context, const wchar_t* path, PSECURITY_DESCRIPTOR sd) noexcept;
  void* context;
};

// Installs a store; null puts the system's back.
void install_security_store(const SecurityStore* store) noexcept;
// The store in use (never null).
[[nodiscard]] const SecurityStore* current_security_store() noexcept;

[[nodiscard]] DWORD store_read(const wchar_t* path, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR sd, DWORD size,
                               DWORD* needed) noexcept;
[[nodiscard]] DWORD store_write_dacl(const wchar_t* path, PSECURITY_DESCRIPTOR sd) noexcept;

}  // namespace karvo::acl
