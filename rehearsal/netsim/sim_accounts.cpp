// Names and SIDs of the simulated accounts and groups, for the queries "lookupname" and
// "lookupsid" of NetSimQuery: a process that loads this netapi32.dll resolves the
// simulated network's accounts as Windows resolves a domain's. A machine's SID is
// S-1-5-21 and three numbers hashed from its name (a controller's is its domain's, so it
// is the same for every run of a DOMAIN file); this workstation's is the one Wine gives
// its current user, so the owner of every file keeps its name. An account's SID is its
// machine's SID and its RID; a built-in local group's is S-1-5-32 and its RID.
#include "sim_accounts.h"

#include <cwchar>

namespace netsim {

namespace {

constexpr uint32_t kUseUser = 1;   // SidTypeUser
constexpr uint32_t kUseGroup = 2;  // SidTypeGroup: a global group
constexpr uint32_t kUseAlias = 4;  // SidTypeAlias: a local group

uint32_t fnv(const std::wstring& text, uint32_t seed) {
  uint32_t h = 2166136261u ^ seed;
  for (wchar_t c : text) {
    const wchar_t u = (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - 32) : c;
    h = (h ^ static_cast<uint32_t>(u & 0xFF)) * 16777619u;
    h = (h ^ static_cast<uint32_t>(u >> 8)) * 16777619u;
  }
  return h;
}

std::wstring hashed_sid(const std::wstring& name) {
  return L"S-1-5-21-" + std::to_wstring(fnv(name, 1)) + L"-" + std::to_wstring(fnv(name, 2)) + L"-" +
         std::to_wstring(fnv(name, 3));
}

// The SID Wine gives this workstation's accounts: that of the process's own user (the
// token's: an account lookup would start a worker thread of Wine's for the process's life),
// without the RID.
std::wstring workstation_sid() {
  HANDLE token = nullptr;
  alignas(void*) BYTE info[512];
  DWORD length = 0;
  bool ok = false;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    ok = GetTokenInformation(token, TokenUser, info, sizeof info, &length) != 0;
    CloseHandle(token);
  }
  if (ok) {
    PSID sid = reinterpret_cast<TOKEN_USER*>(info)->User.Sid;
    const BYTE count = *GetSidSubAuthorityCount(sid);
    const SID_IDENTIFIER_AUTHORITY* a = GetSidIdentifierAuthority(sid);
    if (count >= 2 && a->Value[5] == 5 && *GetSidSubAuthority(sid, 0) == 21) {
      std::wstring text = L"S-1-5";
      for (BYTE i = 0; i + 1 < count; ++i) text += L"-" + std::to_wstring(*GetSidSubAuthority(sid, i));
      return text;
    }
  }
  return hashed_sid(computer_name());
}

// The machine whose accounts a server holds: a controller holds its domain's.
std::wstring machine_sid(const Server& s) {
  if (s.is_dc) return hashed_sid(s.domain);
  if (s.name.empty()) return workstation_sid();
  return hashed_sid(s.name);
}

// The name a server's accounts go by: the domain's for a controller, else the machine's.
std::wstring account_domain(const Server& s) {
  if (s.is_dc) return s.domain;
  return s.name.empty() ? computer_name() : s.name;
}

bool is_builtin(const Group& g) { return g.rid >= 544 && g.rid < 1000 && well_known_group_rid(g.name, true) == g.rid; }

Server* controller_of(World& w, const std::wstring& domain) {
  for (auto& s : w.servers)
    if (s.is_dc && same_name(s.domain, domain)) return &s;
  return nullptr;
}

Server* server_named(World& w, const std::wstring& name) {
  if (name.empty()) return &w.servers[0];
  if (same_name(name, computer_name())) return &w.servers[0];
  for (auto& s : w.servers)
    if (!s.name.empty() && same_name(s.name, name)) return &s;
  return nullptr;
}

// The answer "sid\tdomain\tname\tuse".
std::wstring found(const std::wstring& sid, const std::wstring& domain, const std::wstring& name, uint32_t use) {
  return sid + L"\t" + domain + L"\t" + name + L"\t" + std::to_wstring(use);
}

// An account or (non-built-in) group of the server's own account domain.
bool in_account_domain(Server& s, const std::wstring& name, std::wstring& out) {
  for (const auto& a : s.accounts)
    if (same_name(a.name, name)) {
      out = found(machine_sid(s) + L"-" + std::to_wstring(a.user_id), account_domain(s), a.name, kUseUser);
      return true;
    }
  for (const auto& g : s.global_groups)
    if (same_name(g.name, name)) {
      out = found(machine_sid(s) + L"-" + std::to_wstring(g.rid), account_domain(s), g.name, kUseGroup);
      return true;
    }
  for (const auto& g : s.local_groups)
    if (!is_builtin(g) && same_name(g.name, name)) {
      out = found(machine_sid(s) + L"-" + std::to_wstring(g.rid), account_domain(s), g.name, kUseAlias);
      return true;
    }
  return false;
}

bool in_builtin(Server& s, const std::wstring& name, std::wstring& out) {
  for (const auto& g : s.local_groups)
    if (is_builtin(g) && same_name(g.name, name)) {
      out = found(L"S-1-5-32-" + std::to_wstring(g.rid), L"BUILTIN", g.name, kUseAlias);
      return true;
    }
  return false;
}

// The well-known accounts every machine has, as Windows names them: a simulated server
// resolves them as a real one would (Wine's own lookup does not reach a simulated server).
struct WellKnown {
  const wchar_t* sid;
  const wchar_t* domain;
  const wchar_t* name;
};
constexpr WellKnown kWellKnown[] = {
    {L"S-1-1-0", L"", L"Everyone"},
    {L"S-1-3-0", L"", L"CREATOR OWNER"},
    {L"S-1-5-2", L"NT AUTHORITY", L"NETWORK"},
    {L"S-1-5-4", L"NT AUTHORITY", L"INTERACTIVE"},
    {L"S-1-5-11", L"NT AUTHORITY", L"Authenticated Users"},
    {L"S-1-5-18", L"NT AUTHORITY", L"SYSTEM"},
};
constexpr uint32_t kUseWellKnown = 5;  // SidTypeWellKnownGroup

bool well_known(const std::wstring& domain, const std::wstring& name, std::wstring& out) {
  for (const auto& k : kWellKnown)
    if (same_name(name, k.name) && (domain.empty() || same_name(domain, k.domain))) {
      out = found(k.sid, k.domain, k.name, kUseWellKnown);
      return true;
    }
  return false;
}

}  // namespace

DWORD lookup_name(World& w, const std::wstring& system, const std::wstring& account, std::wstring& out) {
  Server* at = server_named(w, system);
  if (!at) return kNotSimulated;
  // A simulated server other than this workstation is the only one that can answer for its
  // names: what it does not hold does not map (1332), as a real server answers. This
  // workstation's other names are Wine's to resolve.
  const DWORD missing = at == &w.servers[0] ? kNotSimulated : kNoneMapped;
  const size_t cut = account.find(L'\\');
  if (cut != std::wstring::npos) {
    const std::wstring domain = account.substr(0, cut), name = account.substr(cut + 1);
    if (same_name(domain, L"BUILTIN")) return in_builtin(*at, name, out) ? 0 : missing;
    if (same_name(domain, L"NT AUTHORITY")) return well_known(domain, name, out) ? 0 : missing;
    // a domain, through its controller; or a machine of the network by its name
    if (Server* dc = controller_of(w, domain)) return in_account_domain(*dc, name, out) ? 0 : kNoneMapped;
    if (Server* s = server_named(w, domain)) return in_account_domain(*s, name, out) ? 0 : kNoneMapped;
    return missing;
  }
  // A bare name as Windows looks it up: the built-in domain, the machine's own accounts,
  // then the domain the machine belongs to.
  if (well_known(L"", account, out) || in_builtin(*at, account, out) || in_account_domain(*at, account, out)) return 0;
  if (!at->domain.empty() && !at->is_dc)
    if (Server* dc = controller_of(w, at->domain))
      if (in_account_domain(*dc, account, out)) return 0;
  return missing;
}

DWORD lookup_sid(World& w, const std::wstring& sid, std::wstring& out) {
  for (const auto& k : kWellKnown)
    if (sid == k.sid) return out = std::wstring(k.domain) + L"\t" + k.name + L"\t" + std::to_wstring(kUseWellKnown), 0;
  const size_t cut = sid.find_last_of(L'-');
  if (cut == std::wstring::npos) return kNotSimulated;
  const std::wstring prefix = sid.substr(0, cut);
  const uint32_t rid = static_cast<uint32_t>(wcstoul(sid.c_str() + cut + 1, nullptr, 10));
  if (prefix == L"S-1-5-32") {
    for (const auto& g : w.servers[0].local_groups)
      if (is_builtin(g) && g.rid == rid) return out = L"BUILTIN\t" + g.name + L"\t" + std::to_wstring(kUseAlias), 0;
    return kNotSimulated;
  }
  if (prefix.compare(0, 9, L"S-1-5-21-") != 0) return kNotSimulated;
  for (auto& s : w.servers) {
    if (machine_sid(s) != prefix) continue;
    for (const auto& a : s.accounts)
      if (a.user_id == rid) return out = account_domain(s) + L"\t" + a.name + L"\t" + std::to_wstring(kUseUser), 0;
    for (const auto& g : s.global_groups)
      if (g.rid == rid) return out = account_domain(s) + L"\t" + g.name + L"\t" + std::to_wstring(kUseGroup), 0;
    for (const auto& g : s.local_groups)
      if (!is_builtin(g) && g.rid == rid)
        return out = account_domain(s) + L"\t" + g.name + L"\t" + std::to_wstring(kUseAlias), 0;
  }
  return kNotSimulated;
}

}  // namespace netsim
