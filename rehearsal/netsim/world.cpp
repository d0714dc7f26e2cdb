/*
 * Keeps a simulated network of servers, accounts, groups and shares, and saves it in the registry
 * so that separate processes can work on the same state. load_world reads one binary value through
 * deserialize, or falls back to seed_world when there is none it can use; store_world writes the
 * whole world back through serialize. partition_name picks the registry key and the lock file, so
 * runs under different names do not meet. Loading and storing take no lock themselves: a caller
 * that loads, changes and stores must hold a Lock across all three steps, or another process's
 * changes are lost. Call counters and the last call record are separate values beside the world.
 */
#include "world.h"

#include <wincrypt.h>

#include <cstring>
#include <cwchar>

namespace netsim {

namespace {

// Parent of all partitions under HKEY_CURRENT_USER. reset_partition opens this key and deletes
// just one child of it.
const wchar_t kBaseKey[] = L"Software\\KarvoNetSim";

Account make_account(const wchar_t* name, uint32_t rid, uint32_t flags, uint32_t priv) {
  Account a;
  a.name = name;
  a.user_id = rid;
  a.flags = flags;
  a.priv = priv;
  return a;
}

// Every seeded share starts with the same permission mask, and its security descriptor is not set
// here.
Share make_share(const wchar_t* name, uint32_t type, const wchar_t* path, const wchar_t* remark) {
  Share s;
  s.name = name;
  s.type = type;
  s.path = path;
  s.remark = remark;
  s.permissions = 0x7F;
  return s;
}

Group make_group(const wchar_t* name, const wchar_t* comment, std::vector<std::wstring> members) {
  Group g;
  g.name = name;
  g.comment = comment;
  g.members = std::move(members);
  return g;
}

constexpr uint32_t kNormal = 0x201;         // UF_SCRIPT | UF_NORMAL_ACCOUNT
constexpr uint32_t kDisabled = 0x203;       // ... | UF_ACCOUNTDISABLE
constexpr uint32_t kTrust = 0x1001;         // UF_SCRIPT | UF_WORKSTATION_TRUST_ACCOUNT
constexpr uint32_t kSpecial = 0x80000000u;  // STYPE_SPECIAL

}  // namespace

// Builds the starting network: the local workstation, a domain controller, a member server and a
// server that gives partial answers. Apart from the local computer and user names the content is
// fixed, so tests can rely on it. It only fills memory; load_world is what stores the result.
World seed_world() {
  World w;
  const std::wstring local = computer_name();

  Server ws;  // the workstation this process runs on, outside any domain
  ws.type = 0x1003;  // SV_TYPE_WORKSTATION | SV_TYPE_SERVER | SV_TYPE_NT
  ws.accounts.push_back(make_account(L"Administrator", 500, kNormal, 2));
  ws.accounts.push_back(make_account(L"Guest", 501, kDisabled, 0));
  const std::wstring me = current_user_name();
  // The current user gets an account of its own unless the name is unknown or is already one of
  // the two built-in accounts. same_name ignores case, so a user called "administrator" does not
  // add a second entry.
  if (!me.empty() && !same_name(me, L"Administrator") && !same_name(me, L"Guest"))
    ws.accounts.push_back(make_account(me.c_str(), 1000, kNormal, 2));
  // First number free for later use. RID 1000 stays reserved for the current user even when no
  // account was added for it above.
  ws.next_rid = 1001;
  // Members of local groups carry the machine or domain name in front, as in "SRV1\Administrator",
  // because they can come from elsewhere. Members of the global groups below are bare account
  // names of the domain itself.
  ws.local_groups.push_back(make_group(L"Administrators", L"Administrators have complete access",
                                       {local + L"\\Administrator"}));
  ws.local_groups.push_back(make_group(L"Users", L"Ordinary users", {}));
  ws.local_groups.push_back(make_group(L"Guests", L"Guests", {local + L"\\Guest"}));
  ws.shares.push_back(make_share(L"ADMIN$", 0 | kSpecial, L"C:\\windows", L"Remote Admin"));
  ws.shares.push_back(make_share(L"C$", 0 | kSpecial, L"C:\\", L"Default share"));
  // The type is a kind in the low bits with the special flag in the top bit, so this one is
  // 0x80000003. Code that compares kinds has to mask the flag off first.
  ws.shares.push_back(make_share(L"IPC$", 3 | kSpecial, L"", L"Remote IPC"));
  w.servers.push_back(ws);

  Server dc;  // the domain's controller: global groups live here
  dc.name = kDcName;
  dc.domain = kDomain;
  dc.type = 0x100B;  // ... | SV_TYPE_DOMAIN_CTRL
  dc.is_dc = 1;
  dc.min_password_length = 7;
  dc.accounts.push_back(make_account(L"Administrator", 500, kNormal, 2));
  dc.accounts.push_back(make_account(L"Guest", 501, kDisabled, 0));
  dc.accounts.push_back(make_account(L"SRV1$", 1000, kTrust, 1));
  dc.next_rid = 1001;
  dc.global_groups.push_back(make_group(L"Domain Users", L"All domain users", {L"Administrator"}));
  dc.global_groups.push_back(make_group(L"Domain Admins", L"Designated administrators", {L"Administrator"}));
  dc.local_groups.push_back(make_group(L"Administrators", L"Administrators have complete access",
                                       {L"KARVO\\Administrator", L"KARVO\\Domain Admins"}));
  dc.local_groups.push_back(make_group(L"Users", L"Ordinary users", {L"KARVO\\Domain Users"}));
  dc.shares.push_back(make_share(L"ADMIN$", 0 | kSpecial, L"C:\\windows", L"Remote Admin"));
  dc.shares.push_back(make_share(L"C$", 0 | kSpecial, L"C:\\", L"Default share"));
  dc.shares.push_back(make_share(L"IPC$", 3 | kSpecial, L"", L"Remote IPC"));
  dc.shares.push_back(make_share(L"NETLOGON", 0, L"C:\\windows\\sysvol\\scripts", L"Logon server share"));
  w.servers.push_back(dc);

  Server srv;  // a member server of the domain
  srv.name = kMemberName;
  srv.domain = kDomain;
  srv.type = 0x9003;  // ... | SV_TYPE_SERVER_NT
  srv.accounts.push_back(make_account(L"Administrator", 500, kNormal, 2));
  srv.accounts.push_back(make_account(L"Guest", 501, kDisabled, 0));
  srv.local_groups.push_back(make_group(L"Administrators", L"Administrators have complete access",
                                        {L"SRV1\\Administrator", L"KARVO\\Domain Admins"}));
  srv.local_groups.push_back(make_group(L"Users", L"Ordinary users", {L"KARVO\\Domain Users"}));
  srv.shares.push_back(make_share(L"C$", 0 | kSpecial, L"C:\\", L"Default share"));
  srv.shares.push_back(make_share(L"IPC$", 3 | kSpecial, L"", L"Remote IPC"));
  srv.shares.push_back(make_share(L"public", 0, L"D:\\public", L"Files for everyone"));
  srv.shares.push_back(make_share(L"sealed", 0, L"D:\\sealed", L"Refused by the provider"));
  srv.shares.push_back(make_share(L"LaserJet", 1, L"", L"Second floor"));
  srv.shares.push_back(make_share(L"COM1", 2, L"", L"Serial device"));
  srv.shares.push_back(make_share(L"odd", 7, L"D:\\odd", L"A type the system does not define"));
  w.servers.push_back(srv);

  Server partial;  // answers every enumeration with part of the list and ERROR_MORE_DATA
  partial.name = kPartialName;
  partial.type = 0x1003;
  partial.accounts.push_back(make_account(L"Administrator", 500, kNormal, 2));
  partial.accounts.push_back(make_account(L"Guest", 501, kDisabled, 0));
  partial.local_groups.push_back(make_group(L"Administrators", L"", {L"PARTIAL\\Administrator"}));
  partial.local_groups.push_back(make_group(L"Users", L"", {L"PARTIAL\\Administrator"}));
  partial.shares.push_back(make_share(L"C$", 0 | kSpecial, L"C:\\", L""));
  partial.shares.push_back(make_share(L"IPC$", 3 | kSpecial, L"", L""));
  w.servers.push_back(partial);
  // Runs over the elements of w.servers by reference, because push_back copied ws, dc and the
  // others and changing those locals now would have no effect. It comes last so that every group
  // is already in place.
  for (auto& s : w.servers) assign_group_rids(s);
  return w;
}

// Looks a group name up in the local or the global table, ignoring case. The same name can be
// known in one and unknown in the other: "Users" gives 545 as a local group and 0 as a global one.
// 0 means not well known, which assign_group_rids takes as the sign to hand out a fresh number.
uint32_t well_known_group_rid(const std::wstring& name, bool local) {
  struct Known {
    const wchar_t* name;
    uint32_t rid;
  };
  static const Known kLocal[] = {
      {L"Administrators", 544},   {L"Users", 545},           {L"Guests", 546},
      {L"Power Users", 547},      {L"Account Operators", 548}, {L"Server Operators", 549},
      {L"Print Operators", 550},  {L"Backup Operators", 551}, {L"Replicator", 552},
      {L"Remote Desktop Users", 555}, {L"Network Configuration Operators", 556},
  };
  static const Known kGlobal[] = {
      {L"Domain Admins", 512},     {L"Domain Users", 513},      {L"Domain Guests", 514},
      {L"Domain Computers", 515},  {L"Domain Controllers", 516}, {L"Schema Admins", 518},
      {L"Enterprise Admins", 519}, {L"Group Policy Creator Owners", 520},
  };
  if (local) {
    for (const Known& k : kLocal)
      if (same_name(name, k.name)) return k.rid;
  } else {
    for (const Known& k : kGlobal)
      if (same_name(name, k.name)) return k.rid;
  }
  return 0;
}

// Gives a RID to each group that has none yet. Groups with a nonzero RID are left alone, so
// calling it again after adding a group numbers only the new one. With next_rid at 1001 and local
// groups "Users" and "Staff", they get 545 and 1001, and next_rid becomes 1002.
void assign_group_rids(Server& s) {
  // Local groups go first, then global ones; this order decides which group gets which fresh
  // number.
  for (int local = 1; local >= 0; --local)
    for (auto& g : local ? s.local_groups : s.global_groups)
      if (g.rid == 0) {
        g.rid = well_known_group_rid(g.name, local != 0);
        if (g.rid == 0) g.rid = s.next_rid++;
      }
}

// ---- serialization: little-endian u32s, strings as a length and UTF-16 units ------------

namespace {

// Appends values to a growing byte buffer. Each method has a counterpart of the same name in
// Reader, and the two must change together.
class Writer {
 public:
  void u32(uint32_t v) {
    // Lowest byte first, whatever the machine's own order: 0x4B4E5334 is written as 34 53 4E 4B.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void str(const std::wstring& s) {
    // The length counts UTF-16 units, not bytes, and no terminator is written. "C$" becomes 02 00
    // 00 00 43 00 24 00.
    u32(static_cast<uint32_t>(s.size()));
    for (wchar_t c : s) {
      out.push_back(static_cast<uint8_t>(c & 0xFF));
      out.push_back(static_cast<uint8_t>((c >> 8) & 0xFF));
    }
  }
  void bytes(const std::vector<uint8_t>& b) {
    u32(static_cast<uint32_t>(b.size()));
    out.insert(out.end(), b.begin(), b.end());
  }
  std::vector<uint8_t> out;
};

// Walks through a byte buffer and checks every length before it reads. It keeps a reference to the
// buffer, which must outlive it. pos never passes data.size(), so the subtraction data.size() -
// pos cannot wrap around.
class Reader {
 public:
  explicit Reader(const std::vector<uint8_t>& d) : data(d) {}
  bool u32(uint32_t& v) {
    if (data.size() - pos < 4) return fail();
    v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(data[pos + i]) << (8 * i);
    pos += 4;
    return true;
  }
  bool str(std::wstring& s) {
    uint32_t n = 0;
    // The remaining bytes are halved instead of doubling n, since 2 * n can overflow 32 bits: n =
    // 0x80000000 would double to 0 and pass the check.
    if (!u32(n) || (data.size() - pos) / 2 < n) return fail();
    s.resize(n);
    for (uint32_t i = 0; i < n; ++i)
      s[i] = static_cast<wchar_t>(data[pos + 2 * i] | (data[pos + 2 * i + 1] << 8));
    pos += 2 * static_cast<size_t>(n);
    return true;
  }
  bool bytes(std::vector<uint8_t>& b) {
    uint32_t n = 0;
    if (!u32(n) || data.size() - pos < n) return fail();
    b.assign(data.begin() + static_cast<std::ptrdiff_t>(pos), data.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
    return true;
  }
  // Reads the number of elements in a list. Each element takes at least one byte, so a count above
  // the size of the whole buffer cannot be right; refusing it here keeps a damaged value from
  // causing a huge resize in the caller.
  bool count(uint32_t& n) { return u32(n) && n <= data.size(); }
  bool ok = true;

 private:
  bool fail() { return ok = false; }
  const std::vector<uint8_t>& data;
  size_t pos = 0;
};

// First value of the stored data. It has to change whenever the layout changes: deserialize then
// refuses old data and load_world seeds a new world instead of misreading the fields.
constexpr uint32_t kMagic = 0x4B4E5334;  // "KNS4": shares keep their descriptors

void put_group(Writer& o, const Group& g) {
  o.str(g.name);
  o.str(g.comment);
  o.u32(static_cast<uint32_t>(g.members.size()));
  for (const auto& m : g.members) o.str(m);
  o.u32(g.rid);
}

bool get_group(Reader& r, Group& g) {
  uint32_t n = 0;
  if (!r.str(g.name) || !r.str(g.comment) || !r.count(n)) return false;
  g.members.resize(n);
  for (auto& m : g.members)
    if (!r.str(m)) return false;
  return r.u32(g.rid);
}

}  // namespace

// Writes the world as one flat run of values with no field names or tags. The order of the calls
// is the format, so a field added, removed or moved here needs the same change in deserialize and
// a new kMagic.
std::vector<uint8_t> serialize(const World& w) {
  Writer o;
  o.u32(kMagic);
  o.u32(static_cast<uint32_t>(w.servers.size()));
  for (const auto& s : w.servers) {
    o.str(s.name);
    o.str(s.domain);
    o.u32(s.type);
    o.u32(s.is_dc);
    o.u32(s.min_password_length);
    o.u32(s.next_rid);
    o.u32(static_cast<uint32_t>(s.accounts.size()));
    for (const auto& a : s.accounts) {
      o.str(a.name);
      o.bytes(a.salt);
      o.bytes(a.hash);
      for (uint32_t v : {a.password_set, a.priv, a.flags}) o.u32(v);
      // Pointers spare a copy of each string. The order must match the same list in deserialize,
      // where a swap would go unnoticed because all six have the same type.
      for (const auto* f : {&a.full_name, &a.comment, &a.profile, &a.script_path, &a.home_drive, &a.home_dir})
        o.str(*f);
      for (uint32_t v : {a.primary_group_id, a.password_expired, a.acct_expires, a.max_storage, a.user_id,
                         a.last_logon, a.num_logons, a.bad_pw_count, a.password_time})
        o.u32(v);
    }
    o.u32(static_cast<uint32_t>(s.local_groups.size()));
    for (const auto& g : s.local_groups) put_group(o, g);
    o.u32(static_cast<uint32_t>(s.global_groups.size()));
    for (const auto& g : s.global_groups) put_group(o, g);
    o.u32(static_cast<uint32_t>(s.shares.size()));
    for (const auto& sh : s.shares) {
      o.str(sh.name);
      o.str(sh.remark);
      o.str(sh.path);
      o.u32(sh.type);
      o.u32(sh.permissions);
      o.u32(sh.max_uses);
      o.bytes(sh.security);
    }
  }
  o.u32(static_cast<uint32_t>(w.messages.size()));
  for (const auto& m : w.messages) {
    o.str(m.server);
    o.str(m.to);
    o.str(m.from);
    o.str(m.text);
    o.u32(m.length);
  }
  o.u32(static_cast<uint32_t>(w.connections.size()));
  for (const auto& c : w.connections) {
    o.str(c.local);
    o.str(c.remote);
    o.u32(c.open_files);
  }
  // out is a member of a local object, which a plain return would copy; the move hands the buffer
  // over.
  return std::move(o.out);
}

// Rebuilds a world from the bytes of serialize, reading in the same order. Wrong magic or a bad
// server count returns false with w untouched. A failure further on leaves w partly filled, so the
// caller must not use it then; load_world overwrites it with a seeded world.
bool deserialize(const std::vector<uint8_t>& data, World& w) {
  Reader r(data);
  uint32_t magic = 0, n = 0;
  if (!r.u32(magic) || magic != kMagic || !r.count(n)) return false;
  // Starts from an empty world so that nothing of the caller's earlier content remains among the
  // loaded values.
  w = World{};
  w.servers.resize(n);
  for (auto& s : w.servers) {
    if (!r.str(s.name) || !r.str(s.domain) || !r.u32(s.type) || !r.u32(s.is_dc) || !r.u32(s.min_password_length) ||
        !r.u32(s.next_rid) || !r.count(n))
      return false;
    // n is used again for every list. It must be spent on the resize before the next count is read
    // into it.
    s.accounts.resize(n);
    for (auto& a : s.accounts) {
      if (!r.str(a.name) || !r.bytes(a.salt) || !r.bytes(a.hash)) return false;
      for (uint32_t* v : {&a.password_set, &a.priv, &a.flags})
        if (!r.u32(*v)) return false;
      for (auto* f : {&a.full_name, &a.comment, &a.profile, &a.script_path, &a.home_drive, &a.home_dir})
        if (!r.str(*f)) return false;
      for (uint32_t* v : {&a.primary_group_id, &a.password_expired, &a.acct_expires, &a.max_storage, &a.user_id,
                          &a.last_logon, &a.num_logons, &a.bad_pw_count, &a.password_time})
        if (!r.u32(*v)) return false;
    }
    if (!r.count(n)) return false;
    s.local_groups.resize(n);
    for (auto& g : s.local_groups)
      if (!get_group(r, g)) return false;
    if (!r.count(n)) return false;
    s.global_groups.resize(n);
    for (auto& g : s.global_groups)
      if (!get_group(r, g)) return false;
    if (!r.count(n)) return false;
    s.shares.resize(n);
    for (auto& sh : s.shares)
      if (!r.str(sh.name) || !r.str(sh.remark) || !r.str(sh.path) || !r.u32(sh.type) || !r.u32(sh.permissions) ||
          !r.u32(sh.max_uses) || !r.bytes(sh.security))
        return false;
  }
  if (!r.count(n)) return false;
  w.messages.resize(n);
  for (auto& m : w.messages)
    if (!r.str(m.server) || !r.str(m.to) || !r.str(m.from) || !r.str(m.text) || !r.u32(m.length)) return false;
  if (!r.count(n)) return false;
  w.connections.resize(n);
  for (auto& c : w.connections)
    if (!r.str(c.local) || !r.str(c.remote) || !r.u32(c.open_files)) return false;
  return r.ok;
}

// Cuts s at each separator and keeps empty parts: "a,,b" gives "a", "" and "b", and a trailing
// separator gives a last empty part. The result has at least one element, since an empty string
// gives one empty part.
std::vector<std::wstring> split(const std::wstring& s, wchar_t sep) {
  std::vector<std::wstring> parts;
  size_t start = 0;
  for (;;) {
    const size_t cut = s.find(sep, start);
    parts.push_back(s.substr(start, cut == std::wstring::npos ? std::wstring::npos : cut - start));
    if (cut == std::wstring::npos) return parts;
    // cut + 1 is at most s.size(), a start that substr still accepts, so a separator in last place
    // does not throw.
    start = cut + 1;
  }
}

namespace {

// Upper-cased as the account database compares names: by the system's casing table, so
// "M\u00dcLLER" and "m\u00fcller" are one name (not ASCII letters only).
bool same_folded(const wchar_t* a, size_t na, const wchar_t* b, size_t nb) {
  if (na != nb) return false;
  // LCMapStringW fails on a length of zero, so two empty names have to be answered before the
  // call.
  if (na == 0) return true;
  std::wstring fa(na, L'\0'), fb(nb, L'\0');
  const int n = static_cast<int>(na);
  // Plain upper-casing keeps the number of units, so both buffers are as long as the input and any
  // other result counts as a failure. A failed mapping makes the names unequal.
  if (LCMapStringW(LOCALE_SYSTEM_DEFAULT, LCMAP_UPPERCASE, a, n, &fa[0], n) != n ||
      LCMapStringW(LOCALE_SYSTEM_DEFAULT, LCMAP_UPPERCASE, b, n, &fb[0], n) != n)
    return false;
  return fa == fb;
}

}  // namespace

// A null b matches nothing, not even an empty a.
bool same_name(const std::wstring& a, const wchar_t* b) { return b && same_folded(a.c_str(), a.size(), b, wcslen(b)); }
bool same_name(const std::wstring& a, const std::wstring& b) {
  return same_folded(a.c_str(), a.size(), b.c_str(), b.size());
}

std::wstring computer_name() {
  wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
  // On success buf is terminated, as its size leaves room for the final null. The fixed name keeps
  // seed_world working when the system gives none.
  if (!GetComputerNameW(buf, &n)) return L"WORKSTATION";
  return buf;
}

std::wstring current_user_name() {
  wchar_t buf[257] = {};
  DWORD n = 257;
  // An empty result means the name is unknown, and seed_world then adds no account for the user.
  if (!GetUserNameW(buf, &n)) return L"";
  return buf;
}

// ---- passwords ------------------------------------------------------------------------

bool hash_password(const wchar_t* password, const std::vector<uint8_t>& salt, std::vector<uint8_t>& out) {
  HCRYPTPROV prov = 0;
  // PROV_RSA_AES is the provider type that offers SHA-256. CRYPT_VERIFYCONTEXT avoids a stored key
  // container, as no lasting keys are needed.
  if (!CryptAcquireContextW(&prov, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT)) return false;
  HCRYPTHASH h = 0;
  bool ok = false;
  if (CryptCreateHash(prov, CALG_SHA_256, 0, 0, &h)) {
    const wchar_t* p = password ? password : L"";
    ok = CryptHashData(h, salt.data(), static_cast<DWORD>(salt.size()), 0) &&
         CryptHashData(h, reinterpret_cast<const BYTE*>(p), static_cast<DWORD>(wcslen(p) * sizeof(wchar_t)), 0);
    DWORD len = 32;
    out.assign(32, 0);
    ok = ok && CryptGetHashParam(h, HP_HASHVAL, out.data(), &len, 0);
    CryptDestroyHash(h);
  }
  CryptReleaseContext(prov, 0);
  return ok;
}

std::vector<uint8_t> new_salt() {
  std::vector<uint8_t> salt(16, 0);
  HCRYPTPROV prov = 0;
  if (CryptAcquireContextW(&prov, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT)) {
    CryptGenRandom(prov, static_cast<DWORD>(salt.size()), salt.data());
    CryptReleaseContext(prov, 0);
  }
  return salt;
}

// Replaces the password of an account in memory; it lasts only once store_world has written the
// world that holds it. A fresh salt gives the same password a different hash each time.
void set_password(Account& a, const wchar_t* password) {
  a.salt = new_salt();
  // The salt must be set first, because the hash covers it and password_matches repeats the sum
  // with the stored salt.
  hash_password(password, a.salt, a.hash);
  a.password_set = (password && *password) ? 1 : 0;
  a.password_time = now_seconds();
}

uint32_t now_seconds() {
  FILETIME ft{};
  GetSystemTimeAsFileTime(&ft);
  const uint64_t t = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // FILETIME counts steps of 100 nanoseconds from 1601. The subtraction moves the start to 1970
  // and the division turns steps into seconds, so t = 116444736010000000 gives 1.
  return static_cast<uint32_t>((t - 116444736000000000ULL) / 10000000ULL);
}

// Checks the password and updates the logon figures of the account: a failure adds one to
// bad_pw_count, a success sets it back to 0. The account changes in memory only, so the caller has
// to store the world to keep the figures.
bool try_logon(Account& a, const wchar_t* password) {
  if (!password_matches(a, password)) {
    ++a.bad_pw_count;
    return false;
  }
  a.last_logon = now_seconds();
  ++a.num_logons;
  a.bad_pw_count = 0;
  return true;
}

bool password_matches(const Account& a, const wchar_t* password) {
  if (a.hash.empty()) return !password || !*password;  // never set: the empty password
  std::vector<uint8_t> h;
  return hash_password(password, a.salt, h) && h == a.hash;
}

// ---- persistence ------------------------------------------------------------------------

std::wstring partition_name() {
  wchar_t buf[512] = {};
  DWORD n = GetEnvironmentVariableW(L"KARVO_NETSIM_STATE", buf, 512);
  // 0 means unset or empty. A value too long for the buffer returns the size it needs, 512 or
  // more, and is treated as if it were not set.
  if (n > 0 && n < 512) return buf;
  n = GetEnvironmentVariableW(L"KARVO_SANDBOX", buf, 512);
  if (n > 0 && n < 512) {
    std::wstring s(buf);
    const size_t cut = s.find_last_of(L"\\/");
    s = cut == std::wstring::npos ? s : s.substr(cut + 1);
    if (!s.empty()) return s;
  }
  return L"default";
}

namespace {

std::wstring partition_key() { return std::wstring(kBaseKey) + L"\\" + partition_name(); }

// Opens the partition's key and creates it, with any missing parents, when it is not there yet.
// The caller closes the handle; null means failure.
HKEY open_partition() {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, partition_key().c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    return nullptr;
  return key;
}

// Asks for the size first, then for the data. A value that grew between the two calls makes the
// second one fail. The type is not checked, which lets read_record use this for a string value.
bool read_binary(HKEY key, const wchar_t* name, std::vector<uint8_t>& out) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
  out.resize(size);
  if (RegQueryValueExW(key, name, nullptr, &type, out.data(), &size) != ERROR_SUCCESS) return false;
  out.resize(size);
  return true;
}

}  // namespace

// A lock file opened without sharing: a named kernel object would leave the process a
// lifelong handle to the object directory, which the harness counts as a leak.
Lock::Lock() {
  wchar_t dir[MAX_PATH] = {};
  const DWORD n = GetTempPathW(MAX_PATH, dir);
  // GetTempPathW ends its result with a backslash, so the file name is appended directly.
  std::wstring path = (n > 0 && n < MAX_PATH ? std::wstring(dir) : std::wstring(L".\\")) + L"karvo-netsim-";
  // A partition name may hold characters that would split a file path, so they become underscores:
  // "a\b" turns into "a_b".
  for (wchar_t c : partition_name()) path += (c == L'\\' || c == L'/' || c == L':') ? L'_' : c;
  path += L".lock";
  for (int tries = 0; tries < 10000; ++tries) {
    // Share mode 0 makes any second open fail while this handle lives, even one from the same
    // process. A Lock taken while another is held for the same partition therefore waits until its
    // tries run out. Delete-on-close removes the file with the handle, also when the process ends
    // early.
    mutex_ = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (mutex_ != INVALID_HANDLE_VALUE) return;
    // A sharing violation means another holder. Access denied also occurs briefly while the
    // previous holder's file is being deleted, so both are worth another try; any other error will
    // not pass by waiting.
    if (GetLastError() != ERROR_SHARING_VIOLATION && GetLastError() != ERROR_ACCESS_DENIED) break;
    Sleep(1);
  }
  mutex_ = nullptr;  // no lock to be had: go on without one
}

Lock::~Lock() {
  if (mutex_) CloseHandle(mutex_);
}

// Fills w from the partition. Missing or unreadable data is replaced by a seeded world that is
// stored at once, so the next process loads the same one. If the key cannot be opened, w stays as
// it was and the result is false.
bool load_world(World& w) {
  HKEY key = open_partition();
  if (!key) return false;
  std::vector<uint8_t> data;
  bool ok = read_binary(key, L"World", data) && deserialize(data, w);
  RegCloseKey(key);
  if (!ok) {
    w = seed_world();
    ok = store_world(w);
  }
  return ok;
}

bool store_world(const World& w) {
  HKEY key = open_partition();
  if (!key) return false;
  const std::vector<uint8_t> data = serialize(w);
  const bool ok =
      RegSetValueExW(key, L"World", 0, REG_BINARY, data.data(), static_cast<DWORD>(data.size())) == ERROR_SUCCESS;
  RegCloseKey(key);
  return ok;
}

// A counter that is missing, unreadable or larger than a DWORD reads as 0, the same as one that
// was never raised.
uint32_t read_counter(const wchar_t* name) {
  HKEY key = open_partition();
  if (!key) return 0;
  DWORD v = 0, size = sizeof v, type = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) != ERROR_SUCCESS) v = 0;
  RegCloseKey(key);
  return v;
}

void add_counter(const wchar_t* name, long delta) {
  HKEY key = open_partition();
  if (!key) return;
  DWORD v = 0, size = sizeof v, type = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) != ERROR_SUCCESS) v = 0;
  // Unsigned wraparound makes negative deltas work: -1 becomes 0xFFFFFFFF, and 5 plus that is 4.
  v += static_cast<DWORD>(delta);
  RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
  RegCloseKey(key);
}

// The prefix keeps call counts apart from other values in the same key, such as "World" and
// "Record".
void count_call(const wchar_t* function) { add_counter((std::wstring(L"Calls.") + function).c_str(), 1); }
uint32_t read_call_count(const wchar_t* function) { return read_counter((std::wstring(L"Calls.") + function).c_str()); }

void store_record(const std::wstring& record) {
  HKEY key = open_partition();
  if (!key) return;
  RegSetValueExW(key, L"Record", 0, REG_SZ, reinterpret_cast<const BYTE*>(record.c_str()),
                 static_cast<DWORD>((record.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
}

std::wstring read_record() {
  HKEY key = open_partition();
  if (!key) return L"";
  std::vector<uint8_t> data;
  std::wstring s;
  if (read_binary(key, L"Record", data) && data.size() >= 2)
    s.assign(reinterpret_cast<const wchar_t*>(data.data()), data.size() / 2 - 1);
  RegCloseKey(key);
  return s;
}

// Opens or creates a key below the partition, so reset_partition removes it with the rest. The
// caller closes the handle.
HKEY open_partition_subkey(const wchar_t* subkey) {
  HKEY key = nullptr;
  const std::wstring path = partition_key() + L"\\" + subkey;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return nullptr;
  return key;
}

// Deletes the partition's key with everything below it: world, counters, record and subkeys. The
// next load_world finds nothing and seeds again. A base key that does not exist leaves nothing to
// do.
void reset_partition() {
  HKEY base = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kBaseKey, 0, KEY_ALL_ACCESS, &base) == ERROR_SUCCESS) {
    RegDeleteTreeW(base, partition_name().c_str());
    RegCloseKey(base);
  }
}

// Begins a text with one line per argument, each made of name, kind letter and value with tabs
// between them. The other methods append and return the object, so calls can be chained: a call
// "X" followed by num("level", 3) ends with the line "level", "u", "3".
Record::Record(const wchar_t* call) { text_ = std::wstring(L"call\ts\t") + call + L"\n"; }

Record& Record::str(const wchar_t* name, const wchar_t* value) {
  text_ += name;
  // Null gets its own kind, "n", so it stays distinct from an empty string, which is an "s" with
  // no value.
  if (!value) {
    text_ += L"\tn\t\n";
    return *this;
  }
  text_ += L"\ts\t";
  // Tabs and newlines separate fields and lines, so inside a value each becomes a space.
  for (const wchar_t* p = value; *p; ++p) text_ += (*p == L'\n' || *p == L'\t') ? L' ' : *p;
  text_ += L"\n";
  return *this;
}

Record& Record::num(const wchar_t* name, unsigned long value) {
  text_ += name;
  text_ += L"\tu\t" + std::to_wstring(value) + L"\n";
  return *this;
}

// Records only whether a value was passed, "h" for yes and "n" for null. The content itself is
// never read, so it cannot end up in the registry through store_record.
Record& Record::secret(const wchar_t* name, const void* value) {
  text_ += name;
  text_ += value ? L"\th\t\n" : L"\tn\t\n";
  return *this;
}

}  // namespace netsim
