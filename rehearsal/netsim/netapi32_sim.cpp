// The simulated network management service: a netapi32.dll exporting exactly the calls
// karvo.dll makes, with the real status codes, working on the World of the partition.
// It counts the buffers it hands out and those given back, and keeps the last record each
// call received (passwords only as "present"), so tests can see what the module passed.
#include <winsock2.h>
#include <windows.h>
#include <lm.h>
#include <dsrole.h>

#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "world.h"

using namespace netsim;

namespace {

// Zero is the success value that callers rely on: resolve() answers kOk when it finds a server, so
// the pattern "if (DWORD st = resolve(...)) return st;" leaves the call on any other code, and
// finish() saves the world for this value alone.
constexpr DWORD kOk = 0;
constexpr DWORD kInternal = 2140;        // NERR_InternalError
constexpr DWORD kInvalidComputer = 2351;  // NERR_InvalidComputer
constexpr DWORD kBadUsername = 2202;      // NERR_BadUsername
constexpr DWORD kNotPrimary = 2226;       // NERR_NotPrimary
constexpr DWORD kPasswordTooShort = 2245;
constexpr DWORD kUnknownDevDir = 2116;
constexpr DWORD kNameNotFound = 2273;
constexpr DWORD kDcNotFound = 2453;
constexpr DWORD kNoSuchDomain = 1355;
constexpr DWORD kNoSuchMember = 1387;

// ---- buffers: a header in front of every block we hand out -----------------------------

constexpr uint32_t kLive = 0x4E455442;  // "NETB"
// Replaces kLive in the header just before a block goes back to the heap, so a block's mark
// matches kLive from alloc_buffer until NetApiBufferFree.
constexpr uint32_t kDead = 0x44454144;
// The header holds a 4-byte mark but takes 16 bytes, a multiple of the heap's own alignment, so
// the records behind it stay aligned for their pointers. alloc_buffer adds this distance and
// NetApiBufferFree subtracts it; the two must use the same value.
constexpr size_t kHeader = 16;

// Returns the address just past the header, which is what the caller sees and later frees. The
// memory is zeroed, and the fill functions depend on that: a record member they leave unset reads
// as 0 or null. Null comes back when the heap has no room, and then nothing is counted.
void* alloc_buffer(size_t n) {
  auto* raw = static_cast<uint8_t*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, n + kHeader));
  if (!raw) return nullptr;
  *reinterpret_cast<uint32_t*>(raw) = kLive;
  // Counted after the allocation succeeded, and matched by "Freed" in NetApiBufferFree, so the two
  // counters agree once the caller has given back every block.
  add_counter(L"Allocated", 1);
  return raw + kHeader;
}

// One block: an array of n records followed by the strings they point to.
class Block {
 public:
  // The caller states the room in advance: the records, and the characters for all their strings
  // with each terminator included. One more unit is added at the end, so even a block of 0 records
  // and 0 chars has a real address to answer and to free. Strings start right after the last
  // record and next_ moves towards end_ as they are written.
  Block(size_t records, size_t record_size, size_t chars) {
    base_ = static_cast<uint8_t*>(alloc_buffer(records * record_size + chars * sizeof(wchar_t) + sizeof(wchar_t)));
    next_ = reinterpret_cast<wchar_t*>(base_ + records * record_size);
    end_ = next_ + chars + 1;
  }
  // To be asked before at() or put(): base_ is null when the allocation failed, and each caller
  // turns that into ERROR_NOT_ENOUGH_MEMORY.
  bool ok() const { return base_ != nullptr; }
  // Slot i is counted in units of T, so T must have the record size the block was made with. Where
  // one structure type serves several levels, as in fill_user and fill_share, the slot's address
  // is computed in bytes from get() instead.
  template <class T>
  T* at(size_t i) {
    return reinterpret_cast<T*>(base_) + i;
  }
  // A text the caller did not count is not written past the block: it is counted as an
  // overflow (the tests check there are none) and answered empty.
  wchar_t* put(const std::wstring& s) {
    // The terminator counts too: "bob" needs 4 units. The count comes from chars_of and the
    // *_chars functions, so a string added to a fill function must be added to its count as well,
    // or the spare unit is used up and the text comes back empty.
    if (static_cast<size_t>(end_ - next_) < s.size() + 1) {
      add_counter(L"Overflows", 1);
      static wchar_t empty[1] = {};
      return empty;
    }
    // The string is copied with its terminator and its address in the block is returned for the
    // record's pointer. Record and text share one allocation, so a single NetApiBufferFree
    // releases both.
    wchar_t* p = next_;
    wmemcpy(p, s.c_str(), s.size() + 1);
    next_ += s.size() + 1;
    return p;
  }
  // A descriptor's bytes, at the next 4-byte boundary (the chars counted for it are
  // descriptor_chars); none for an empty one.
  void* put_bytes(const std::vector<uint8_t>& bytes) {
    if (bytes.empty()) return nullptr;
    auto* at = reinterpret_cast<uint8_t*>(next_);
    // The distance to the next multiple of 4. Strings end on 2-byte boundaries, so this is 0 or 2:
    // an address ending in 6 gives (4 - 2) % 4 = 2, and one already on a multiple of 4 gives (4 -
    // 0) % 4 = 0.
    const size_t pad = (4 - reinterpret_cast<uintptr_t>(at) % 4) % 4;
    if (static_cast<size_t>(reinterpret_cast<uint8_t*>(end_) - at) < pad + bytes.size()) {
      add_counter(L"Overflows", 1);
      return nullptr;
    }
    at += pad;
    memcpy(at, bytes.data(), bytes.size());
    // An odd byte count is rounded up so that next_ stays on a wchar_t boundary for whatever
    // follows. For 21 bytes after 2 of padding, 24 bytes are used; descriptor_chars(21 bytes) gave
    // 21 / 2 + 3 = 13 units, or 26 bytes, which covers it.
    next_ = reinterpret_cast<wchar_t*>(at + bytes.size() + bytes.size() % 2);
    return at;
  }
  // The address handed to the caller. The class has no destructor that frees, so the block
  // outlives this object and belongs to the caller; a path that returns without handing it out has
  // to free it itself.
  LPBYTE get() const { return base_; }

 private:
  // base_ is the start of the records, next_ the first free string unit and end_ one past the last
  // unit, so base_ <= next_ <= end_ holds through every put.
  uint8_t* base_ = nullptr;
  wchar_t* next_ = nullptr;
  wchar_t* end_ = nullptr;
};

// Room for one string in a Block: its characters and the terminator, so an empty string still
// takes 1 unit.
size_t chars_of(const std::wstring& s) { return s.size() + 1; }
// The room Block::put_bytes takes, in characters: the bytes and the padding before them.
size_t descriptor_chars(const std::vector<uint8_t>& bytes) { return bytes.empty() ? 0 : bytes.size() / 2 + 3; }

// ---- servers ------------------------------------------------------------------------------

DWORD resolve(World& w, LPCWSTR server, Server*& out) {
  // Cleared first, so on every failure the caller's pointer is null. A null server name means
  // servers[0], the machine the calls run on.
  out = nullptr;
  if (!server) {
    out = &w.servers[0];
    return kOk;
  }
  const wchar_t* rest = server;
  // Accepts both "\\DC1" and "DC1" by stepping over exactly two backslashes. What remains must not
  // begin with a slash: "\\\DC1" leaves "\DC1", and "\DC1" is not stepped over at all, so both are
  // answered as an invalid computer name.
  if (rest[0] == L'\\' && rest[1] == L'\\') rest += 2;
  if (*rest == L'\\' || *rest == L'/') return kInvalidComputer;  // more backslashes than a UNC name has
  // Nothing left after the backslashes also means the local machine, as does its real computer
  // name. The local record is matched through computer_name() here, which is why the loop below
  // starts at 1.
  if (!*rest || same_name(computer_name(), rest)) {
    out = &w.servers[0];
    return kOk;
  }
  for (size_t i = 1; i < w.servers.size(); ++i)
    if (same_name(w.servers[i].name, rest)) {
      out = &w.servers[i];
      return kOk;
    }
  return ERROR_BAD_NETPATH;
}

// Controllers and NT servers, as the server type tells.
bool is_server(const Server& s) { return (s.type & 0x8018) != 0; }

// The name under which the server's own accounts are qualified.
std::wstring account_domain(const Server& s) {
  // A controller has no accounts apart from its domain's, so they are qualified with the domain
  // name. Another server's are qualified with its own name, and the record with an empty name
  // stands for the computer the process runs on.
  if (s.is_dc) return s.domain;
  return s.name.empty() ? computer_name() : s.name;
}

// The first controller listed for the domain. An empty domain is refused up front: machines
// outside a domain have an empty one too, and comparing two empty names must not pair them with a
// controller.
Server* domain_controller(World& w, const std::wstring& domain) {
  if (domain.empty()) return nullptr;
  for (auto& s : w.servers)
    if (s.is_dc && same_name(s.domain, domain)) return &s;
  return nullptr;
}

// Shared by users (at most 20 characters) and groups (at most 256). Besides the length and the
// forbidden characters, at least one character must be something other than a dot or a space: "a."
// passes, ". ." does not.
bool valid_name(const wchar_t* n, size_t max) {
  if (!n || !*n || wcslen(n) > max) return false;
  if (wcspbrk(n, L"\"/\\[]:|<>+=;?*,")) return false;
  for (const wchar_t* p = n; *p; ++p)
    if (*p != L'.' && *p != L' ') return true;
  return false;
}

// Returns a pointer into the vector, compared through same_name. It goes stale as soon as the
// vector grows or shrinks, so callers copy the name they still need before erasing. A null name
// finds nothing.
template <class T>
T* find_named(std::vector<T>& v, const wchar_t* name) {
  if (!name) return nullptr;
  for (auto& e : v)
    if (same_name(e.name, name)) return &e;
  return nullptr;
}

// Gives the form in which local groups keep their members. On a server named WS outside any domain
// controller role, "bob" becomes "WS\bob"; a name that already has a backslash is returned
// unchanged, whatever its domain part is.
std::wstring qualify(const Server& s, const std::wstring& n) {
  if (n.find(L'\\') != std::wstring::npos) return n;
  return account_domain(s) + L"\\" + n;
}

// Expects a qualified name. Without a backslash find() gives npos and the whole string comes back,
// so the name would be taken for a domain; callers pass names that went through qualify() or that
// a group already keeps in qualified form.
std::wstring domain_part(const std::wstring& q) { return q.substr(0, q.find(L'\\')); }
std::wstring name_part(const std::wstring& q) {
  const size_t cut = q.find(L'\\');
  return cut == std::wstring::npos ? q : q.substr(cut + 1);
}

// Finds the account a qualified name means, on this server or on its domain's controller.
Account* resolve_account(World& w, Server& s, const std::wstring& qualified) {
  // The server's own accounts are tried first, then its domain's. With "CORP\bob" on member WS of
  // CORP, the first comparison (CORP against WS) fails and the second leads to the controller's
  // list. On the controller itself account_domain is CORP, so the first one already matches.
  const std::wstring dom = domain_part(qualified), name = name_part(qualified);
  if (same_name(dom, account_domain(s))) return find_named(s.accounts, name.c_str());
  if (same_name(dom, s.domain))
    if (Server* dc = domain_controller(w, s.domain)) return find_named(dc->accounts, name.c_str());
  return nullptr;
}

// Global groups live on the controller, so the name must carry the server's own domain and that
// domain must have a controller. An empty domain on both sides passes the comparison but ends in
// null, since domain_controller refuses an empty name.
Group* resolve_global_group(World& w, Server& s, const std::wstring& qualified) {
  const std::wstring dom = domain_part(qualified);
  if (!same_name(dom, s.domain)) return nullptr;
  Server* dc = domain_controller(w, s.domain);
  return dc ? find_named(dc->global_groups, name_part(qualified).c_str()) : nullptr;
}

// The index moves on only when nothing was erased, because erase shifts the next member into the
// same place. Every matching entry goes, not just the first.
void remove_member(std::vector<std::wstring>& members, const std::wstring& m) {
  for (size_t i = 0; i < members.size();)
    if (same_name(members[i], m)) members.erase(members.begin() + static_cast<std::ptrdiff_t>(i));
    else ++i;
}

// Replaces the whole entry, so the caller passes both names in the form the list uses: qualified
// for local groups, bare for global ones.
void rename_member(std::vector<std::wstring>& members, const std::wstring& from, const std::wstring& to) {
  for (auto& m : members)
    if (same_name(m, from)) m = to;
}

// An account or group name changed or went away: every membership follows.
void account_renamed(World& w, Server& s, const std::wstring& from, const std::wstring& to) {
  // An empty `to` means the account was deleted: the memberships are then removed instead of
  // renamed. Local groups keep "DOMAIN\name" and global groups the bare name, hence the qualified
  // pair here and the plain names in the last loop.
  const std::wstring qf = account_domain(s) + L"\\" + from, qt = account_domain(s) + L"\\" + to;
  for (auto& srv : w.servers) {
    // A controller's accounts can be members of local groups on every machine of its domain, so
    // all of those are visited. An account of any other server is known just there: renaming
    // "WS\bob" touches the local groups of WS and no others.
    const bool same_domain = s.is_dc && same_name(srv.domain, s.domain);
    if (&srv != &s && !same_domain) continue;
    for (auto& g : srv.local_groups) {
      if (to.empty()) remove_member(g.members, qf);
      else rename_member(g.members, qf, qt);
    }
  }
  for (auto& g : s.global_groups) {
    if (to.empty()) remove_member(g.members, from);
    else rename_member(g.members, from, to);
  }
}

// The frame of every call that works on the world: it holds the lock, loads a private copy of the
// world, and is dropped at return. Changes made to `world` last only if save() is called, so an
// early error return discards whatever was altered before it.
struct Session {
  World world;
  bool loaded = false;
  Lock lock;
  // The Lock member is constructed before this body runs, so counting and loading happen under it,
  // and it is held until the call returns. Load, change and save therefore form one step. Callers
  // must check `loaded` before touching `world`.
  explicit Session(const wchar_t* call) {
    count_call(call);
    loaded = load_world(world);
  }
  bool save() { return store_world(world); }
};

// The one way a changing call ends in success. The world is written back for kOk alone, and a
// failed write turns the answer into kInternal, so the caller is not told that a change was made
// when it was not kept.
DWORD finish(Session& s, DWORD status) {
  if (status == kOk && !s.save()) return kInternal;
  return status;
}

// USER_INFO_1 is the first part of USER_INFO_2, which is the first part of USER_INFO_3:
// only the members of the caller's level are read.
void record_user(Record& r, DWORD level, const USER_INFO_3* u) {
  // The record uses the member names of the caller's own structure, so a test that passes level 2
  // looks for "usri2_name" although the value is read through the level-3 type.
  const wchar_t* p = level == 3 ? L"usri3_" : level == 2 ? L"usri2_" : L"usri1_";
  auto n = [&](const wchar_t* f) { return std::wstring(p) + f; };
  // n() returns a temporary string, and its c_str() stays valid to the end of the full expression.
  // Each chain of calls is one such expression; keeping one of these pointers in a variable would
  // leave it dangling.
  r.str(n(L"name").c_str(), u->usri3_name)
      .secret(n(L"password").c_str(), u->usri3_password)
      .num(n(L"password_age").c_str(), u->usri3_password_age)
      .num(n(L"priv").c_str(), u->usri3_priv)
      .str(n(L"home_dir").c_str(), u->usri3_home_dir)
      .str(n(L"comment").c_str(), u->usri3_comment)
      .num(n(L"flags").c_str(), u->usri3_flags)
      .str(n(L"script_path").c_str(), u->usri3_script_path);
  // A level-1 structure ends with the script path. Reading on would take bytes that the caller did
  // not supply.
  if (level == 1) return;
  r.num(n(L"auth_flags").c_str(), u->usri3_auth_flags)
      .str(n(L"full_name").c_str(), u->usri3_full_name)
      .str(n(L"usr_comment").c_str(), u->usri3_usr_comment)
      .str(n(L"parms").c_str(), u->usri3_parms)
      .str(n(L"workstations").c_str(), u->usri3_workstations)
      .num(n(L"last_logon").c_str(), u->usri3_last_logon)
      .num(n(L"last_logoff").c_str(), u->usri3_last_logoff)
      .num(n(L"acct_expires").c_str(), u->usri3_acct_expires)
      .num(n(L"max_storage").c_str(), u->usri3_max_storage)
      .num(n(L"units_per_week").c_str(), u->usri3_units_per_week)
      .num(n(L"logon_hours").c_str(), u->usri3_logon_hours ? 1 : 0)
      .num(n(L"bad_pw_count").c_str(), u->usri3_bad_pw_count)
      .num(n(L"num_logons").c_str(), u->usri3_num_logons)
      .str(n(L"logon_server").c_str(), u->usri3_logon_server)
      .num(n(L"country_code").c_str(), u->usri3_country_code)
      .num(n(L"code_page").c_str(), u->usri3_code_page);
  // These five belong to USER_INFO_3 alone; the level-2 structure ends with the code page read
  // above.
  if (level == 3)
    r.num(L"usri3_user_id", u->usri3_user_id)
        .num(L"usri3_primary_group_id", u->usri3_primary_group_id)
        .str(L"usri3_profile", u->usri3_profile)
        .str(L"usri3_home_dir_drive", u->usri3_home_dir_drive)
        .num(L"usri3_password_expired", u->usri3_password_expired);
}

// Callers may leave a text pointer null; the world keeps strings, so null and empty are stored
// alike.
std::wstring or_empty(const wchar_t* s) { return s ? s : L""; }

// ---- paging, as the system pages ------------------------------------------------------
//
// An answer holds the entries from the resume position that fit the preferred length
// (their records and strings), at least one. While entries remain the status is
// ERROR_MORE_DATA and the resume handle, if the caller gave one, moves past the answer;
// with the last page the status is success and the handle goes back to 0. Without a
// handle every call starts from the first entry. MAX_PREFERRED_LENGTH asks for all, but a
// domain controller answers a pageable enumeration with at most kControllerAnswer bytes
// (so large domains page, as real controllers do), and PARTIAL with one entry whatever
// the caller prefers.

constexpr size_t kControllerAnswer = 64 * 1024;

// One page of a list: the index of its first entry, how many entries it has, and how many remained
// from that first entry on, the page included.
struct Span {
  size_t first = 0, count = 0, total = 0;
};

// sizes: the bytes each entry takes; resume: null when the caller passed none.
DWORD page_span(const Server& srv, const std::vector<size_t>& sizes, DWORD prefmaxlen, bool pageable,
                DWORD_PTR* resume, Span& span) {
  const size_t n = sizes.size();
  // The handle is simply the index of the next entry. One that lies past the end, for instance
  // because entries were deleted between two calls, is pulled back to n: the page is then empty,
  // the status success and the handle 0.
  span.first = resume ? static_cast<size_t>(*resume) : 0;
  if (span.first > n) span.first = n;
  // MAX_PREFERRED_LENGTH becomes the largest size_t, which no sum of entries exceeds. The
  // controller's cap applies after that, so it limits both "all" and any larger wish of the
  // caller.
  size_t limit = prefmaxlen == MAX_PREFERRED_LENGTH ? static_cast<size_t>(-1) : prefmaxlen;
  if (pageable && srv.is_dc && limit > kControllerAnswer) limit = kControllerAnswer;
  // Comes last so that it overrides the other limits. One byte holds no entry, and since the loop
  // takes the first entry regardless, every page has exactly one.
  if (same_name(srv.name, kPartialName)) limit = 1;
  size_t used = 0;
  span.count = 0;
  for (size_t i = span.first; i < n; ++i) {
    // The first entry is taken even when it alone is over the limit; otherwise a caller with a
    // small length would get empty pages forever. With three entries of 40 bytes and a limit of
    // 100, two are taken (80), as the third would make 120.
    if (span.count > 0 && used + sizes[i] > limit) break;
    used += sizes[i];
    ++span.count;
  }
  // Counted from the resume position, not from the start of the list. In the example of three
  // entries, the first call reports 2 read of 3 and sets the handle to 2; the second reports 1
  // read of 1, sets it to 0 and answers success.
  span.total = n - span.first;
  const bool more = span.first + span.count < n;
  if (resume) *resume = more ? static_cast<DWORD_PTR>(span.first + span.count) : 0;
  return more ? ERROR_MORE_DATA : kOk;
}

// One answer of an enumeration: record_size bytes per entry, chars(item) UTF-16 units of
// strings, fill(block, slot, item) writes an entry.
template <class Item, class Chars, class Fill>
DWORD answer_pages(const Server& srv, const std::vector<Item>& items, size_t record_size, Chars chars, Fill fill,
                   LPBYTE* bufptr, DWORD prefmaxlen, LPDWORD read, LPDWORD total, bool pageable, DWORD_PTR* resume) {
  // Checked before anything is computed, so the resume handle is still untouched when a required
  // pointer is missing.
  if (!bufptr || !read || !total) return ERROR_INVALID_PARAMETER;
  std::vector<size_t> sizes;
  sizes.reserve(items.size());
  // What an entry weighs when pages are cut: its record and its strings in bytes. At user level
  // 20, "bob" with full name "Bob B" and no comment has 4 + 6 + 1 = 11 units, so 22 bytes on top
  // of the record.
  for (const auto& item : items) sizes.push_back(record_size + chars(item) * sizeof(wchar_t));
  Span span;
  const DWORD status = page_span(srv, sizes, prefmaxlen, pageable, resume, span);
  size_t units = 0;
  for (size_t i = 0; i < span.count; ++i) units += chars(items[span.first + i]);
  // Sized for the entries of this page alone. With none the block is still allocated, so the
  // caller gets a buffer to free together with a count of 0.
  Block b(span.count, record_size, units);
  if (!b.ok()) return ERROR_NOT_ENOUGH_MEMORY;
  // The slot in the block counts from 0 while the item comes from the page's place in the full
  // list. fill must write no more text than chars reported for the same item, since `units` was
  // summed from it.
  for (size_t i = 0; i < span.count; ++i) fill(b, i, items[span.first + i]);
  *bufptr = b.get();
  *read = static_cast<DWORD>(span.count);
  *total = static_cast<DWORD>(span.total);
  // Either kOk or ERROR_MORE_DATA from page_span; in both cases the buffer is filled and has to be
  // freed by the caller.
  return status;
}

// A resume handle of the DWORD kind, through a DWORD_PTR.
class DwordResume {
 public:
  // Users and shares have a 4-byte handle, while page_span works on a DWORD_PTR, which is 8 bytes
  // on x64. Passing the caller's address through directly would write over the 4 bytes next to it,
  // so the value is widened into a member of this object.
  explicit DwordResume(LPDWORD handle) : handle_(handle), value_(handle ? *handle : 0) {}
  // Writes the new position back when the calling function returns, after answer_pages has run. If
  // the paging was not reached, the value is the one that was read, and the caller's handle keeps
  // its content.
  ~DwordResume() {
    if (handle_) *handle_ = static_cast<DWORD>(value_);
  }
  // A copy would write its own position to the same handle on destruction, so copying is ruled
  // out.
  DwordResume(const DwordResume&) = delete;
  DwordResume& operator=(const DwordResume&) = delete;
  // Null when the caller gave no handle, which page_span takes as "start from the first entry and
  // report no position".
  DWORD_PTR* get() { return handle_ ? &value_ : nullptr; }

 private:
  LPDWORD handle_;
  DWORD_PTR value_;
};

// Level-0 name lists (users, groups, a user's groups).
DWORD name_list(const Server& srv, const std::vector<std::wstring>& names, DWORD level, LPBYTE* bufptr,
                DWORD prefmaxlen, LPDWORD read, LPDWORD total, bool pageable, DWORD_PTR* resume) {
  // Only the plain name is answered. The callers leave the check of the level to this point, so an
  // unknown user is reported before an unsupported level.
  if (level != 0) return ERROR_INVALID_LEVEL;
  return answer_pages(
      srv, names, sizeof(LPWSTR), [](const std::wstring& n) { return chars_of(n); },
      [](Block& b, size_t i, const std::wstring& n) { *b.at<LPWSTR>(i) = b.put(n); }, bufptr, prefmaxlen, read,
      total, pageable, resume);
}

// ---- user records of every level the calls answer ------------------------------------------

bool user_level(DWORD level) {
  return level == 0 || level == 1 || level == 2 || level == 3 || level == 10 || level == 20;
}

// The distance between two slots for the level, used for the allocation and again in fill_user. It
// expects a level that user_level() has accepted: anything not listed falls to the level-20 size.
size_t user_record_size(DWORD level) {
  switch (level) {
    case 0: return sizeof(USER_INFO_0);
    case 1: return sizeof(USER_INFO_1);
    case 2: return sizeof(USER_INFO_2);
    case 3: return sizeof(USER_INFO_3);
    case 10: return sizeof(USER_INFO_10);
    default: return sizeof(USER_INFO_20);
  }
}

// Must add up every string that fill_user puts for the same level, empty ones included, since each
// takes a terminator. The lone 1 at level 10 is the empty user comment.
size_t user_chars(DWORD level, const Account& a) {
  switch (level) {
    case 0: return chars_of(a.name);
    case 1: return chars_of(a.name) + chars_of(a.home_dir) + chars_of(a.comment) + chars_of(a.script_path);
    case 10: return chars_of(a.name) + chars_of(a.comment) + 1 + chars_of(a.full_name);
    case 20: return chars_of(a.name) + chars_of(a.full_name) + chars_of(a.comment);
    default:  // with the three empty texts and the logon server "\\*" that fill_user adds
      // Levels 2 and 3 share this sum. Level 2 has no profile or home drive, so their room is left
      // unused there, and it also counts when pages are cut.
      return chars_of(a.name) + chars_of(a.home_dir) + chars_of(a.comment) + chars_of(a.script_path) +
             chars_of(a.full_name) + chars_of(a.profile) + chars_of(a.home_drive) + 3 + chars_of(L"\\\\*");
  }
}

// Writes one account into slot i. Members that are not assigned, such as the password and the
// logon hours, stay at the zero or null the block was created with.
void fill_user(Block& b, size_t i, DWORD level, const Account& a) {
  switch (level) {
    case 0: b.at<USER_INFO_0>(i)->usri0_name = b.put(a.name); return;
    case 1: {
      auto* u = b.at<USER_INFO_1>(i);  // the password is never answered
      u->usri1_name = b.put(a.name);
      u->usri1_priv = a.priv;
      u->usri1_home_dir = b.put(a.home_dir);
      u->usri1_comment = b.put(a.comment);
      u->usri1_flags = a.flags;
      u->usri1_script_path = b.put(a.script_path);
      return;
    }
    case 10: {
      auto* u = b.at<USER_INFO_10>(i);
      u->usri10_name = b.put(a.name);
      u->usri10_comment = b.put(a.comment);
      u->usri10_usr_comment = b.put(L"");
      u->usri10_full_name = b.put(a.full_name);
      return;
    }
    case 20: {
      auto* u = b.at<USER_INFO_20>(i);
      u->usri20_name = b.put(a.name);
      u->usri20_full_name = b.put(a.full_name);
      u->usri20_comment = b.put(a.comment);
      u->usri20_flags = a.flags;
      u->usri20_user_id = a.user_id;
      return;
    }
    default: break;
  }
  // USER_INFO_2 is the first part of USER_INFO_3; the block's slots have the level's size.
  auto* u = reinterpret_cast<USER_INFO_3*>(b.get() + i * user_record_size(level));
  // At level 2 the slot is shorter than the type used here, so up to the level-3 check below only
  // members that both structures have may be written.
  u->usri3_name = b.put(a.name);
  u->usri3_priv = a.priv;
  u->usri3_home_dir = b.put(a.home_dir);
  u->usri3_comment = b.put(a.comment);
  u->usri3_flags = a.flags;
  u->usri3_script_path = b.put(a.script_path);
  u->usri3_full_name = b.put(a.full_name);
  u->usri3_usr_comment = b.put(L"");
  u->usri3_parms = b.put(L"");
  u->usri3_workstations = b.put(L"");
  u->usri3_acct_expires = a.acct_expires;
  u->usri3_max_storage = a.max_storage;
  u->usri3_logon_server = b.put(L"\\\\*");
  u->usri3_last_logon = a.last_logon;
  u->usri3_num_logons = a.num_logons;
  u->usri3_bad_pw_count = a.bad_pw_count;
  const uint32_t now = now_seconds();
  // Seconds since the password was set. An account without a set time, or one whose time lies
  // ahead of the clock, gets 0; the comparison keeps the unsigned subtraction from wrapping. Set
  // at 400 and asked at 1000, the age is 600.
  u->usri3_password_age = a.password_time && now > a.password_time ? now - a.password_time : 0;
  // Writing these at level 2 would run into the next slot, or into the strings after the last one.
  if (level == 3) {
    u->usri3_user_id = a.user_id;
    u->usri3_primary_group_id = a.primary_group_id;
    u->usri3_profile = b.put(a.profile);
    u->usri3_home_dir_drive = b.put(a.home_drive);
    u->usri3_password_expired = a.password_expired;
  }
}

// ---- share records: levels 0, 1, 2 and 502, each the first part of the next ---------------

bool share_level(DWORD level) { return level == 0 || level == 1 || level == 2 || level == 502; }

size_t share_record_size(DWORD level) {
  switch (level) {
    case 0: return sizeof(SHARE_INFO_0);
    case 1: return sizeof(SHARE_INFO_1);
    case 2: return sizeof(SHARE_INFO_2);
    default: return sizeof(SHARE_INFO_502);
  }
}

// Grows with the level just as fill_share does: name, then remark, then path, then the descriptor
// with its padding. The password of levels 2 and 502 is answered as null and takes no room.
size_t share_chars(DWORD level, const Share& sh) {
  size_t n = chars_of(sh.name);
  if (level >= 1) n += chars_of(sh.remark);
  if (level >= 2) n += chars_of(sh.path);
  if (level == 502) n += descriptor_chars(sh.security);
  return n;
}

void fill_share(Block& b, size_t i, DWORD level, const Share& sh) {
  // The slot is found in bytes with the level's own record size, because the levels differ in
  // length while one type is used for writing. Each return below stops where the structure of that
  // level ends.
  auto* e = reinterpret_cast<SHARE_INFO_502*>(b.get() + i * share_record_size(level));
  e->shi502_netname = b.put(sh.name);
  if (level == 0) return;
  e->shi502_type = sh.type;
  e->shi502_remark = b.put(sh.remark);
  if (level == 1) return;
  e->shi502_permissions = sh.permissions;
  e->shi502_max_uses = sh.max_uses;
  e->shi502_current_uses = 0;
  e->shi502_path = b.put(sh.path);
  e->shi502_passwd = nullptr;  // share passwords are not kept
  // The descriptor comes after the strings; put_bytes aligns it and answers null for a share that
  // has none.
  if (level == 502) e->shi502_security_descriptor = b.put_bytes(sh.security);
}

// A descriptor a caller gave, as the self-relative bytes the share keeps: false when it is
// not a valid one. A null descriptor is none.
bool keep_descriptor(PSECURITY_DESCRIPTOR sd, std::vector<uint8_t>& out) {
  // An empty vector is how a share without a descriptor is kept, so the null case is complete
  // after this line.
  out.clear();
  if (!sd) return true;
  if (!IsValidSecurityDescriptor(sd)) return false;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(sd, &control, &revision)) return false;
  // A self-relative descriptor is one run of bytes with offsets inside, so it can be copied whole.
  // The absolute form holds pointers into the caller's memory, which would mean nothing once
  // stored, and goes through the conversion below.
  if (control & SE_SELF_RELATIVE) {
    const auto* p = static_cast<const uint8_t*>(sd);
    out.assign(p, p + GetSecurityDescriptorLength(sd));
    return true;
  }
  DWORD length = 0;
  // The first call has no buffer and is expected to fail; it serves to learn the length. The
  // second one fills a vector of that size and decides the result.
  MakeSelfRelativeSD(sd, nullptr, &length);
  if (length == 0) return false;
  out.assign(length, 0);
  return MakeSelfRelativeSD(sd, out.data(), &length) != 0;
}

}  // namespace

extern "C" {

// Gives back a block from alloc_buffer. Null is accepted as success and not counted. A pointer
// whose header lacks the live mark is counted under "BadFrees" and refused without being passed to
// the heap.
NET_API_STATUS WINAPI NetApiBufferFree(LPVOID buffer) {
  if (!buffer) return kOk;
  uint8_t* raw = static_cast<uint8_t*>(buffer) - kHeader;
  if (*reinterpret_cast<uint32_t*>(raw) != kLive) {
    add_counter(L"BadFrees", 1);
    return ERROR_INVALID_PARAMETER;
  }
  *reinterpret_cast<uint32_t*>(raw) = kDead;
  // The heap is given the address it handed out, header included, not the one the caller holds.
  HeapFree(GetProcessHeap(), 0, raw);
  add_counter(L"Freed", 1);
  return kOk;
}

// Level 100 is answered with the larger level-101 record, whose first members are the same, so one
// path fills both. The text room covers the name, an empty comment and the user path, though the
// last is written at level 102 alone.
NET_API_STATUS WINAPI NetServerGetInfo(LMSTR servername, DWORD level, LPBYTE* bufptr) {
  Session s(L"NetServerGetInfo");
  if (!s.loaded) return kInternal;
  Record(L"NetServerGetInfo").str(L"server", servername).num(L"level", level).store();
  Server* srv = nullptr;
  if (DWORD st = resolve(s.world, servername, srv)) return st;
  if (level != 100 && level != 101 && level != 102) return ERROR_INVALID_LEVEL;
  if (!bufptr) return ERROR_INVALID_PARAMETER;
  const std::wstring name = srv->name.empty() ? computer_name() : srv->name;
  const std::wstring user_path = L"C:\\";
  // SERVER_INFO_100 and _101 are the first parts of SERVER_INFO_102.
  Block b(1, level == 102 ? sizeof(SERVER_INFO_102) : sizeof(SERVER_INFO_101), chars_of(name) + 1 + chars_of(user_path));
  if (!b.ok()) return ERROR_NOT_ENOUGH_MEMORY;
  // The level-101 members are written through this view at every level; at 102 the same slot is
  // also seen as SERVER_INFO_102 for the members that follow them.
  auto* info = b.at<SERVER_INFO_101>(0);
  if (level == 102) {
    auto* more = b.at<SERVER_INFO_102>(0);
    more->sv102_users = is_server(*srv) ? 0xFFFFFFFF : 10;
    more->sv102_disc = 15;
    more->sv102_hidden = 0;
    more->sv102_announce = 240;
    more->sv102_anndelta = 3000;
    more->sv102_licenses = 0;
    more->sv102_userpath = b.put(user_path);
  }
  info->sv101_platform_id = PLATFORM_ID_NT;
  info->sv101_name = b.put(name);
  info->sv101_version_major = 5;
  // & binds tighter than &&, so this reads: the workstation bit is set and none of the bits
  // is_server() tests is. Such a machine reports version 5.1 and any other 5.2.
  info->sv101_version_minor = srv->type & SV_TYPE_WORKSTATION && !(srv->type & 0x8018) ? 1 : 2;
  info->sv101_type = srv->type;
  info->sv101_comment = b.put(L"");
  *bufptr = b.get();
  return kOk;
}

// ---- user accounts -----------------------------------------------------------------------

NET_API_STATUS WINAPI NetUserAdd(LPCWSTR servername, DWORD level, LPBYTE buf, LPDWORD parm_err) {
  Session s(L"NetUserAdd");
  if (!s.loaded) return kInternal;
  if (parm_err) *parm_err = 0;
  // The level is checked before the record is taken, because record_user reads the buffer
  // according to it.
  if (level != 1 && level != 2 && level != 3) return ERROR_INVALID_LEVEL;
  if (!buf) return ERROR_INVALID_PARAMETER;
  // Levels 1 and 2 are leading parts of this type, so the pointer may serve all three as long as
  // members beyond the given level are not read.
  const auto* u = reinterpret_cast<const USER_INFO_3*>(buf);
  Record r(L"NetUserAdd");
  r.str(L"server", servername).num(L"level", level);
  record_user(r, level, u);
  r.store();
  Server* srv = nullptr;
  if (DWORD st = resolve(s.world, servername, srv)) return st;
  // The checks run from the name to the clash with accounts, then with groups of either kind, then
  // the password length. Accounts and groups of a server share one set of names, and group_add
  // checks the accounts for the same reason.
  if (!valid_name(u->usri3_name, 20)) return kBadUsername;
  if (find_named(srv->accounts, u->usri3_name)) return NERR_UserExists;
  if (find_named(srv->local_groups, u->usri3_name) || find_named(srv->global_groups, u->usri3_name))
    return NERR_GroupExists;
  // A null password has length 0, so it passes where the server's minimum is 0 and is refused as
  // too short elsewhere.
  const size_t pwlen = u->usri3_password ? wcslen(u->usri3_password) : 0;
  if (pwlen < srv->min_password_length) return kPasswordTooShort;
  if (u->usri3_priv > 2) return ERROR_INVALID_PARAMETER;
  Account a;
  a.name = u->usri3_name;
  set_password(a, u->usri3_password);
  a.priv = u->usri3_priv;
  // The normal-account bit is added even if the caller left it out, so every account made here has
  // a kind; set_user_flags later keeps the kind bits fixed.
  a.flags = u->usri3_flags | UF_NORMAL_ACCOUNT;
  a.comment = or_empty(u->usri3_comment);
  a.script_path = or_empty(u->usri3_script_path);
  a.home_dir = or_empty(u->usri3_home_dir);
  if (level >= 2) {  // a level-1 record ends with the script path
    a.full_name = or_empty(u->usri3_full_name);
    a.acct_expires = u->usri3_acct_expires;
    a.max_storage = u->usri3_max_storage;
  }
  // The counter moves on with each account and NetUserDel does not turn it back, so an id is not
  // given again after a deletion. The new value lasts because finish() saves it with the account.
  a.user_id = srv->next_rid++;
  if (level == 3) {
    a.profile = or_empty(u->usri3_profile);
    a.home_drive = or_empty(u->usri3_home_dir_drive);
    a.primary_group_id = u->usri3_primary_group_id;
    a.password_expired = u->usri3_password_expired ? 1 : 0;
  }
  srv->accounts.push_back(a);
  // On a controller a new account joins the group that its primary group id names. Global groups
  // keep bare account names, so no domain is put in front. If the group does not exist, the
  // account is still created.
  if (srv->is_dc && a.primary_group_id == DOMAIN_GROUP_RID_USERS)
    if (Group* g = find_named(srv->global_groups, L"Domain Users")) g->members.push_back(a.name);
  return finish(s, kOk);
}

NET_API_STATUS WINAPI NetUserDel(LPCWSTR servername, LPCWSTR username) {
  Session s(L"NetUserDel");
  if (!s.loaded) return kInternal;
  Record(L"NetUserDel").str(L"server", servername).str(L"username", username).store();
  Server* srv = nullptr;
  if (DWORD st = resolve(s.world, servername, srv)) return st;
  Account* a = find_named(srv->accounts, username);
  if (!a) return NERR_UserNotFound;
  // The name is copied because `a` points into the vector that the next line changes, and the
  // memberships are cleaned up by name afterwards.
  const std::wstring name = a->name;
  // `a` minus the start of the array is the account's index, which turns the pointer from
  // find_named into the iterator that erase needs.
  srv->accounts.erase(srv->accounts.begin() + (a - srv->accounts.data()));
  account_renamed(s.world, *srv, name, L"");
  return finish(s, kOk);
}

NET_API_STATUS WINAPI NetUserGetInfo(LPCWSTR servername, LPCWSTR username, DWORD level, LPBYTE* bufptr) {
  Session s(L"NetUserGetInfo");
  if (!s.loaded) return kInternal;
  Record(L"NetUserGetInfo").str(L"server", servername).str(L"username", username).num(L"level", level).store();
  Server* srv = nullptr;
  if (DWORD st = resolve(s.world, servername, srv)) return st;
  if (!user_level(level)) return ERROR_INVALID_LEVEL;
  if (!bufptr) return ERROR_INVALID_PARAMETER;
  const Account* a = find_named(srv->accounts, username);
  if (!a) return NERR_UserNotFound;
  // The count and the fill get the same level and account, so the strings fit exactly or with room
  // to spare.
  Block b(1, user_record_size(level), user_chars(level, *a));
  if (!b.ok()) return ERROR_NOT_ENOUGH_MEMORY;
  fill_user(b, 0, level, *a);
  *bufptr = b.get();
  return kOk;
}

}  // extern "C"

namespace {

// Level 1008: the account's flags. The account kind bits are the system's and stay.
DWORD set_user_flags(Session& s, LPCWSTR servername, LPCWSTR username, LPBYTE buf) {
  // Read before the buffer is checked so that the attempt is recorded too; a missing buffer is
  // noted as 0 here and refused further down.
  const DWORD flags = buf ? reinterpret_cast<const USER_INFO_1008*>(buf)->usri1008_flags : 0;
  Record(L"NetUserSetInfo")
      .str(L"server", servername)
      .str(L"username", username)
      .num(L"level", 1008)
      .num(L"usri1008_flags", flags)
      .store();
  Server* srv = nullptr;
  if (DWORD st = resolve(s.world, servername, srv)) return st;
  if (!buf) return ERROR_INVALID_PARAMETER;
  Account* a = find_named(srv->accounts, username);
  if (!a) return NERR_UserNotFound;
  constexpr DWORD kKinds = UF_NORMAL_ACCOUNT | UF_TEMP_DUPLICATE_ACCOUNT | UF_INTERDOMAIN_TRUST_ACCOUNT |
                           UF_WORKSTATION_TRUST_ACCOUNT | UF_SERVER_TRUST_ACCOUNT;
  // A caller may send the kind bits back as it read them or leave them all out, but not change
  // them. For a normal account (0x200), 0x202 and 0x2 both end as 0x202, the disabled bit added;
  // 0x1002, which names a workstation trust account, is refused.
  if ((flags & kKinds) && (flags & kKinds) != (a->flags & kKinds)) return ERROR_INVALID_PARAMETER;
  a->flags = (a->flags & kKinds) | (flags & ~kKinds);
  return finish(s, kOk);
}

// Level 1003: an administrator's reset of the password; the old one is not asked.
DWORD set_user_password(Session& s, LPCWSTR servername, LPCWSTR username, LPBYTE buf) {
  // The text goes into the record through secret() rather than str(), which is why this level has
  // a function of its own instead of sharing the generic path of NetUserSetInfo.
  const wchar_t* password = buf ? reinterpret_cast<const USER_INFO_1003*>(buf)->usri1003_password : nullptr;
  Record(L"NetUserSetInfo")
      .str(L"server", servername)
      .str(L"username", username)
      .num(L"level", 1003)
      .secret(L"usri1003_password", password)
      .store();
  Server* srv = nullptr;
  if (DWORD st = resolve(s.world, servername, srv)) return st;
  // A null password is a bad parameter here, while an empty one is measured against the server's
  // minimum length.
  if (!buf || !password) return ERROR_INVALID_PARAMETER;
  Account* a = find_named(srv->accounts, username);
  if (!a) return NERR_UserNotFound;
  if (wcslen(password) < srv->min_password_length) return kPasswordTooShort;
  set_password(*a, password);
  return finish(s, kOk);
}

}  // namespace

extern "C" {

NET_API_STATUS WINAPI NetUserSetInfo(LPCWSTR servername, LPCWSTR username, DWORD level, LPBYTE buf, LPDWORD parm_err) {
  Session s(L"NetUserSetInfo");
  if (!s.loaded) return kInternal;
  if (parm_err) *parm_err = 0;
  // These two levels are handed over before the generic code: 1008 carries a number and not a
  // string pointer, and 1003 a password that must not be recorded as plain text. Both run inside
  // this call's Session and finish it themselves.
  if (level == 1008) return set_user_flags(s, servername, username, buf);
  if (level == 1003) return set_user_password(s, servername, username, buf);
  // The levels handled below have structures made of a single string pointer, so the value can be
  // read without knowing which level it is.
  const LPCWSTR value = buf ? *reinterpret_cast<const LPCWSTR*>(buf) : nullptr;
  Record(L"NetUserSetInfo")
      .str(L"server", servername)
      .str(L"username", username)
      .num(L"level", level)
      .str(L"value", value)
      .store();
  Server* srv = nullptr;
  if (DWORD st = resolve(s.world, servername, srv)) return st;
  if (!buf) return ERROR_INVALID_PARAMETER;
  Account* a = find_named(srv->accounts, username);
  // Each case picks the member to overwrite. With an unknown account the field stays null and the
  // switch still runs, so an unsupported level is reported ahead of a missing user.
  std::wstring* field = nullptr;
  switch (level) {
    case 0: break;
    case 1006: field = a ? &a->home_dir : nullptr; break;
    case 1007: field = a ? &a->comment : nullptr; break;
    case 1009: field = a ? &a->script_path : nullptr; break;
    case 1011: field = a ? &a->full_name : nullptr; break;
    case 1052: field = a ? &a->profile : nullptr; break;
    case 1053: field = a ? &a->home_drive : nullptr; break;
    default: return ERROR_INVALID_LEVEL;
  }
  if (!a) return NERR_UserNotFound;
  if (level == 0) {
    // The check also rules out an empty new name, which account_renamed would take for a deletion
    // and answer by removing the account from its groups.
    if (!valid_name(value, 20)) return kBadUsername;
    Account* other = find_named(srv->accounts, value);
    // Finding the account itself is allowed, so a new name that same_name treats as equal to the
    // old one, such as a different spelling, can still be stored.
    if (other && other != a) return NERR_UserExists;
    // Copied before the assignment, since the old name is needed to find the memberships that have
    // to follow.
    const std::wstring from = a->name;
    a->name = value;
    account_renamed(s.world, *srv, from, value);
  } else {
    *field = or_empty(value);
  }
  return finish(s, kOk);
}

NET_API_STATUS WINAPI NetUserEnum(LPCWSTR servername, DWORD level, DWORD filter, LPBYTE* bufptr, DWORD prefmaxlen,
                                  LPDWORD entriesread, LPDWORD totalentries, LPDWORD resume_handle) {
  Session s(L"NetUserEnum");
  if (!s.loaded) return kInternal;
  Record(L"NetUserEnum")
      .str(L"server", servername)
      .num(L"level", level)
      .num(L"filter", filter)
      .num(L"prefmaxlen", prefmaxlen)
      .num(L"resume_handle", resume_handle ? 1 : 0)
      .store();
  Server* srv = nullptr;
  if (DWORD st = resolve(s.world, servername, srv)) return st;
  if (!user_level(level)) return ERROR_INVALID_LEVEL;
  std::vector<const Account*> accounts;
  accounts.reserve(srv->accounts.size());
  // A filter of 0 asks for every kind, so all bits are set. Otherwise an account is listed when
  // its kind's bit is among them; here an account is either a workstation trust or counted as
  // normal.
  const DWORD kinds = filter ? filter : 0xFFFFFFFF;
  for (const auto& a : srv->accounts) {
    const DWORD kind = (a.flags & UF_WORKSTATION_TRUST_ACCOUNT) ? FILTER_WORKSTATION_TRUST_ACCOUNT
                                                                 : FILTER_NORMAL_ACCOUNT;
    if (kinds & kind) accounts.push_back(&a);
  }
  // The position counts within the filtered list, so the pages of one enumeration fit together
  // only if the filter stays the same from call to call.
  DwordResume resume(resume_handle);
  return answer_pages(
      *srv, accounts, user_record_size(level), [level](const Account* a) { return user_chars(level, *a); },
      [level](Block& b, size_t i, const Account* a) { fill_user(b, i, level, *a); }, bufptr, prefmaxlen, entriesread,
      totalentries, true, resume.get());
}

NET_API_STATUS WINAPI NetUserChangePassword(LPCWSTR domainname, LPCWSTR username, LPCWSTR oldpassword,
                                            LPCWSTR newpassword) {
  Session s(L"NetUserChangePassword");
  if (!s.loaded) return kInternal;
  Record(L"NetUserChangePassword")
      .str(L"domainname", domainname)
      .str(L"username", username)
      .secret(L"oldpassword", oldpassword)
      .secret(L"newpassword", newpassword)
      .store();
  Server* srv = nullptr;
  // The local machine is meant by null, an empty text or its own computer name. Anything else is
  // looked up as a domain, so the name of another server that is no domain's name ends in
  // kNoSuchDomain.
  if (!domainname || !*domainname || same_name(computer_name(), domainname)) srv = &s.world.servers[0];
  else if (!(srv = domain_controller(s.world, domainname))) return kNoSuchDomain;
  if (!oldpassword || !newpassword) return ERROR_INVALID_PARAMETER;
  // Without a user name the password of the account running the process is changed.
  const std::wstring user = username ? std::wstring(username) : current_user_name();
  Account* a = find_named(srv->accounts, user.c_str());
  if (!a) return NERR_UserNotFound;
  // The old password is compared first, so a caller who does not know it learns nothing about
  // whether the new one is long enough.
  if (!password_matches(*a, oldpassword)) return ERROR_INVALID_PASSWORD;
  if (wcslen(newpassword) < srv->min_password_length) return kPasswordTooShort;
  set_password(*a, newpassword);
  // A password chosen by the user ends the state of having to change it.
  a->password_expired = 0;
  return finish(s, kOk);
}

NET_API_STATUS WINAPI NetUserGetGroups(LPCWSTR servername, LPCWSTR username, DWORD level, LPBYTE* bufptr,
                                       DWORD prefmaxlen, LPDWORD entriesread, LPDWORD totalentries) {
  Session s(L"NetUserGetGroups");
  if (!s.loaded) return kInternal;
  Record(L"NetUserGetGroups").str(L"server", servername).str(L"username", username).num(L"level", level).store();
  Server* srv = nullptr;
  if (DWORD st = resolve(s.world, servername, srv)) return st;
  const Account* a = find_named(srv->accounts, username);
  if (!a) return NERR_UserNotFound;
  // Members of global groups are bare names, so the account's own name is compared. The inner loop
  // stops at the first match and a group is listed once.
  std::vector<std::wstring> names;
  for (const auto& g : srv->global_groups)
    for (const auto& m : g.members)
      if (same_name(m, a->name)) {
        names.push_back(g.name);
        break;
      }
  // No resume handle exists in this call, so it is passed as not pageable: the controller's size
  // cap does not apply. A short preferred length can still cut the list and give ERROR_MORE_DATA.
  return name_list(*srv, names, level, bufptr, prefmaxlen, entriesread, totalentries, false, nullptr);
}

NET_API_STATUS WINAPI NetUserGetLocalGroups(LPCWSTR servername, LPCWSTR username, DWORD level, DWORD flags,
                                            LPBYTE* bufptr, DWORD prefmaxlen, LPDWORD entriesread,
                                            LPDWORD totalentries) {
  Session s(L"NetUserGetLocalGroups");
  if (!s.loaded) return kInternal;
  Record(L"NetUserGetLocalGroups")
      .str(L"server", servername)
      .str(L"username", username)
      .num(L"level", level)
      .num(L"flags", flags)
      .store();
  Server* srv = nullptr;
  if (DWORD st = resolve(s.world, servername, srv)) return st;
  if (!username || !*username) return ERROR_INVALID_PARAMETER;
  // Local groups store qualified members, so the name is brought into that form before comparing.
  // A caller may pass "bob" for the server's own account or "CORP\bob" for one of the domain.
  const std::wstring user = qualify(*srv, username);
  Account* a = resolve_account(s.world, *srv, user);
  if (!a) return NERR_UserNotFound;
  std::vector<std::wstring> names;
  for (const auto& g : srv->local_groups) {
    bool member = false;
    for (const auto& m : g.members) {
      if (same_name(m, user)) member = true;
      // With LG_INCLUDE_INDIRECT, a global group inside the local group is opened too: "CORP\bob"
      // in CORP's group Staff belongs to a local group that holds "CORP\Staff". The domain test
      // matters because global groups keep bare names; without it "WS\bob" would match the
      // domain's bob.
      if (!member && (flags & LG_INCLUDE_INDIRECT) && same_name(domain_part(user), srv->domain))
        if (Group* gg = resolve_global_group(s.world, *srv, m))
          for (const auto& gm : gg->members)
            if (same_name(gm, name_part(user))) member = true;
      if (member) break;
    }
    if (member) names.push_back(g.name);
  }
  return name_list(*srv, names, level, bufptr, prefmaxlen, entriesread, totalentries, false, nullptr);
}

// ---- groups ------------------------------------------------------------------------------

namespace {

// Local groups are on every server; global groups only on a domain controller.
std::vector<Group>* groups_of(Server& srv, bool local) {
  // A null answer means that this server has no list of the wanted kind; callers turn it into
  // kNotPrimary. That can happen for global groups alone.
  if (local) return &srv.local_groups;
  return srv.is_dc ? &srv.global_groups : nullptr;
}

// The two families of calls report the same condition with different codes, so the shared
// functions pick the code here.
DWORD missing(bool local) { return local ? ERROR_NO_SUCH_ALIAS : NERR_GroupNotFound; }
DWORD exists(bool local) { return local ? ERROR_ALIAS_EXISTS : NERR_GroupExists; }

// Serves local and global groups alike; `call` names the exported function for the counter and the
// record, and `local` selects the list, the member names in the record and the error codes.
DWORD group_add(const wchar_t* call, bool local, LPCWSTR servername, DWORD level, LPBYTE buf, LPDWORD parm_err) {
  Session s(call);
  if (!s.loaded) return kInternal;
  if (parm_err) *parm_err = 0;
  const auto* g1 = reinterpret_cast<const GROUP_INFO_1*>(buf);  // LOCALGROUP_INFO_1 has the same shape
  Record r(call);
  r.str(L"server", servername).num(L"level", level);
  if (g1) {
    r.str(local ? L"lgrpi1_name" : L"grpi1_name", g1->grpi1_name);
    // A level-0 structure ends after the name, so the comment may be read at level 1 alone, here
    // and again when the group is built.
    if (level == 1) r.str(local ? L"lgrpi1_comment" : L"grpi1_comment", g1->grpi1_comment);
  }
  r.store();
  Server* srv = nullptr;
  if (DWORD st = resolve(s.world, servername, srv)) return st;
  if (level != 0 && level != 1) return ERROR_INVALID_LEVEL;
  if (!g1) return ERROR_INVALID_PARAMETER;
  std::vector<Group>* groups = groups_of(*srv, local);
  if (!groups) return kNotPrimary;
  if (!valid_name(g1->grpi1_name, 256)) return kBadUsername;
  if (find_named(*groups, g1->grpi1_name)) return exists(local);
  if (find_named(srv->accounts, g1->grpi1_name)) return NERR_UserExists;
  Group g;
  g.name = g1->grpi1_name;
  if (level == 1) g.comment = or_empty(g1->grpi1_comment);
  groups->push_back(g);
  // Called once the new group is in the server's list and before the world is saved, so whatever
  // it sets is saved with the group.
  assign_group_rids(*srv);
  return finish(s, kOk);
}

DWORD group_del(const wchar_t* call, bool local, LPCWSTR servername, LPCWSTR groupname) {
  Session s(call);
  if (!s.loaded) return kInternal;
  Record(call).str(L"server", servername).str(L"groupname", groupname).store();
  Server* srv = nullptr;
  if (DWORD st = resolve(s.world, servername, srv)) return st;
  std::vector<Group>* groups = groups_of(*srv, local);
  if (!groups) return kNotPrimary;
  Group* g = find_named(*groups, groupname);
  if (!g) return missing(local);
  // Kept as a copy because erasing invalidates `g`, and the name is still needed for the global
  // case. A local group needs no such clean-up: local_members admits accounts and global groups as
  // members, not local groups.
  const std::wstring name = g->name;
  groups->erase(groups->begin() + (g - groups->data()));
  if (!local)  // local groups that held the global group lose it
    for (auto& other : s.world.servers)
      if (same_name(other.domain, srv->domain))
        for (auto& lg : other.local_groups) remove_member(lg.members, srv->domain + L"\\" + name);
  return finish(s, kOk);
}

DWORD group_get(const wchar_t* call, bool local, LPCWSTR servername, LPCWSTR groupname, DWORD level,
                LPBYTE* bufptr) {
  Session s(call);
  if (!s.loaded) return kInternal;
  Record(call).str(L"server", servername).str(L"groupname", groupname).num(L"level", level).store();
  Server* srv = nullptr;
  if (DWORD st = resolve(s.world, servername, srv)) return st;
  if (level != 0 && level != 1) return ERROR_INVALID_LEVEL;
  if (!bufptr) return ERROR_INVALID_PARAMETER;
  std::vector<Group>* groups = groups_of(*srv, local);
  if (!groups) return kNotPrimary;
  const Group* g = find_named(*groups, groupname);
  if (!g) return missing(local);
  // Level 0 gets the same record size as level 1. Its comment pointer stays null from the zeroed
  // memory, and a level-0 caller reads the leading name member only.
  Block b(1, sizeof(GROUP_INFO_1), chars_of(g->name) + chars_of(g->comment));
  if (!b.ok()) return ERROR_NOT_ENOUGH_MEMORY;
  auto* info = b.at<GROUP_INFO_1>(0);
  info->grpi1_name = b.put(g->name);
  if (level == 1) info->grpi1_comment = b.put(g->comment);
  *bufptr = b.get();
  return kOk;
}

DWORD group_set(const wchar_t* call, bool local, LPCWSTR servername, LPCWSTR groupname, DWORD level, LPBYTE buf,
                LPDWORD parm_err) {
  Session s(call);
  if (!s.loaded) return kInternal;
  if (parm_err) *parm_err = 0;
  // Both accepted levels, 0 for the name and 1002 for the comment, have a structure with one
  // string pointer, so the value is read before the level is known.
  const LPCWSTR value = buf ? *reinterpret_cast<const LPCWSTR*>(buf) : nullptr;
  Record(call).str(L"server", servername).str(L"groupname", groupname).num(L"level", level).str(L"value", value).store();
  Server* srv = nullptr;
  if (DWORD st = resolve(s.world, servername, srv)) return st;
  if (level != 0 && level != 1002) return ERROR_INVALID_LEVEL;
  if (!buf) return ERROR_INVALID_PARAMETER;
  std::vector<Group>* groups = groups_of(*srv, local);
  if (!groups) return kNotPrimary;
  Group* g = find_named(*groups, groupname);
  if (!g) return missing(local);
  if (level == 1002) {
    g->comment = or_empty(value);
    return finish(s, kOk);
  }
  if (!valid_name(value, 256)) return kBadUsername;
  Group* other = find_named(*groups, value);
  // As with users, finding the same group again is no clash, so its spelling can be changed.
  if (other && other != g) return exists(local);
  const std::wstring from = g->name;
  g->name = value;
  // Local groups on all machines of the domain may hold the global group as "DOMAIN\name". For a
  // rename from Staff to Team in CORP, each "CORP\Staff" becomes "CORP\Team"; a renamed local
  // group is nobody's member and needs nothing more.
  if (!local)
    for (auto& other_srv : s.world.servers)
      if (same_name(other_srv.domain, srv->domain))
        for (auto& lg : other_srv.local_groups)
          rename_member(lg.members, srv->domain + L"\\" + from, srv->domain + L"\\" + value);
  return finish(s, kOk);
}

// Group handles are already of DWORD_PTR size, so unlike users and shares they go to answer_pages
// without DwordResume.
DWORD group_enum(const wchar_t* call, bool local, LPCWSTR servername, DWORD level, LPBYTE* bufptr, DWORD prefmaxlen,
                 LPDWORD entriesread, LPDWORD totalentries, PDWORD_PTR resume) {
  Session s(call);
  if (!s.loaded) return kInternal;
  Record(call)
      .str(L"server", servername)
      .num(L"level", level)
      .num(L"prefmaxlen", prefmaxlen)
      .num(L"resume_handle", resume ? 1 : 0)
      .store();
  Server* srv = nullptr;
  if (DWORD st = resolve(s.world, servername, srv)) return st;
  std::vector<Group>* groups = groups_of(*srv, local);
  if (!groups) return kNotPrimary;
  if (level != 0 && level != 1) return ERROR_INVALID_LEVEL;
  // GROUP_INFO_0 and LOCALGROUP_INFO_0 are the name; the level-1 records add the comment.
  return answer_pages(
      *srv, *groups, level == 1 ? sizeof(GROUP_INFO_1) : sizeof(GROUP_INFO_0),
      [level](const Group& g) { return chars_of(g.name) + (level == 1 ? chars_of(g.comment) : 0); },
      [level](Block& b, size_t i, const Group& g) {
        // The comment is counted in the size function and written here under the same level test;
        // the two conditions have to stay alike.
        if (level == 1) {
          b.at<GROUP_INFO_1>(i)->grpi1_name = b.put(g.name);
          b.at<GROUP_INFO_1>(i)->grpi1_comment = b.put(g.comment);
        } else {
          b.at<GROUP_INFO_0>(i)->grpi0_name = b.put(g.name);
        }
      },
      bufptr, prefmaxlen, entriesread, totalentries, true, resume);
}

}  // namespace

NET_API_STATUS WINAPI NetLocalGroupAdd(LPCWSTR servername, DWORD level, LPBYTE buf, LPDWORD parm_err) {
  return group_add(L"NetLocalGroupAdd", true, servername, level, buf, parm_err);
}
NET_API_STATUS WINAPI NetGroupAdd(LPCWSTR servername, DWORD level, LPBYTE buf, LPDWORD parm_err) {
  return group_add(L"NetGroupAdd", false, servername, level, buf, parm_err);
}
NET_API_STATUS WINAPI NetLocalGroupDel(LPCWSTR servername, LPCWSTR groupname) {
  return group_del(L"NetLocalGroupDel", true, servername, groupname);
}
NET_API_STATUS WINAPI NetGroupDel(LPCWSTR servername, LPCWSTR groupname) {
  return group_del(L"NetGroupDel", false, servername, groupname);
}
NET_API_STATUS WINAPI NetLocalGroupGetInfo(LPCWSTR servername, LPCWSTR groupname, DWORD level, LPBYTE* bufptr) {
  return group_get(L"NetLocalGroupGetInfo", true, servername, groupname, level, bufptr);
}
NET_API_STATUS WINAPI NetGroupGetInfo(LPCWSTR servername, LPCWSTR groupname, DWORD level, LPBYTE* bufptr) {
  return group_get(L"NetGroupGetInfo", false, servername, groupname, level, bufptr);
}
NET_API_STATUS WINAPI NetLocalGroupSetInfo(LPCWSTR servername, LPCWSTR groupname, DWORD level, LPBYTE buf,
                                           LPDWORD parm_err) {
  return group_set(L"NetLocalGroupSetInfo", true, servername, groupname, level, buf, parm_err);
}
NET_API_STATUS WINAPI NetGroupSetInfo(LPCWSTR servername, LPCWSTR groupname, DWORD level, LPBYTE buf,
                                      LPDWORD parm_err) {
  return group_set(L"NetGroupSetInfo", false, servername, groupname, level, buf, parm_err);
}
NET_API_STATUS WINAPI NetLocalGroupEnum(LPCWSTR servername, DWORD level, LPBYTE* bufptr, DWORD prefmaxlen,
                                        LPDWORD entriesread, LPDWORD totalentries, PDWORD_PTR resumehandle) {
  return group_enum(L"NetLocalGroupEnum", true, servername, level, bufptr, prefmaxlen, entriesread, totalentries,
                    resumehandle);
}
NET_API_STATUS WINAPI NetGroupEnum(LPCWSTR servername, DWORD level, LPBYTE* bufptr, DWORD prefmaxlen,
                                   LPDWORD entriesread, LPDWORD totalentries, PDWORD_PTR resume_handle) {
  return group_enum(L"NetGroupEnum", false, servername, level, bufptr, prefmaxlen, entriesread, totalentries,
                    resume_handle);
}

// A group's members: a global group's as GROUP_USERS_INFO_0/1 (names, attributes), a local
// group's as LOCALGROUP_MEMBERS_INFO_3 ("DOMAIN\\name"). The simulation keeps no SIDs, so
// the local levels 0 to 2, which carry them, are refused.
NET_API_STATUS WINAPI NetGroupGetUsers(LPCWSTR servername, LPCWSTR groupname, DWORD level, LPBYTE* bufptr,
                                       DWORD prefmaxlen, LPDWORD entriesread, LPDWORD totalentries,
                                       PDWORD_PTR ResumeHandle) {
  Session s(L"NetGroupGetUsers");
  if (!s.loaded) return kInternal;
  Record(L"NetGroupGetUsers")
      .str(L"server", servername)
      .str(L"groupname", groupname)
      .num(L"level", level)
      .num(L"prefmaxlen", prefmaxlen)
      .num(L"resume_handle", ResumeHandle ? 1 : 0)
      .store();
  Server* srv = nullptr;
  if (DWORD st = resolve(s.world, servername, srv)) return st;
  if (level != 0 && level != 1) return ERROR_INVALID_LEVEL;
  std::vector<Group>* groups = groups_of(*srv, false);
  if (!groups) return kNotPrimary;
  const Group* g = find_named(*groups, groupname);
  if (!g) return NERR_GroupNotFound;
  // Global members are bare names, listed in the order in which they were added. The resume
  // position is an index into that order, so a member removed between two pages shifts the rest.
  return answer_pages(
      *srv, g->members, level == 1 ? sizeof(GROUP_USERS_INFO_1) : sizeof(GROUP_USERS_INFO_0),
      [](const std::wstring& m) { return chars_of(m); },
      [level](Block& b, size_t i, const std::wstring& m) {
        if (level == 1) {
          b.at<GROUP_USERS_INFO_1>(i)->grui1_name = b.put(m);
          // The world keeps no attributes for a membership, so each one is answered with the same
          // three bits.
          b.at<GROUP_USERS_INFO_1>(i)->grui1_attributes = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT |
                                                           SE_GROUP_ENABLED;
        } else {
          b.at<GROUP_USERS_INFO_0>(i)->grui0_name = b.put(m);
        }
      },
      bufptr, prefmaxlen, entriesread, totalentries, true, ResumeHandle);
}

NET_API_STATUS WINAPI NetLocalGroupGetMembers(LPCWSTR servername, LPCWSTR localgroupname, DWORD level,
                                              LPBYTE* bufptr, DWORD prefmaxlen, LPDWORD entriesread,
                                              LPDWORD totalentries, PDWORD_PTR resumehandle) {
  Session s(L"NetLocalGroupGetMembers");
  if (!s.loaded) return kInternal;
  Record(L"NetLocalGroupGetMembers")
      .str(L"server", servername)
      .str(L"localgroupname", localgroupname)
      .num(L"level", level)
      .num(L"prefmaxlen", prefmaxlen)
      .num(L"resume_handle", resumehandle ? 1 : 0)
      .store();
  Server* srv = nullptr;
  if (DWORD st = resolve(s.world, servername, srv)) return st;
  if (level != 3) return ERROR_INVALID_LEVEL;
  const Group* g = find_named(srv->local_groups, localgroupname);
  if (!g) return ERROR_NO_SUCH_ALIAS;
  return answer_pages(
      *srv, g->members, sizeof(LOCALGROUP_MEMBERS_INFO_3), [](const std::wstring& m) { return chars_of(m); },
      [](Block& b, size_t i, const std::wstring& m) {
        // Members are stored qualified already, so the text is answered as it stands.
        b.at<LOCALGROUP_MEMBERS_INFO_3>(i)->lgrmi3_domainandname = b.put(m);
      },
      bufptr, prefmaxlen, entriesread, totalentries, true, resumehandle);
}

namespace {

DWORD local_members(const wchar_t* call, bool add, LPCWSTR servername, LPCWSTR groupname, DWORD level, LPBYTE buf,
                    DWORD totalentries) {
  Session s(call);
  if (!s.loaded) return kInternal;
  const auto* entries = reinterpret_cast<const LOCALGROUP_MEMBERS_INFO_3*>(buf);
  Record r(call);
  r.str(L"server", servername).str(L"groupname", groupname).num(L"level", level).num(L"totalentries", totalentries);
  // Names are recorded for the first 8 entries at most, which keeps the record short; the full
  // number is in totalentries. At another level the buffer's layout is a different one and it is
  // not read.
  if (entries && level == 3)
    for (DWORD i = 0; i < totalentries && i < 8; ++i) r.str(L"lgrmi3_domainandname", entries[i].lgrmi3_domainandname);
  r.store();
  Server* srv = nullptr;
  if (DWORD st = resolve(s.world, servername, srv)) return st;
  if (level != 3) return ERROR_INVALID_LEVEL;
  if (!entries && totalentries) return ERROR_INVALID_PARAMETER;
  Group* g = find_named(srv->local_groups, groupname);
  if (!g) return ERROR_NO_SUCH_ALIAS;
  // Entries are applied one after another to the loaded copy of the world. If the third of five is
  // refused, the return skips finish() and the first two are lost as well, so the call changes the
  // group completely or not at all.
  for (DWORD i = 0; i < totalentries; ++i) {
    const wchar_t* m = entries[i].lgrmi3_domainandname;
    if (!m || !*m) return ERROR_INVALID_PARAMETER;
    const std::wstring q = qualify(*srv, m);
    // The name must belong to an existing account or global group, for a removal as well as for an
    // addition.
    if (!resolve_account(s.world, *srv, q) && !resolve_global_group(s.world, *srv, q)) return kNoSuchMember;
    bool present = false;
    // Checked against the list as changed so far: the same name twice in one adding call is
    // refused at its second entry.
    for (const auto& have : g->members) present = present || same_name(have, q);
    if (add) {
      if (present) return ERROR_MEMBER_IN_ALIAS;
      // Stored as the account database would show it: the account's own spelling.
      Account* a = resolve_account(s.world, *srv, q);
      // The domain part stays as the caller wrote it, while the account part takes the stored
      // spelling: "corp\BOB" is kept as "corp\Bob" if the account is Bob. A global group has no
      // account, and its name is kept as given.
      g->members.push_back(a ? domain_part(q) + L"\\" + a->name : q);
    } else {
      if (!present) return ERROR_MEMBER_NOT_IN_ALIAS;
      remove_member(g->members, q);
    }
  }
  return finish(s, kOk);
}

DWORD global_member(const wchar_t* call, bool add, LPCWSTR servername, LPCWSTR groupname, LPCWSTR username) {
  Session s(call);
  if (!s.loaded) return kInternal;
  Record(call).str(L"server", servername).str(L"groupname", groupname).str(L"username", username).store();
  Server* srv = nullptr;
  if (DWORD st = resolve(s.world, servername, srv)) return st;
  // Global groups and the accounts they hold are both on the controller, so the user is looked up
  // there by bare name, without qualify().
  if (!srv->is_dc) return kNotPrimary;
  Group* g = find_named(srv->global_groups, groupname);
  if (!g) return NERR_GroupNotFound;
  if (!username || !*username) return ERROR_INVALID_PARAMETER;
  const Account* a = find_named(srv->accounts, username);
  if (!a) return NERR_UserNotFound;
  bool present = false;
  for (const auto& m : g->members) present = present || same_name(m, a->name);
  if (add) {
    if (present) return NERR_UserInGroup;
    // The account's stored spelling goes into the list, not the caller's.
    g->members.push_back(a->name);
  } else {
    if (!present) return NERR_UserNotInGroup;
    remove_member(g->members, a->name);
  }
  return finish(s, kOk);
}

}  // namespace

NET_API_STATUS WINAPI NetLocalGroupAddMembers(LPCWSTR servername, LPCWSTR groupname, DWORD level, LPBYTE buf,
                                              DWORD totalentries) {
  return local_members(L"NetLocalGroupAddMembers", true, servername, groupname, level, buf, totalentries);
}
NET_API_STATUS WINAPI NetLocalGroupDelMembers(LPCWSTR servername, LPCWSTR groupname, DWORD level, LPBYTE buf,
                                              DWORD totalentries) {
  return local_members(L"NetLocalGroupDelMembers", false, servername, groupname, level, buf, totalentries);
}
NET_API_STATUS WINAPI NetGroupAddUser(LPCWSTR servername, LPCWSTR GroupName, LPCWSTR username) {
  return global_member(L"NetGroupAddUser", true, servername, GroupName, username);
}
NET_API_STATUS WINAPI NetGroupDelUser(LPCWSTR servername, LPCWSTR GroupName, LPCWSTR Username) {
  return global_member(L"NetGroupDelUser", false, servername, GroupName, Username);
}

// ---- shares ------------------------------------------------------------------------------

NET_API_STATUS WINAPI NetShareAdd(LMSTR servername, DWORD level, LPBYTE buf, LPDWORD parm_err) {
  Session s(L"NetShareAdd");
  if (!s.loaded) return kInternal;
  if (parm_err) *parm_err = 0;
  // The first members are the same at both accepted levels, so this view serves both; the
  // descriptor, which level 502 adds, is read through the longer type.
  const auto* sh = reinterpret_cast<const SHARE_INFO_2*>(buf);  // SHARE_INFO_502 begins the same way
  Record r(L"NetShareAdd");
  r.str(L"server", servername).num(L"level", level);
  if (sh)
    r.str(L"shi2_netname", sh->shi2_netname)
        .num(L"shi2_type", sh->shi2_type)
        .str(L"shi2_remark", sh->shi2_remark)
        .num(L"shi2_permissions", sh->shi2_permissions)
        .num(L"shi2_max_uses", sh->shi2_max_uses)
        .num(L"shi2_current_uses", sh->shi2_current_uses)
        .str(L"shi2_path", sh->shi2_path)
        .secret(L"shi2_passwd", sh->shi2_passwd);
  if (sh && level == 502)
    r.num(L"shi502_security_descriptor",
          reinterpret_cast<const SHARE_INFO_502*>(buf)->shi502_security_descriptor ? 1 : 0);
  r.store();
  Server* srv = nullptr;
  if (DWORD st = resolve(s.world, servername, srv)) return st;
  if (level != 2 && level != 502) return ERROR_INVALID_LEVEL;
  // A missing, empty or overlong name (more than 80 characters) and a missing path are bad
  // parameters; a forbidden character in the name has a code of its own on the next check.
  if (!sh || !sh->shi2_netname || !*sh->shi2_netname || wcslen(sh->shi2_netname) > 80 || !sh->shi2_path)
    return ERROR_INVALID_PARAMETER;
  if (wcspbrk(sh->shi2_netname, L"\"/\\[]:|<>+=;?*,")) return ERROR_INVALID_NAME;
  if (find_named(srv->shares, sh->shi2_netname)) return NERR_DuplicateShare;
  // The low byte is the kind of share; the higher bits are flags, such as the special-share bit
  // 0x80000000, and must not hide a disk share. Simulated servers other than the first have no
  // real disk, so their paths are taken as given.
  if ((sh->shi2_type & 0xFF) == STYPE_DISKTREE && srv == &s.world.servers[0]) {
    // The workstation shares folders of the real file system, which must exist.
    const DWORD attrs = GetFileAttributesW(sh->shi2_path);
    if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY)) return kUnknownDevDir;
  }
  Share n;
  // The descriptor is checked last, after the name, the duplicate and the folder. On refusal
  // parm_err points the caller to the faulty member, and nothing has been added yet.
  if (level == 502 && !keep_descriptor(reinterpret_cast<const SHARE_INFO_502*>(buf)->shi502_security_descriptor,
                                       n.security)) {
    if (parm_err) *parm_err = SHARE_FILE_SD_PARMNUM;
    return ERROR_INVALID_PARAMETER;
  }
  n.name = sh->shi2_netname;
  n.type = sh->shi2_type;
  n.remark = or_empty(sh->shi2_remark);
  n.path = sh->shi2_path;
  n.permissions = sh->shi2_permissions;
  n.max_uses = sh->shi2_max_uses;
  srv->shares.push_back(n);
  return finish(s, kOk);
}

// Connections that were made to the share are not looked at; the share's entry is all that is
// removed.
NET_API_STATUS WINAPI NetShareDel(LMSTR servername, LMSTR netname, DWORD reserved) {
  Session s(L"NetShareDel");
  if (!s.loaded) return kInternal;
  Record(L"NetShareDel").str(L"server", servername).str(L"netname", netname).num(L"reserved", reserved).store();
  Server* srv = nullptr;
  if (DWORD st = resolve(s.world, servername, srv)) return st;
  if (reserved) return ERROR_INVALID_PARAMETER;
  Share* sh = find_named(srv->shares, netname);
  if (!sh) return NERR_NetNameNotFound;
  srv->shares.erase(srv->shares.begin() + (sh - srv->shares.data()));
  return finish(s, kOk);
}

// Levels 1004 (the remark), 1006 (the most users at once) and 1501 (the descriptor); a
// share's path and type stay.
NET_API_STATUS WINAPI NetShareSetInfo(LMSTR servername, LMSTR netname, DWORD level, LPBYTE buf, LPDWORD parm_err) {
  Session s(L"NetShareSetInfo");
  if (!s.loaded) return kInternal;
  if (parm_err) *parm_err = 0;
  Record r(L"NetShareSetInfo");
  r.str(L"server", servername).str(L"netname", netname).num(L"level", level);
  // Each level has a structure of its own, so the buffer is read through the matching type and not
  // at all for an unknown level.
  if (buf && level == 1004) r.str(L"shi1004_remark", reinterpret_cast<const SHARE_INFO_1004*>(buf)->shi1004_remark);
  if (buf && level == 1006) r.num(L"shi1006_max_uses", reinterpret_cast<const SHARE_INFO_1006*>(buf)->shi1006_max_uses);
  if (buf && level == 1501)
    r.num(L"shi1501_security_descriptor",
          reinterpret_cast<const SHARE_INFO_1501*>(buf)->shi1501_security_descriptor ? 1 : 0);
  r.store();
  Server* srv = nullptr;
  if (DWORD st = resolve(s.world, servername, srv)) return st;
  if (level != 1004 && level != 1006 && level != 1501) return ERROR_INVALID_LEVEL;
  if (!buf || !netname) return ERROR_INVALID_PARAMETER;
  Share* sh = find_named(srv->shares, netname);
  if (!sh) return NERR_NetNameNotFound;
  if (level == 1501) {
    // Converted into a separate vector first, so a refused descriptor leaves the share's present
    // one in place. A null descriptor is accepted and gives an empty vector, which removes the one
    // the share had.
    std::vector<uint8_t> kept;
    if (!keep_descriptor(reinterpret_cast<const SHARE_INFO_1501*>(buf)->shi1501_security_descriptor, kept)) {
      if (parm_err) *parm_err = SHARE_FILE_SD_PARMNUM;
      return ERROR_INVALID_PARAMETER;
    }
    sh->security = kept;
  } else if (level == 1004) {
    sh->remark = or_empty(reinterpret_cast<const SHARE_INFO_1004*>(buf)->shi1004_remark);
  } else {
    sh->max_uses = reinterpret_cast<const SHARE_INFO_1006*>(buf)->shi1006_max_uses;
  }
  return finish(s, kOk);
}

NET_API_STATUS WINAPI NetShareEnum(LMSTR servername, DWORD level, LPBYTE* bufptr, DWORD prefmaxlen,
                                   LPDWORD entriesread, LPDWORD totalentries, LPDWORD resume_handle) {
  Session s(L"NetShareEnum");
  if (!s.loaded) return kInternal;
  Record(L"NetShareEnum")
      .str(L"server", servername)
      .num(L"level", level)
      .num(L"prefmaxlen", prefmaxlen)
      .num(L"resume_handle", resume_handle ? 1 : 0)
      .store();
  Server* srv = nullptr;
  if (DWORD st = resolve(s.world, servername, srv)) return st;
  if (!share_level(level)) return ERROR_INVALID_LEVEL;
  // Lives until the function returns, so its destructor stores the next position in the caller's
  // handle after the page has been built.
  DwordResume resume(resume_handle);
  return answer_pages(
      *srv, srv->shares, share_record_size(level), [level](const Share& sh) { return share_chars(level, sh); },
      [level](Block& b, size_t i, const Share& sh) { fill_share(b, i, level, sh); }, bufptr, prefmaxlen, entriesread,
      totalentries, true, resume.get());
}

NET_API_STATUS WINAPI NetShareGetInfo(LMSTR servername, LMSTR netname, DWORD level, LPBYTE* bufptr) {
  Session s(L"NetShareGetInfo");
  if (!s.loaded) return kInternal;
  Record(L"NetShareGetInfo").str(L"server", servername).str(L"netname", netname).num(L"level", level).store();
  Server* srv = nullptr;
  if (DWORD st = resolve(s.world, servername, srv)) return st;
  if (!share_level(level)) return ERROR_INVALID_LEVEL;
  if (!bufptr || !netname) return ERROR_INVALID_PARAMETER;
  const Share* sh = find_named(srv->shares, netname);
  if (!sh) return NERR_NetNameNotFound;
  // One slot of the level's size; its text room comes from share_chars, which follows fill_share
  // level by level.
  Block b(1, share_record_size(level), share_chars(level, *sh));
  if (!b.ok()) return ERROR_NOT_ENOUGH_MEMORY;
  fill_share(b, 0, level, *sh);
  *bufptr = b.get();
  return kOk;
}

// ---- messages and domain -------------------------------------------------------------------

}  // extern "C"

namespace {

// A controller's name as the domain calls answer it: "\\name" in a buffer of its own.
DWORD answer_dc_name(const Server& dc, LPBYTE* bufptr) {
  const std::wstring name = L"\\\\" + dc.name;
  // With no records the text starts at the block's first byte, so the buffer handed out is itself
  // the string. The caller reads it as a wide string and frees it as one block.
  Block b(0, 0, chars_of(name));
  if (!b.ok()) return ERROR_NOT_ENOUGH_MEMORY;
  b.put(name);
  *bufptr = b.get();
  return kOk;
}

}  // namespace

extern "C" {

NET_API_STATUS WINAPI NetMessageBufferSend(LPCWSTR servername, LPCWSTR msgname, LPCWSTR fromname, LPBYTE buf,
                                           DWORD buflen) {
  Session s(L"NetMessageBufferSend");
  if (!s.loaded) return kInternal;
  Record(L"NetMessageBufferSend")
      .str(L"server", servername)
      .str(L"msgname", msgname)
      .str(L"fromname", fromname)
      .num(L"buflen", buflen)
      .store();
  Server* srv = nullptr;
  if (DWORD st = resolve(s.world, servername, srv)) return st;
  // buflen counts bytes of UTF-16 text, so an odd number cannot be whole characters. A null buffer
  // is allowed with a length of 0 and makes an empty message.
  if (!msgname || !*msgname || (!buf && buflen) || buflen % 2) return ERROR_INVALID_PARAMETER;
  // Names that receive messages: the servers, the domain, the server's accounts, everyone.
  bool known = wcscmp(msgname, L"*") == 0 || same_name(computer_name(), msgname) || find_named(srv->accounts, msgname);
  // Any server and any domain of the world can be addressed, whichever server sends; accounts
  // count only if they are on the sending one. The empty-domain test leaves out the machines that
  // have none.
  for (const auto& other : s.world.servers) known = known || same_name(other.name, msgname) ||
                                                       (!other.domain.empty() && same_name(other.domain, msgname));
  if (!known) return kNameNotFound;
  Message m;
  m.server = srv->name.empty() ? computer_name() : srv->name;
  m.to = msgname;
  m.from = fromname ? fromname : computer_name();
  // The length in bytes is halved for the count of characters. The text is taken by count and not
  // by terminator, so it needs none, and a zero inside it is kept.
  m.text.assign(reinterpret_cast<const wchar_t*>(buf ? buf : reinterpret_cast<LPBYTE>(const_cast<wchar_t*>(L""))),
                buflen / 2);
  m.length = buflen;
  s.world.messages.push_back(m);
  return finish(s, kOk);
}

NET_API_STATUS WINAPI NetGetDCName(LPCWSTR servername, LPCWSTR domainname, LPBYTE* bufptr) {
  Session s(L"NetGetDCName");
  if (!s.loaded) return kInternal;
  Record(L"NetGetDCName").str(L"server", servername).str(L"domainname", domainname).store();
  Server* srv = nullptr;
  if (DWORD st = resolve(s.world, servername, srv)) return st;
  if (!bufptr) return ERROR_INVALID_PARAMETER;
  // Null stands for the server's own domain. An empty text does not: it is looked up as it is,
  // finds no controller and gives kDcNotFound, unlike in NetGetAnyDCName.
  const std::wstring domain = domainname ? std::wstring(domainname) : srv->domain;
  const Server* dc = domain_controller(s.world, domain);
  if (!dc) return kDcNotFound;
  return answer_dc_name(*dc, bufptr);
}

// Any controller of a domain the server trusts directly: its own domain. A machine outside
// every domain trusts none.
NET_API_STATUS WINAPI NetGetAnyDCName(LPCWSTR servername, LPCWSTR domainname, LPBYTE* bufptr) {
  Session s(L"NetGetAnyDCName");
  if (!s.loaded) return kInternal;
  Record(L"NetGetAnyDCName").str(L"server", servername).str(L"domainname", domainname).store();
  Server* srv = nullptr;
  if (DWORD st = resolve(s.world, servername, srv)) return st;
  if (!bufptr) return ERROR_INVALID_PARAMETER;
  if (srv->domain.empty()) return kNoSuchDomain;
  // A null or empty domain name means the server's own domain, and naming that domain gives the
  // same answer. Every other name is refused, even if the world has a controller for it.
  if (domainname && *domainname && !same_name(srv->domain, domainname)) return kNoSuchDomain;
  const Server* dc = domain_controller(s.world, srv->domain);
  if (!dc) return ERROR_NO_LOGON_SERVERS;
  return answer_dc_name(*dc, bufptr);
}

// The machine's role and domain, as the server's record in the world says: a controller is
// its domain's primary controller; a machine with a domain is its member; one without
// belongs to the workgroup WORKGROUP. The simulated domains have no DNS name.
DWORD WINAPI DsRoleGetPrimaryDomainInformation(LPCWSTR lpServer, DSROLE_PRIMARY_DOMAIN_INFO_LEVEL InfoLevel,
                                               PBYTE* Buffer) {
  Session s(L"DsRoleGetPrimaryDomainInformation");
  if (!s.loaded) return kInternal;
  Record(L"DsRoleGetPrimaryDomainInformation").str(L"server", lpServer).num(L"level", InfoLevel).store();
  Server* srv = nullptr;
  if (DWORD st = resolve(s.world, lpServer, srv)) return st;
  if (InfoLevel != DsRolePrimaryDomainInfoBasic || !Buffer) return ERROR_INVALID_PARAMETER;
  // Belonging to a domain decides both the name answered and, for machines that are not
  // controllers, between the member and the standalone role.
  const bool member = !srv->domain.empty();
  const std::wstring flat = member ? srv->domain : std::wstring(L"WORKGROUP");
  Block b(1, sizeof(DSROLE_PRIMARY_DOMAIN_INFO_BASIC), chars_of(flat));
  if (!b.ok()) return ERROR_NOT_ENOUGH_MEMORY;
  auto* info = b.at<DSROLE_PRIMARY_DOMAIN_INFO_BASIC>(0);
  ZeroMemory(info, sizeof *info);
  // The controller test comes first because a controller's type can also satisfy is_server(),
  // which would make it a member server.
  if (srv->is_dc)
    info->MachineRole = DsRole_RolePrimaryDomainController;
  else if (is_server(*srv))
    info->MachineRole = member ? DsRole_RoleMemberServer : DsRole_RoleStandaloneServer;
  else
    info->MachineRole = member ? DsRole_RoleMemberWorkstation : DsRole_RoleStandaloneWorkstation;
  info->DomainNameFlat = b.put(flat);
  *Buffer = b.get();
  return kOk;
}

// Buffers of the role call come from the same allocator, so they are released and counted in the
// same way, and null is accepted here too. The status is dropped because this function returns
// nothing.
VOID WINAPI DsRoleFreeMemory(PVOID Buffer) { (void)NetApiBufferFree(Buffer); }

}  // extern "C"
