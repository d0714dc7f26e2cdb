// karvo.ext entries for who runs the script: the account's and the computer's names in
// UTF-8, the groups of the running token, membership as the system decides it, and
// passwords from the system's cryptographic generator.
#include "core/raii.h"

#include <dsrole.h>
#include <sddl.h>

#include <new>
#include <string>
#include <vector>

#include "acl/simulated_service.h"
#include "core/ext.h"
#include "core/wide.h"
#include "net/net_ops.h"
#include "system/who.h"

namespace karvo {
namespace {

// computername() -> the computer's NetBIOS name (GetComputerNameW), UTF-8
int l_computername(lua_State* L) {
  wchar_t name[kWhoNameUnits];
  DWORD n = kWhoNameUnits;
  if (!GetComputerNameW(name, &n)) return push_failure(L, GetLastError(), "computername");
  push_wide(L, name);
  return 1;
}

// password([length [, classes]]) -> a password of `length` characters
int l_password(lua_State* L) {
  const lua_Number length_arg = luaL_optnumber(L, 1, kPasswordDefaultLength);
  if (!(length_arg >= 1 && length_arg <= kPasswordMaxLength) ||
      static_cast<lua_Number>(static_cast<int>(length_arg)) != length_arg)
    luaL_argerror(L, 1, lua_pushfstring(L, "length 1..%d expected", static_cast<int>(kPasswordMaxLength)));
  const size_t length = static_cast<size_t>(length_arg);
  unsigned classes = 0;
  if (!lua_isnoneornil(L, 2)) {
    luaL_checktype(L, 2, LUA_TTABLE);
    const int count = static_cast<int>(lua_objlen(L, 2));
    if (count == 0) luaL_argerror(L, 2, "at least one class expected");
    for (int i = 1; i <= count; ++i) {
      lua_rawgeti(L, 2, i);
      const char* s = lua_tostring(L, -1);
      const unsigned bit = lua_type(L, -1) == LUA_TSTRING ? password_class_bit(s) : 0;
      if (bit == 0)
        luaL_argerror(L, 2,
                      lua_pushfstring(L, "\"upper\", \"lower\", \"digit\" or \"symbol\" expected at [%d]", i));
      classes |= bit;
      lua_pop(L, 1);
    }
  } else {
    classes = kPasswordAllClasses;
  }
  if (password_class_count(classes) > length)
    luaL_argerror(L, 1, "length below the number of classes, each of which must appear");

  // The secret lives only in this buffer and in the Lua string; the buffer is wiped.
  char secret[kPasswordMaxLength];
  const unsigned long code = make_password(secret, length, classes);
  if (code != 0) {
    SecureZeroMemory(secret, sizeof secret);
    return push_failure(L, code, "password");
  }
  lua_pushlstring(L, secret, length);
  SecureZeroMemory(secret, sizeof secret);
  return 1;
}

// The token of the thread (impersonating) or else of the process; invalid on failure with
// the system's code in `code`.
unique_resource<traits::handle> open_own_token(unsigned long& code) {
  unique_resource<traits::handle> token;
  if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, token.put())) return token;
  if (GetLastError() != ERROR_NO_TOKEN) {
    code = GetLastError();
    return token;
  }
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) code = GetLastError();
  return token;
}

// One token information class in a buffer sized by the system's answer.
unsigned long token_information(HANDLE token, TOKEN_INFORMATION_CLASS what, std::vector<unsigned char>& out) {
  DWORD size = 0;
  if (!GetTokenInformation(token, what, nullptr, 0, &size) && GetLastError() != ERROR_INSUFFICIENT_BUFFER)
    return GetLastError();
  for (int attempt = 0; attempt < 4; ++attempt) {
    out.assign(size ? size : 1, 0);
    if (GetTokenInformation(token, what, out.data(), static_cast<DWORD>(out.size()), &size)) return 0;
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return GetLastError();
  }
  return ERROR_INSUFFICIENT_BUFFER;
}

// A token's SID as the script sees it: the string form and, where the system can name it,
// the name, the domain and the kind of account.
struct SidEntry {
  std::wstring sid;
  std::wstring name;
  std::wstring domain;
  bool named = false;
  const char* kind = "unknown";
  bool enabled = false;
};

bool describe_sid(PSID sid, SidEntry& e) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return false;
  e.sid = text;
  LocalFree(text);
  wchar_t name[kWhoNameUnits];
  wchar_t domain[kWhoNameUnits];
  DWORD n = kWhoNameUnits;
  DWORD d = kWhoNameUnits;
  SID_NAME_USE use = SidTypeUnknown;
  if (LookupAccountSidW(nullptr, sid, name, &n, domain, &d, &use)) {
    e.named = true;
    e.name = name;
    e.domain = domain;
    e.kind = sid_kind_name(static_cast<int>(use));
  }
  return true;
}

struct TokenFacts {
  SidEntry user;
  std::vector<SidEntry> groups;
};

// One line of the simulated logon's answer: "sid\tdomain\tname\tuse", use 0 for the
// logon SID, which has no name.
bool simulated_entry(const std::wstring& line, SidEntry& e) {
  const size_t a = line.find(L'\t');
  const size_t b = a == std::wstring::npos ? a : line.find(L'\t', a + 1);
  const size_t c = b == std::wstring::npos ? b : line.find(L'\t', b + 1);
  if (c == std::wstring::npos) return false;
  e.sid = line.substr(0, a);
  e.domain = line.substr(a + 1, b - a - 1);
  e.name = line.substr(b + 1, c - b - 1);
  const int use = static_cast<int>(wcstol(line.c_str() + c + 1, nullptr, 10));
  e.named = use != 0;
  e.kind = use != 0 ? sid_kind_name(use) : "logon";
  e.enabled = true;
  return !e.sid.empty();
}

// The simulated network's logon account in place of the process's token, where its DOMAIN
// file names one: true with the facts filled.
bool simulated_token(TokenFacts& facts) {
  std::wstring answer;
  if (acl::simulated_logon(answer) != 0) return false;
  TokenFacts made;
  size_t start = 0;
  bool first = true;
  while (start < answer.size()) {
    size_t end = answer.find(L'\n', start);
    if (end == std::wstring::npos) end = answer.size();
    SidEntry e;
    if (!simulated_entry(answer.substr(start, end - start), e)) return false;
    if (first)
      made.user = std::move(e);
    else
      made.groups.push_back(std::move(e));
    first = false;
    start = end + 1;
  }
  if (first || !made.user.named) return false;
  facts = std::move(made);
  return true;
}

unsigned long read_token(TokenFacts& facts) {
  if (simulated_token(facts)) return 0;
  unsigned long code = 0;
  const auto token = open_own_token(code);
  if (!token) return code;
  std::vector<unsigned char> buf;
  if ((code = token_information(token.get(), TokenUser, buf)) != 0) return code;
  if (!describe_sid(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, facts.user)) return GetLastError();
  facts.user.enabled = true;
  if ((code = token_information(token.get(), TokenGroups, buf)) != 0) return code;
  const auto* groups = reinterpret_cast<TOKEN_GROUPS*>(buf.data());
  for (DWORD i = 0; i < groups->GroupCount; ++i) {
    SidEntry e;
    if (!describe_sid(groups->Groups[i].Sid, e)) return GetLastError();
    const DWORD attributes = groups->Groups[i].Attributes;
    e.enabled = (attributes & SE_GROUP_ENABLED) != 0 && (attributes & SE_GROUP_USE_FOR_DENY_ONLY) == 0;
    if ((attributes & SE_GROUP_LOGON_ID) != 0) e.kind = "logon";
    facts.groups.push_back(std::move(e));
  }
  return 0;
}

// username() -> the account the thread runs as (GetUserNameW), UTF-8; on the simulated
// network the account its DOMAIN file logs on
int l_username(lua_State* L) {
  wchar_t name[kWhoNameUnits];
  bool simulated = false;
  bool short_of_memory = false;
  {
    TokenFacts facts;
    try {
      simulated = simulated_token(facts) && facts.user.name.size() < kWhoNameUnits;
    } catch (const std::bad_alloc&) {
      short_of_memory = true;
    }
    if (simulated) wmemcpy(name, facts.user.name.c_str(), facts.user.name.size() + 1);
  }
  if (short_of_memory) return push_failure(L, ERROR_NOT_ENOUGH_MEMORY, "username");
  if (simulated) {
    push_wide(L, name);
    return 1;
  }
  DWORD n = kWhoNameUnits;
  if (!GetUserNameW(name, &n)) return push_failure(L, GetLastError(), "username");
  push_wide(L, name);
  return 1;
}

// Whether an enabled group of the token is called `group` ("name" or "domain\\name"),
// names compared as the system compares account names.
bool token_names_group(const TokenFacts& facts, const wchar_t* group) {
  const wchar_t* slash = wcschr(group, L'\\');
  const std::wstring domain = slash ? std::wstring(group, slash) : std::wstring();
  const wchar_t* name = slash ? slash + 1 : group;
  for (const SidEntry& g : facts.groups) {
    if (!g.named || !g.enabled || !net::same_account_name(g.name.c_str(), name)) continue;
    if (!slash || net::same_account_name(g.domain.c_str(), domain.c_str())) return true;
  }
  return false;
}

void push_sid_entry(lua_State* L, const SidEntry& e, bool with_enabled) {
  lua_createtable(L, 0, 5);
  if (e.named) {
    push_wide(L, e.name.c_str(), static_cast<long>(e.name.size()));
    lua_setfield(L, -2, "name");
    push_wide(L, e.domain.c_str(), static_cast<long>(e.domain.size()));
    lua_setfield(L, -2, "domain");
  }
  push_wide(L, e.sid.c_str(), static_cast<long>(e.sid.size()));
  lua_setfield(L, -2, "sid");
  lua_pushstring(L, e.kind);
  lua_setfield(L, -2, "kind");
  if (with_enabled) {
    lua_pushboolean(L, e.enabled);
    lua_setfield(L, -2, "enabled");
  }
}

// token() -> {name, domain, sid, kind, groups = {{name, domain, sid, enabled, kind}, ...}}
int l_token(lua_State* L) {
  const int runner = push_protected_runner(L);
  int results = 0;
  unsigned long code = 0;
  int status = 0;
  {
    TokenFacts facts;
    try {
      code = read_token(facts);
    } catch (const std::bad_alloc&) {
      code = ERROR_NOT_ENOUGH_MEMORY;
    }
    if (code == 0) {
      auto push = [&facts](lua_State* S) {
        push_sid_entry(S, facts.user, false);
        lua_createtable(S, static_cast<int>(facts.groups.size()), 0);
        for (size_t i = 0; i < facts.groups.size(); ++i) {
          push_sid_entry(S, facts.groups[i], true);
          lua_rawseti(S, -2, static_cast<int>(i + 1));
        }
        lua_setfield(S, -2, "groups");
        return 1;
      };
      status = call_protected(L, runner, push);
      results = 1;
    }
  }
  if (status != 0) lua_error(L);
  if (code != 0) return push_failure(L, code, "token");
  return results;
}

// Membership in the simulated logon's token: by name as the system compares names, else by
// the SID the group resolves to (the simulated network's, else the system's).
unsigned long simulated_membership(const TokenFacts& facts, const wchar_t* group, BOOL& member) {
  member = FALSE;
  if (token_names_group(facts, group)) {
    member = TRUE;
    return 0;
  }
  std::wstring text;
  PSID sim_sid = nullptr;
  wchar_t* sim_domain = nullptr;
  unsigned long code = acl::simulated_name_lookup(nullptr, group, sim_sid, sim_domain);
  if (code == 0) {
    LPWSTR s = nullptr;
    if (ConvertSidToStringSidW(sim_sid, &s)) {
      text = s;
      LocalFree(s);
    } else {
      code = GetLastError();
    }
    LocalFree(sim_sid);
    LocalFree(sim_domain);
    if (code != 0) return code;
  } else {
    if (code != acl::kNotSimulated) return code;
    std::vector<unsigned char> sid;
    if ((code = lookup_group_sid(group, sid)) != 0) return code;
    LPWSTR s = nullptr;
    if (!ConvertSidToStringSidW(sid.data(), &s)) return GetLastError();
    text = s;
    LocalFree(s);
  }
  for (const SidEntry& g : facts.groups)
    if (g.enabled && g.sid == text) member = TRUE;
  return 0;
}

// ismember(group) -> whether the running token holds the group enabled (CheckTokenMembership);
// the group is a SID string ("S-1-5-32-544") or an account name the system looks up.
int l_ismember(lua_State* L) {
  size_t size = 0;
  const char* group = check_utf8(L, 1, &size);
  if (size == 0) luaL_argerror(L, 1, "group name or SID expected");
  const wchar_t* wide = push_wide_copy(L, group, size);
  unsigned long code = 0;
  BOOL member = FALSE;
  bool simulated = false;
  {
    TokenFacts facts;
    try {
      simulated = simulated_token(facts);
      if (simulated) code = simulated_membership(facts, wide, member);
    } catch (const std::bad_alloc&) {
      simulated = true;  // reported, not answered from the process's token instead
      code = ERROR_NOT_ENOUGH_MEMORY;
    }
  }
  if (!simulated) {
    std::vector<unsigned char> sid;
    code = lookup_group_sid(wide, sid);
    if (code == 0 && !CheckTokenMembership(nullptr, sid.data(), &member)) code = GetLastError();
    if (code == ERROR_NONE_MAPPED) {
      // A name the lookup cannot map may still be one the system gave a group of the
      // token when it named its SID (a local group Wine's lookup lacks, a domain group
      // while no controller answers): the token's own names decide then.
      TokenFacts facts;
      unsigned long read = 0;
      try {
        read = read_token(facts);
      } catch (const std::bad_alloc&) {
        read = ERROR_NOT_ENOUGH_MEMORY;
      }
      if (read == 0 && token_names_group(facts, wide)) {
        member = TRUE;
        code = 0;
      }
    }
  }
  if (code != 0) return push_failure(L, code, group);
  lua_pushboolean(L, member);
  return 1;
}

struct role_info {
  using type = PDSROLE_PRIMARY_DOMAIN_INFO_BASIC;
  static type invalid() noexcept { return nullptr; }
  static void close(type p) noexcept { DsRoleFreeMemory(p); }
};

const char* machine_role_name(DSROLE_MACHINE_ROLE role) {
  switch (role) {
    case DsRole_RoleStandaloneWorkstation:
    case DsRole_RoleMemberWorkstation: return "workstation";
    case DsRole_RoleStandaloneServer: return "server";
    case DsRole_RoleMemberServer: return "member server";
    case DsRole_RoleBackupDomainController:
    case DsRole_RolePrimaryDomainController: return "domain controller";
    default: return "unknown";
  }
}

struct MachineFacts {
  wchar_t name[kWhoNameUnits] = {};
  std::wstring dnsname;
  std::wstring domain;
  std::wstring dnsdomain;
  bool joined = false;
  const char* role = "unknown";
};

// A GetComputerNameExW form; empty when the system keeps none.
unsigned long computer_name_ex(COMPUTER_NAME_FORMAT format, std::wstring& out) {
  DWORD n = 0;
  if (!GetComputerNameExW(format, nullptr, &n) && GetLastError() != ERROR_MORE_DATA) return GetLastError();
  std::vector<wchar_t> buf(n + 1);
  n = static_cast<DWORD>(buf.size());
  if (!GetComputerNameExW(format, buf.data(), &n)) return GetLastError();
  out.assign(buf.data(), n);
  return 0;
}

unsigned long read_machine(MachineFacts& m) {
  DWORD n = kWhoNameUnits;
  if (!GetComputerNameW(m.name, &n)) return GetLastError();
  if (const unsigned long code = computer_name_ex(ComputerNameDnsFullyQualified, m.dnsname)) return code;
  unique_resource<role_info> info;
  const DWORD code = DsRoleGetPrimaryDomainInformation(nullptr, DsRolePrimaryDomainInfoBasic,
                                                       reinterpret_cast<PBYTE*>(info.put()));
  if (code != 0) return code;
  const auto* b = info.get();
  m.role = machine_role_name(b->MachineRole);
  m.joined = b->MachineRole != DsRole_RoleStandaloneWorkstation && b->MachineRole != DsRole_RoleStandaloneServer;
  if (b->DomainNameFlat) m.domain = b->DomainNameFlat;
  if (m.joined && b->DomainNameDns) m.dnsdomain = b->DomainNameDns;
  return 0;
}

// machine() -> {name, dnsname, domain, dnsdomain, joined, role}
int l_machine(lua_State* L) {
  const int runner = push_protected_runner(L);
  unsigned long code = 0;
  int status = 0;
  {
    MachineFacts m;
    try {
      code = read_machine(m);
    } catch (const std::bad_alloc&) {
      code = ERROR_NOT_ENOUGH_MEMORY;
    }
    if (code == 0) {
      auto push = [&m](lua_State* S) {
        lua_createtable(S, 0, 6);
        push_wide(S, m.name);
        lua_setfield(S, -2, "name");
        const struct {
          const char* field;
          const std::wstring& value;
        } texts[] = {{"dnsname", m.dnsname}, {"domain", m.domain}, {"dnsdomain", m.dnsdomain}};
        for (const auto& t : texts) {
          if (t.value.empty()) continue;
          push_wide(S, t.value.c_str(), static_cast<long>(t.value.size()));
          lua_setfield(S, -2, t.field);
        }
        lua_pushboolean(S, m.joined);
        lua_setfield(S, -2, "joined");
        lua_pushstring(S, m.role);
        lua_setfield(S, -2, "role");
        return 1;
      };
      status = call_protected(L, runner, push);
    }
  }
  if (status != 0) lua_error(L);
  if (code != 0) return push_failure(L, code, "machine");
  return 1;
}

}  // namespace

const char* sid_kind_name(int use) noexcept {
  switch (use) {
    case SidTypeUser: return "user";
    case SidTypeGroup: return "group";
    case SidTypeDomain: return "domain";
    case SidTypeAlias: return "alias";
    case SidTypeWellKnownGroup: return "wellknown";
    case SidTypeDeletedAccount: return "deleted";
    case SidTypeInvalid: return "invalid";
    case SidTypeComputer: return "computer";
    case 10: return "label";  // SidTypeLabel, from Vista on
    default: return "unknown";
  }
}

unsigned long lookup_group_sid(const wchar_t* group, std::vector<unsigned char>& sid) noexcept {
  try {
    // "S-" and digits: the string form of a SID, taken as it is.
    if ((group[0] == L'S' || group[0] == L's') && group[1] == L'-') {
      PSID parsed = nullptr;
      if (ConvertStringSidToSidW(group, &parsed)) {
        const DWORD n = GetLengthSid(parsed);
        sid.assign(static_cast<unsigned char*>(parsed), static_cast<unsigned char*>(parsed) + n);
        LocalFree(parsed);
        return 0;
      }
    }
    DWORD n = 0;
    DWORD d = 0;
    SID_NAME_USE use = SidTypeUnknown;
    if (!LookupAccountNameW(nullptr, group, nullptr, &n, nullptr, &d, &use) &&
        GetLastError() != ERROR_INSUFFICIENT_BUFFER)
      return GetLastError();
    sid.assign(n ? n : 1, 0);
    std::vector<wchar_t> domain(d ? d : 1);
    if (!LookupAccountNameW(nullptr, group, sid.data(), &n, domain.data(), &d, &use)) return GetLastError();
    return 0;
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

const luaL_Reg kWhoExt[] = {
    {"username", l_username}, {"computername", l_computername}, {"password", l_password},
    {"token", l_token},       {"ismember", l_ismember},         {"machine", l_machine},
    {nullptr, nullptr},
};

}  // namespace karvo
