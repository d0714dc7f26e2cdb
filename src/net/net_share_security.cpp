// Share permissions: the DACL of a share's descriptor, read and built (share_security.h).
#include <windows.h>
#include <lm.h>
#include <sddl.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>

#include "acl/simulated_service.h"
#include "core/raii.h"
#include "net/net_layer.h"
#include "net/share_security.h"

namespace karvo::net {

namespace {

struct LevelName {
  ShareLevel level;
  const char* name;
  DWORD mask;
};
constexpr LevelName kLevels[] = {
    {ShareLevel::read, "read", kShareRead},
    {ShareLevel::change, "change", kShareChange},
    {ShareLevel::full, "full", kShareFull},
    {ShareLevel::deny, "deny", kShareFull},
};

int bits(DWORD v) noexcept {
  int n = 0;
  for (; v; v &= v - 1) ++n;
  return n;
}

// The lookups' server: without the backslashes the simulation's query takes it without.
const wchar_t* bare_server(const wchar_t* server) noexcept {
  if (!server) return nullptr;
  while (*server == L'\\') ++server;
  return *server ? server : nullptr;
}

bool sid_text(PSID sid, std::wstring& out) noexcept {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return false;
  unique_local owner(text);
  try {
    out.assign(text);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// "DOMAIN\name", or the name alone when there is no domain.
bool qualified(const wchar_t* domain, const wchar_t* name, std::wstring& out) noexcept {
  try {
    out.clear();
    if (domain && *domain) {
      out.assign(domain);
      out += L'\\';
    }
    out += name ? name : L"";
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// The account's name for a SID: the simulation's, else the server's, else the SID's text.
bool account_of(const wchar_t* server, PSID sid, const std::wstring& text, std::wstring& out) noexcept {
  wchar_t* name = nullptr;
  wchar_t* domain = nullptr;
  if (acl::simulated_sid_lookup(sid, name, domain) == 0) {
    unique_local n(name), d(domain);
    return qualified(domain, name, out);
  }
  wchar_t name_buf[257], domain_buf[257];
  DWORD name_len = 257, domain_len = 257;
  SID_NAME_USE use = SidTypeUnknown;
  if (LookupAccountSidW(bare_server(server), sid, name_buf, &name_len, domain_buf, &domain_len, &use))
    return qualified(domain_buf, name_buf, out);
  // A SID is one account everywhere: one the server cannot name (a well-known one of a
  // server that does not say) may be named by this machine.
  name_len = domain_len = 257;
  if (server && LookupAccountSidW(nullptr, sid, name_buf, &name_len, domain_buf, &domain_len, &use))
    return qualified(domain_buf, name_buf, out);
  try {
    out = text;
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// The simulated service's query (absent from the system's netapi32): an account of a
// simulated server or domain as that server resolves it. 0 with the SID, 1332 when the
// simulated server holds no such name, kNotSimulated for a name it leaves to the system
// (or without the service).
DWORD simulated_lookup(const wchar_t* server, const wchar_t* name, unique_local& sid) noexcept {
  using Query = DWORD(WINAPI*)(LPCWSTR request, LPWSTR out, DWORD chars, LPDWORD needed);
  HMODULE netapi = GetModuleHandleW(L"netapi32.dll");
  const auto query =
      netapi ? reinterpret_cast<Query>(reinterpret_cast<void*>(GetProcAddress(netapi, "NetSimQuery"))) : nullptr;
  if (!query || std::wcspbrk(name, L"\t\n") || (server && std::wcspbrk(server, L"\t\n"))) return acl::kNotSimulated;
  try {
    const std::wstring request = std::wstring(L"lookupname\t") + (server ? server : L"") + L"\t" + name;
    std::vector<wchar_t> answer(512);
    DWORD needed = 0;
    DWORD status = query(request.c_str(), answer.data(), static_cast<DWORD>(answer.size()), &needed);
    if (status == 0 && needed > answer.size()) {
      answer.resize(needed);
      status = query(request.c_str(), answer.data(), static_cast<DWORD>(answer.size()), &needed);
    }
    if (status == ERROR_NONE_MAPPED) return ERROR_NONE_MAPPED;
    if (status != 0 || needed == 0 || needed > answer.size()) return acl::kNotSimulated;
    // "sid\tdomain\tname\tuse": the SID's text ends at the first tab
    std::wstring text(answer.data(), needed - 1);
    text.resize(text.find(L'\t') == std::wstring::npos ? text.size() : text.find(L'\t'));
    PSID parsed = nullptr;
    if (!ConvertStringSidToSidW(text.c_str(), &parsed)) return acl::kNotSimulated;
    sid.reset(parsed);
    return 0;
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

// The SID of an account (a SID's own text as it is), as LocalAlloc memory in `sid`.
DWORD lookup_sid(const wchar_t* server, const wchar_t* name, unique_local& sid) noexcept {
  if ((name[0] == L'S' || name[0] == L's') && name[1] == L'-') {
    PSID parsed = nullptr;
    if (ConvertStringSidToSidW(name, &parsed)) {
      sid.reset(parsed);
      return 0;
    }
  }
  if (const DWORD code = simulated_lookup(bare_server(server), name, sid); code != acl::kNotSimulated) return code;
  DWORD sid_size = 0, domain_size = 0;
  SID_NAME_USE use = SidTypeUnknown;
  if (LookupAccountNameW(bare_server(server), name, nullptr, &sid_size, nullptr, &domain_size, &use))
    return ERROR_NONE_MAPPED;  // a name that needs no SID cannot be one
  const DWORD first = GetLastError();
  if (first != ERROR_INSUFFICIENT_BUFFER) return first;
  unique_local made(LocalAlloc(LMEM_FIXED, sid_size ? sid_size : 1));
  unique_local domain(LocalAlloc(LMEM_FIXED, (domain_size + 1) * sizeof(wchar_t)));
  if (!made.get() || !domain.get()) return ERROR_NOT_ENOUGH_MEMORY;
  if (!LookupAccountNameW(bare_server(server), name, made.get(), &sid_size, static_cast<wchar_t*>(domain.get()),
                          &domain_size, &use)) {
    const DWORD code = GetLastError();
    return code;
  }
  sid.reset(made.release());
  return 0;
}

}  // namespace

const char* share_level_name(ShareLevel level) noexcept {
  for (const auto& l : kLevels)
    if (l.level == level) return l.name;
  return "read";
}

bool share_level_of(const char* name, ShareLevel& level) noexcept {
  for (const auto& l : kLevels)
    if (std::strcmp(l.name, name) == 0) {
      level = l.level;
      return true;
    }
  return false;
}

ShareLevel nearest_share_level(DWORD mask) noexcept {
  ShareLevel best = ShareLevel::read;
  int fewest = 33;
  for (const auto& l : kLevels) {
    if (l.level == ShareLevel::deny) continue;
    const int d = bits(mask ^ l.mask);
    if (d < fewest) {  // the levels go from the least: a tie keeps the lesser
      fewest = d;
      best = l.level;
    }
  }
  return best;
}

DWORD read_share_dacl(const wchar_t* server, PSECURITY_DESCRIPTOR sd, std::vector<ShareAce>& out,
                      bool& present) noexcept {
  out.clear();
  present = false;
  if (!sd) return 0;
  if (!IsValidSecurityDescriptor(sd)) return ERROR_INVALID_SECURITY_DESCR;
  BOOL has_dacl = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd, &has_dacl, &dacl, &defaulted)) return GetLastError();
  if (!has_dacl || !dacl) return 0;
  present = true;
  try {
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      void* ace = nullptr;
      if (!GetAce(dacl, i, &ace)) return GetLastError();
      const auto* header = static_cast<const ACE_HEADER*>(ace);
      if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_DENIED_ACE_TYPE) continue;
      // Both kinds are a header, a mask and the SID from SidStart on.
      const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
      PSID sid = const_cast<DWORD*>(&allowed->SidStart);
      ShareAce entry;
      entry.deny = header->AceType == ACCESS_DENIED_ACE_TYPE;
      entry.mask = allowed->Mask;
      if (!sid_text(sid, entry.sid)) return ERROR_NOT_ENOUGH_MEMORY;
      if (!account_of(server, sid, entry.sid, entry.account)) return ERROR_NOT_ENOUGH_MEMORY;
      out.push_back(std::move(entry));
    }
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  return 0;
}

DWORD share_account_sid(const wchar_t* server, const wchar_t* name, std::wstring& sid) noexcept {
  unique_local found;
  if (const DWORD code = lookup_sid(server, name, found)) return code;
  return sid_text(found.get(), sid) ? 0 : ERROR_NOT_ENOUGH_MEMORY;
}

DWORD make_share_descriptor(const wchar_t* server, const std::vector<ShareGrant>& grants, std::vector<BYTE>& sd,
                            std::wstring& failed) noexcept {
  try {
    struct Resolved {
      unique_local sid;
      ShareLevel level;
    };
    std::vector<Resolved> entries;
    entries.reserve(grants.size());
    DWORD acl_size = sizeof(ACL);
    for (const auto& g : grants) {
      unique_local sid;
      if (const DWORD code = lookup_sid(server, g.account.c_str(), sid)) {
        failed = g.account;
        return code;
      }
      // Two names of one account (Guests, BUILTIN\Guests) make one entry: deny wins, else
      // the wider level.
      bool merged = false;
      for (auto& e : entries)
        if (EqualSid(e.sid.get(), sid.get())) {
          if (e.level != ShareLevel::deny && (g.level == ShareLevel::deny || g.level > e.level)) e.level = g.level;
          merged = true;
        }
      if (merged) continue;
      acl_size += static_cast<DWORD>(sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid.get()));
      entries.push_back({std::move(sid), g.level});
    }
    // Deny entries first: the order the system checks them in.
    std::stable_partition(entries.begin(), entries.end(),
                          [](const Resolved& e) { return e.level == ShareLevel::deny; });
    std::vector<BYTE> acl_bytes((acl_size + 3) & ~3u);
    auto* acl = reinterpret_cast<PACL>(acl_bytes.data());
    if (!InitializeAcl(acl, static_cast<DWORD>(acl_bytes.size()), ACL_REVISION)) return GetLastError();
    for (const auto& e : entries) {
      const bool ok = e.level == ShareLevel::deny ? AddAccessDeniedAce(acl, ACL_REVISION, kShareFull, e.sid.get())
                                                  : AddAccessAllowedAce(acl, ACL_REVISION,
                                                                        e.level == ShareLevel::full     ? kShareFull
                                                                        : e.level == ShareLevel::change ? kShareChange
                                                                                                        : kShareRead,
                                                                        e.sid.get());
      if (!ok) return GetLastError();
    }
    SECURITY_DESCRIPTOR absolute;
    if (!InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION)) return GetLastError();
    if (!SetSecurityDescriptorDacl(&absolute, TRUE, acl, FALSE)) return GetLastError();
    DWORD length = 0;
    MakeSelfRelativeSD(&absolute, nullptr, &length);
    if (length == 0) return GetLastError();
    sd.assign(length, 0);
    if (!MakeSelfRelativeSD(&absolute, sd.data(), &length)) return GetLastError();
    return 0;
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

bool net_share_set_security(const wchar_t* server, const wchar_t* name, PSECURITY_DESCRIPTOR sd) noexcept {
  SHARE_INFO_1501 record{};
  record.shi1501_security_descriptor = sd;
  DWORD parm_err = 0;
  return finish(NetShareSetInfo(const_cast<wchar_t*>(server), const_cast<wchar_t*>(name), 1501,
                                reinterpret_cast<LPBYTE>(&record), &parm_err));
}

}  // namespace karvo::net
