// The test queries of the simulated network, exported from our netapi32.dll as the one
// extra entry NetSimQuery: a text request in, a text answer out (fields split by tabs,
// records by line feeds). The Lua probe netsim.dll and the tests parse the answers.
#include <windows.h>
#include <sddl.h>

#include <cwchar>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim_accounts.h"
#include "world.h"

using namespace netsim;

namespace {

std::wstring clean(const std::wstring& s) {
  std::wstring out = s;
  for (auto& c : out)
    if (c == L'\t' || c == L'\n') c = L' ';
  return out;
}

Server* find_server(World& w, const std::wstring& name) {
  if (name.empty()) return &w.servers[0];
  for (auto& s : w.servers)
    if (!s.name.empty() && same_name(s.name, name)) return &s;
  return nullptr;
}

std::wstring field(const wchar_t* k, const std::wstring& v) { return std::wstring(k) + L"\t" + clean(v) + L"\n"; }
std::wstring field(const wchar_t* k, uint32_t v) { return std::wstring(k) + L"\t" + std::to_wstring(v) + L"\n"; }

constexpr DWORD kNotFound = 2;

// ---- a whole network in and out, for the rehearsal kit ------------------------------------

std::wstring label(const Server& s) { return s.name.empty() ? computer_name() : s.name; }

const wchar_t* role_of(const Server& s) {
  if (s.is_dc) return L"controller";
  if (s.type & 0x8000) return L"server";
  return L"workstation";
}

std::wstring hex(const std::vector<uint8_t>& bytes) {
  static const wchar_t digits[] = L"0123456789abcdef";
  std::wstring out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// A name for a SID in a share's list: the simulation's account or well-known name, else
// the SID's text.
std::wstring sid_label(World& w, PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return L"?";
  std::wstring t = text;
  LocalFree(text);
  std::wstring answer;
  if (lookup_sid(w, t, answer) == 0) {
    const std::vector<std::wstring> f = split(answer, L'\t');  // domain, name, use
    if (f.size() >= 2) return f[0].empty() ? f[1] : f[0] + L"\\" + f[1];
  }
  return t;
}

// A share's permission list: "allow Everyone 0x1200A9; deny BUILTIN\Guests 0x1F01FF", in
// the list's order; "-" for a share without a descriptor (or with a null DACL).
std::wstring describe_security(World& w, const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return L"-";
  auto* sd = const_cast<uint8_t*>(bytes.data());
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!IsValidSecurityDescriptor(sd) || !GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present ||
      !dacl)
    return L"-";
  std::wstring out;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) break;
    const auto* h = static_cast<const ACE_HEADER*>(ace);
    if (h->AceType != ACCESS_ALLOWED_ACE_TYPE && h->AceType != ACCESS_DENIED_ACE_TYPE) continue;
    const auto* a = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    wchar_t mask[16];
    swprintf(mask, 16, L"0x%lX", static_cast<unsigned long>(a->Mask));
    if (!out.empty()) out += L"; ";
    out += h->AceType == ACCESS_DENIED_ACE_TYPE ? L"deny " : L"allow ";
    out += sid_label(w, const_cast<DWORD*>(&a->SidStart));
    out += L" ";
    out += mask;
  }
  return out;
}

// A share's descriptor from the tests' text: "-" none, "null" a null DACL, else entries
// "allow|deny <SID> <mask>" split by "; " (an empty text: an empty DACL). False for a text
// that is none of these.
bool share_dacl(const std::wstring& text, std::vector<uint8_t>& out) {
  out.clear();
  if (text == L"-") return true;
  std::vector<std::vector<uint8_t>> sids;
  std::vector<std::pair<bool, DWORD>> kinds;
  if (text != L"null" && !text.empty()) {
    for (const auto& item : split(text, L';')) {
      std::vector<std::wstring> f = split(item[0] == L' ' ? item.substr(1) : item, L' ');
      if (f.size() != 3 || (f[0] != L"allow" && f[0] != L"deny")) return false;
      PSID sid = nullptr;
      if (!ConvertStringSidToSidW(f[1].c_str(), &sid)) return false;
      const auto* p = static_cast<const uint8_t*>(sid);
      sids.emplace_back(p, p + GetLengthSid(sid));
      LocalFree(sid);
      kinds.emplace_back(f[0] == L"deny", static_cast<DWORD>(wcstoul(f[2].c_str(), nullptr, 0)));
    }
  }
  std::vector<uint8_t> acl_bytes(sizeof(ACL) + sids.size() * (sizeof(ACCESS_ALLOWED_ACE) + 68));
  auto* acl = reinterpret_cast<PACL>(acl_bytes.data());
  if (!InitializeAcl(acl, static_cast<DWORD>(acl_bytes.size()), ACL_REVISION)) return false;
  for (size_t i = 0; i < sids.size(); ++i) {
    PSID sid = sids[i].data();
    const BOOL ok = kinds[i].first ? AddAccessDeniedAce(acl, ACL_REVISION, kinds[i].second, sid)
                                   : AddAccessAllowedAce(acl, ACL_REVISION, kinds[i].second, sid);
    if (!ok) return false;
  }
  SECURITY_DESCRIPTOR sd;
  if (!InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&sd, TRUE, text == L"null" ? nullptr : acl, FALSE))
    return false;
  DWORD length = 0;
  MakeSelfRelativeSD(&sd, nullptr, &length);
  if (length == 0) return false;
  out.assign(length, 0);
  return MakeSelfRelativeSD(&sd, out.data(), &length) != 0;
}

// One line per thing, fields split by tabs. A password is never part of it: only a stamp
// that changes whenever one is set (the salt, which tells nothing of the password).
std::wstring dump(const World& w) {
  std::wstring out;
  auto line = [&](std::initializer_list<std::wstring> fields) {
    bool first = true;
    for (const auto& f : fields) {
      if (!first) out += L"\t";
      out += clean(f);
      first = false;
    }
    out += L"\n";
  };
  for (const auto& s : w.servers) {
    const std::wstring at = label(s);
    line({L"server", at, s.domain, role_of(s), std::to_wstring(s.min_password_length)});
    for (const auto& a : s.accounts)
      line({L"user", at, a.name, a.full_name, a.comment, a.profile, a.script_path, a.home_drive, a.home_dir,
            std::to_wstring(a.priv), std::to_wstring(a.flags), hex(a.salt)});
    for (int local = 1; local >= 0; --local)
      for (const auto& g : local ? s.local_groups : s.global_groups) {
        const wchar_t* scope = local ? L"local" : L"global";
        line({L"group", at, scope, g.name, g.comment});
        for (const auto& m : g.members) line({L"member", at, scope, g.name, m});
      }
    for (const auto& sh : s.shares)
      line({L"share", at, sh.name, std::to_wstring(sh.type), sh.path, sh.remark,
            describe_security(const_cast<World&>(w), sh.security)});
  }
  for (const auto& c : w.connections) line({L"connection", c.local, c.remote});
  if (!w.logon.empty()) line({L"logon", w.logon});
  for (const auto& m : w.messages) line({L"message", m.server, m.to, m.from, m.text});
  return out;
}

// The RIDs of the accounts every machine has; 0 for another name.
uint32_t builtin_account_rid(const std::wstring& name) {
  if (same_name(name, L"Administrator")) return 500;
  if (same_name(name, L"Guest")) return 501;
  if (same_name(name, L"krbtgt")) return 502;
  return 0;
}

uint32_t type_of_role(const std::wstring& role) {
  if (role == L"controller") return 0x100B;  // SV_TYPE_DOMAIN_CTRL and the rest
  if (role == L"server") return 0x9003;      // SV_TYPE_SERVER_NT
  return 0x1003;
}

// Builds a world from lines of the dump's kind: "server name domain role minpassword" (an
// empty name is this workstation), then its "user", "localgroup" / "globalgroup" (each
// followed by its "member" lines) and "share" lines; "logon account" anywhere names the
// account the scripts run as, which must be one of the network's. A network without this workstation
// gets the seeded one.
bool load(const std::wstring& text, World& w, std::wstring& error) {
  w = World{};
  Server* s = nullptr;
  Group* g = nullptr;
  bool g_local = false;
  bool have_local = false;
  size_t number = 0;
  for (const auto& raw : split(text, L'\n')) {
    ++number;
    if (raw.empty()) continue;
    const std::vector<std::wstring> f = split(raw, L'\t');
    auto at = [&](size_t i) { return i < f.size() ? f[i] : std::wstring(); };
    const std::wstring& kind = f[0];
    if (kind == L"logon") {
      w.logon = at(1);
      continue;
    }
    if (kind == L"server") {
      Server n;
      n.name = at(1);
      n.domain = at(2);
      n.type = type_of_role(at(3));
      n.is_dc = at(3) == L"controller" ? 1 : 0;
      n.min_password_length = static_cast<uint32_t>(wcstoul(at(4).c_str(), nullptr, 10));
      if (n.is_dc && n.domain.empty()) return error = L"a controller needs its domain", false;
      if (n.name.empty()) {
        if (have_local) return error = L"this workstation twice", false;
        n.next_rid = 1001;  // 1000 is Wine's own current user, the owner of its files
        have_local = true;
        w.servers.insert(w.servers.begin(), n);
        s = &w.servers.front();
      } else {
        w.servers.push_back(n);
        s = &w.servers.back();
      }
      g = nullptr;
      continue;
    }
    if (!s) return error = L"line " + std::to_wstring(number) + L": no server yet", false;
    if (kind == L"user") {
      Account a;
      a.name = at(1);
      a.full_name = at(2);
      a.comment = at(3);
      a.profile = at(4);
      a.script_path = at(5);
      a.home_drive = at(6);
      a.home_dir = at(7);
      a.priv = static_cast<uint32_t>(wcstoul(at(8).c_str(), nullptr, 10));
      a.flags = static_cast<uint32_t>(wcstoul(at(9).c_str(), nullptr, 10));
      a.user_id = at(10).empty() ? builtin_account_rid(a.name) : static_cast<uint32_t>(wcstoul(at(10).c_str(), nullptr, 10));
      if (a.user_id == 0) a.user_id = s->next_rid++;
      a.last_logon = static_cast<uint32_t>(wcstoul(at(11).c_str(), nullptr, 10));
      a.num_logons = static_cast<uint32_t>(wcstoul(at(12).c_str(), nullptr, 10));
      if (a.user_id >= s->next_rid) s->next_rid = a.user_id + 1;
      s->accounts.push_back(a);
    } else if (kind == L"localgroup" || kind == L"globalgroup") {
      auto& groups = kind == L"localgroup" ? s->local_groups : s->global_groups;
      groups.push_back(Group{at(1), at(2), {}});
      g = &groups.back();
      g_local = kind == L"localgroup";
    } else if (kind == L"member") {
      if (!g) return error = L"line " + std::to_wstring(number) + L": a member outside a group", false;
      std::wstring m = at(1);
      if (g_local && m.find(L'\\') == std::wstring::npos)
        m = (s->is_dc ? s->domain : s->name.empty() ? computer_name() : s->name) + L"\\" + m;
      g->members.push_back(m);
    } else if (kind == L"share") {
      Share sh;
      sh.name = at(1);
      sh.type = static_cast<uint32_t>(wcstoul(at(2).c_str(), nullptr, 10));
      sh.path = at(3);
      sh.remark = at(4);
      sh.permissions = 0x7F;
      s->shares.push_back(sh);
    } else {
      return error = L"line " + std::to_wstring(number) + L": unknown kind " + kind, false;
    }
  }
  if (!have_local) w.servers.insert(w.servers.begin(), seed_world().servers.front());
  for (auto& srv : w.servers) assign_group_rids(srv);
  std::wstring user;
  if (!w.logon.empty() && (lookup_name(w, L"", w.logon, user) != 0 || split(user, L'\t').back() != L"1"))
    return error = L"logon " + w.logon + L" names no account of the network", false;
  return true;
}

// Answers the request into out; the status is 0 or kNotFound.
DWORD answer(const std::vector<std::wstring>& req, std::wstring& out) {
  const std::wstring& what = req[0];
  auto arg = [&](size_t i) { return i < req.size() ? req[i] : std::wstring(); };
  Lock lock;
  if (what == L"reset") {
    reset_partition();
    release_dacl_links();
    return 0;
  }
  if (what == L"counter") {
    out = std::to_wstring(read_counter(arg(1).c_str()));
    return 0;
  }
  if (what == L"calls") {
    out = std::to_wstring(read_call_count(arg(1).c_str()));
    return 0;
  }
  if (what == L"record") {
    out = read_record();
    return 0;
  }
  if (what == L"computer") {
    out = computer_name();
    return 0;
  }
  if (what == L"load") {
    World w;
    std::wstring error;
    if (!load(arg(1), w, error)) {
      out = error;
      return ERROR_INVALID_DATA;
    }
    reset_partition();
    return store_world(w) ? 0 : kNotFound;
  }
  if (what.compare(0, 5, L"dacl_") == 0) return dacl_request(req, out);
  World w;
  if (!load_world(w)) return kNotFound;
  if (what == L"lookupname") return lookup_name(w, arg(1), arg(2), out);
  if (what == L"lookupsid") return lookup_sid(w, arg(1), out);
  if (what == L"logon") return logon_token(w, out);
  if (what == L"dump") {
    out = dump(w);
    return 0;
  }
  if (what == L"messages") {
    for (const auto& m : w.messages)
      out += clean(m.server) + L"\t" + clean(m.to) + L"\t" + clean(m.from) + L"\t" + clean(m.text) + L"\t" +
             std::to_wstring(m.length) + L"\n";
    return 0;
  }
  if (what == L"connections") {
    for (const auto& c : w.connections)
      out += clean(c.local) + L"\t" + clean(c.remote) + L"\t" + std::to_wstring(c.open_files) + L"\n";
    return 0;
  }
  if (what == L"open_files") {
    bool found = false;
    for (auto& c : w.connections)
      if (same_name(c.local, arg(1)) || same_name(c.remote, arg(1))) {
        c.open_files = static_cast<uint32_t>(wcstoul(arg(2).c_str(), nullptr, 10));
        found = true;
      }
    return found && store_world(w) ? 0 : kNotFound;
  }
  if (what == L"contains") {
    const std::wstring& text = req.size() > 1 ? req[1] : L"";
    if (text.empty()) return kNotFound;
    const std::vector<uint8_t> blob = serialize(w);
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    const size_t n = text.size() * sizeof(wchar_t);
    bool found = false;
    for (size_t i = 0; i + n <= blob.size() && !found; ++i) found = memcmp(&blob[i], p, n) == 0;
    found = found || read_record().find(text) != std::wstring::npos;
    out = found ? L"1" : L"0";
    return 0;
  }
  Server* s = find_server(w, arg(1));
  if (!s) return kNotFound;
  if (what == L"add_users") {
    const unsigned long count = wcstoul(arg(2).c_str(), nullptr, 10);
    s->accounts.reserve(s->accounts.size() + count);
    for (unsigned long i = 1; i <= count; ++i) {
      Account a;
      a.name = arg(3) + std::to_wstring(i);
      a.user_id = s->next_rid++;
      s->accounts.push_back(std::move(a));
    }
    return store_world(w) ? 0 : kNotFound;
  }
  if (what == L"sharedacl") {
    for (auto& sh : s->shares)
      if (same_name(sh.name, arg(2))) return share_dacl(arg(3), sh.security) && store_world(w) ? 0 : kNotFound;
    return kNotFound;
  }
  if (what == L"user" || what == L"password") {
    for (const auto& a : s->accounts) {
      if (!same_name(a.name, arg(2))) continue;
      if (what == L"password") {
        out = password_matches(a, req.size() > 3 ? req[3].c_str() : L"") ? L"1" : L"0";
        return 0;
      }
      out = field(L"name", a.name) + field(L"fullname", a.full_name) + field(L"comment", a.comment) +
            field(L"profilepath", a.profile) + field(L"scriptpath", a.script_path) +
            field(L"homedrive", a.home_drive) + field(L"homepath", a.home_dir) + field(L"priv", a.priv) +
            field(L"flags", a.flags) + field(L"primary_group_id", a.primary_group_id) +
            field(L"password_expired", a.password_expired) + field(L"password_set", a.password_set) +
            field(L"last_logon", a.last_logon) + field(L"num_logons", a.num_logons) +
            field(L"bad_pw_count", a.bad_pw_count);
      return 0;
    }
    return kNotFound;
  }
  if (what == L"members") {
    const bool local = wcstol(arg(2).c_str(), nullptr, 10) != 0;
    for (const auto& g : local ? s->local_groups : s->global_groups) {
      if (!same_name(g.name, arg(3))) continue;
      for (const auto& m : g.members) out += clean(m) + L"\n";
      return 0;
    }
    return kNotFound;
  }
  return ERROR_INVALID_PARAMETER;
}

}  // namespace

// NetSimQuery(request, out, chars, needed): 0 with the answer in out when it fits (needed
// holds its length with the terminator), kNotFound when the thing asked for is absent,
// another status with the reason in out when a request is refused.
extern "C" DWORD WINAPI NetSimQuery(LPCWSTR request, LPWSTR out, DWORD chars, LPDWORD needed) {
  if (!request || !needed) return ERROR_INVALID_PARAMETER;
  // A request too large for the memory at hand (a huge network to load) is refused with a
  // reason: an exception must not leave the DLL and end the caller's process.
  static const wchar_t kNoMemory[] = L"the simulated network ran out of memory for this request";
  if (wcscmp(request, L"warm") == 0) {
    // The runtime makes what it keeps for the process's life at its first exception; the
    // test harness asks for that before it counts the process's handles.
    try {
      throw std::bad_alloc();
    } catch (const std::bad_alloc&) {
    }
    *needed = 1;
    if (out && chars >= 1) *out = L'\0';
    return 0;
  }
  try {
    std::wstring req(request);
    std::wstring text;
    DWORD status = 0;
    try {
      // A network to load travels whole after "load" and a line feed: its lines hold tabs.
      const bool loading = req.compare(0, 5, L"load\n") == 0;
      status = answer(loading ? std::vector<std::wstring>{L"load", req.substr(5)} : split(req, L'\t'), text);
    } catch (...) {
      SecureZeroMemory(&req[0], req.size() * sizeof(wchar_t));
      throw;
    }
    SecureZeroMemory(&req[0], req.size() * sizeof(wchar_t));  // a password check carries one
    *needed = static_cast<DWORD>(text.size() + 1);
    if (out && chars >= text.size() + 1) wmemcpy(out, text.c_str(), text.size() + 1);
    return status;
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {  // a size past what a container can hold at all
  }
  const size_t n = sizeof kNoMemory / sizeof kNoMemory[0];
  *needed = static_cast<DWORD>(n);
  if (out && chars >= n) wmemcpy(out, kNoMemory, n);
  return ERROR_NOT_ENOUGH_MEMORY;
}
