// The ACL tool's way to the simulated network service. Where the netapi32.dll this
// process loaded is the rehearsal kit's and the tests' simulation (it exports the private
// query NetSimQuery, which the system's netapi32 does not have), account names and file
// DACLs are the simulated world's: its accounts and groups resolve to their SIDs and back,
// and a DACL written to a file reads back as written (Wine keeps only mode bits). On
// Windows the query is never there, and every call below answers kNotSimulated at once.
#pragma once

#include <windows.h>

namespace karvo::acl {

constexpr DWORD kNotSimulated = 0xFFFFFFFFu;

// True when the simulated service is loaded.
[[nodiscard]] bool simulated_service() noexcept;

// A name ("DOMAIN\name" or bare) as seen from `system` (null: this machine): 0 with a
// LocalAlloc SID and domain name (the caller frees both), kNotSimulated when the service is
// absent or holds no such account, or an error code.
[[nodiscard]] DWORD simulated_name_lookup(const wchar_t* system, const wchar_t* name, PSID& sid,
                                          wchar_t*& domain) noexcept;
// A SID: 0 with LocalAlloc name and domain, or kNotSimulated, or an error code.
[[nodiscard]] DWORD simulated_sid_lookup(PSID sid, wchar_t*& name, wchar_t*& domain) noexcept;

// The security store's two calls over the simulated DACL store: as GetFileSecurityW (the
// file's own descriptor, with the DACL, its protection and the owner last written in place
// of Wine's) and as the store's write (kept in the store; the file's mode is left alone).
// The store refuses an owner the process may not give (ERROR_INVALID_OWNER), as the
// system does.
[[nodiscard]] DWORD simulated_read(const wchar_t* path, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR sd, DWORD size,
                                   DWORD* needed) noexcept;
[[nodiscard]] DWORD simulated_write(const wchar_t* path, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR sd) noexcept;

}  // namespace karvo::acl
