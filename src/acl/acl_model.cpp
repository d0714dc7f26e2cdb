/*
 * Translates accounts between names and SIDs, walks the entries of an ACL within its bounds, and
 * builds a new DACL from an old one and a list of requests. Requests are resolved to SIDs as they
 * are added and can then be applied to one DACL after another. Each build measures first, which
 * edits the old DACL in place and leaves the masks still to be added in the requests, and then
 * fills a new block from both; the two passes depend on that order and on the same old DACL.
 * Functions that can fail return a Win32 code, 0 for success, and ACLs handed out are LocalAlloc
 * blocks.
 */
#include "acl/acl_model.h"

#include "acl/simulated_service.h"

#include <cstring>
#include <new>

namespace karvo::acl {

namespace {

// Zeroed, so that no slack of a measured ACL carries old heap bytes into a descriptor.
void* local_alloc(SIZE_T bytes) noexcept { return LocalAlloc(LPTR, bytes); }

// Two wide buffers of the given lengths (terminators added), or false with neither.
bool alloc_pair(DWORD first_len, wchar_t*& first, DWORD second_len, wchar_t*& second) noexcept;

void local_free(const void* p) noexcept {
  if (p) LocalFree(const_cast<void*>(p));
}

bool alloc_pair(DWORD first_len, wchar_t*& first, DWORD second_len, wchar_t*& second) noexcept {
  first = static_cast<wchar_t*>(local_alloc((first_len + 1) * sizeof(wchar_t)));
  second = static_cast<wchar_t*>(local_alloc((second_len + 1) * sizeof(wchar_t)));
  if (first && second) return true;
  local_free(first);
  local_free(second);
  first = second = nullptr;
  return false;
}

// Null matches nothing, not even another null, so an entry whose SID cannot be read belongs to no
// request and is carried over unchanged.
bool same_sid(PSID a, PSID b) noexcept { return a && b && EqualSid(a, b); }

}  // namespace

// ---- AccountSid -----------------------------------------------------------------------

AccountSid::AccountSid(const wchar_t* account_name, const wchar_t* system_name) noexcept
    : from_name_(1), system_name_(system_name), account_name_(account_name) {}

// The SID is borrowed, often from inside an ACL, and must outlive this object; from_name_ 0 keeps
// the destructor from freeing it.
AccountSid::AccountSid(PSID sid) noexcept : from_name_(0), sid_(sid) {}

// A SID is owned only when it was looked up from a name, and a name only when keep_names stored
// it. The domain is owned in both cases.
AccountSid::~AccountSid() {
  local_free(domain_name_);
  if (from_name_) local_free(sid_);
  if (owns_name_) local_free(account_name_);
}

// Call it after sid_of has succeeded: the SID is then kept and the caller's name buffer may go
// away. Without a kept SID, sid_of would have nothing to look up and return
// ERROR_INVALID_PARAMETER.
void AccountSid::forget_borrowed_name() noexcept {
  if (!owns_name_) account_name_ = nullptr;
}

// Looks up once and keeps SID and domain together, so later calls are cheap. The SID handed out
// belongs to this object when it was made from a name; callers must not free it.
DWORD AccountSid::sid_of(PSID& sid) noexcept {
  sid = sid_;
  if (sid_) return 0;
  if (!account_name_) return ERROR_INVALID_PARAMETER;
  {
    // The simulated network's accounts first, where its service is loaded.
    PSID simulated = nullptr;
    wchar_t* domain = nullptr;
    const DWORD code = simulated_name_lookup(system_name_, account_name_, simulated, domain);
    if (code == 0) {
      local_free(domain_name_);
      sid_ = simulated;
      domain_name_ = domain;
      sid = sid_;
      return 0;
    }
    // Only kNotSimulated leads on to the system's lookup; any other failure is final.
    if (code != kNotSimulated) return code;
  }
  DWORD sid_size = 0;
  DWORD domain_size = 0;
  SID_NAME_USE use;
  if (LookupAccountNameW(system_name_, account_name_, nullptr, &sid_size, nullptr, &domain_size, &use))
    return ERROR_NONE_MAPPED;  // a name that needs no SID cannot be one
  const DWORD first = GetLastError();
  if (first != ERROR_INSUFFICIENT_BUFFER) return first;
  PSID new_sid = local_alloc(sid_size);
  auto* domain = static_cast<wchar_t*>(local_alloc((domain_size + 1) * sizeof(wchar_t)));
  if (!new_sid || !domain) {
    local_free(new_sid);
    local_free(domain);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  if (!LookupAccountNameW(system_name_, account_name_, new_sid, &sid_size, domain, &domain_size, &use)) {
    const DWORD code = GetLastError();
    local_free(new_sid);
    local_free(domain);
    return code;
  }
  local_free(domain_name_);
  sid_ = new_sid;
  domain_name_ = domain;
  sid = sid_;
  return 0;
}

// An object made from a name returns that name as given, without a lookup. One made from a SID
// keeps the result, and the domain that comes with it.
DWORD AccountSid::name_of(const wchar_t*& name) noexcept {
  name = account_name_;
  if (account_name_) return 0;
  if (!sid_) return ERROR_INVALID_PARAMETER;
  {
    wchar_t* simulated = nullptr;
    wchar_t* domain = nullptr;
    const DWORD code = simulated_sid_lookup(sid_, simulated, domain);
    if (code == 0) {
      keep_names(simulated, domain);
      name = account_name_;
      return 0;
    }
    if (code != kNotSimulated) return code;
  }
  SID_NAME_USE use;
  // Most names fit a small buffer: one lookup instead of a size query and a lookup (a
  // listing resolves every entry of every file).
  {
    wchar_t name_buf[128];
    wchar_t domain_buf[128];
    DWORD name_len = 128;
    DWORD domain_len = 128;
    if (LookupAccountSidW(nullptr, sid_, name_buf, &name_len, domain_buf, &domain_len, &use)) {
      wchar_t* new_name;
      wchar_t* domain;
      if (!alloc_pair(name_len, new_name, domain_len, domain)) return ERROR_NOT_ENOUGH_MEMORY;
      // On success the lengths leave out the terminator, hence the + 1. A name of up to 127
      // characters fits the small buffer.
      std::memcpy(new_name, name_buf, (name_len + 1) * sizeof(wchar_t));
      std::memcpy(domain, domain_buf, (domain_len + 1) * sizeof(wchar_t));
      keep_names(new_name, domain);
      name = account_name_;
      return 0;
    }
  }
  DWORD name_size = 0;
  DWORD domain_size = 0;
  // This reads the error of the small-buffer lookup, so no other system call may come in between.
  // Only a name or domain that is too long goes on to the sized lookup.
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return GetLastError();
  if (LookupAccountSidW(nullptr, sid_, nullptr, &name_size, nullptr, &domain_size, &use)) return ERROR_NONE_MAPPED;
  const DWORD first = GetLastError();
  if (first != ERROR_INSUFFICIENT_BUFFER) return first;
  wchar_t* new_name;
  wchar_t* domain;
  // A size query counts the terminator, so alloc_pair, which adds one, leaves a spare zero
  // character here.
  if (!alloc_pair(name_size, new_name, domain_size, domain)) return ERROR_NOT_ENOUGH_MEMORY;
  if (!LookupAccountSidW(nullptr, sid_, new_name, &name_size, domain, &domain_size, &use)) {
    const DWORD code = GetLastError();
    local_free(new_name);
    local_free(domain);
    return code;
  }
  keep_names(new_name, domain);
  name = account_name_;
  return 0;
}

// Takes over both blocks. It is reached only while account_name_ is null, so no earlier name is
// lost; a domain already kept stays, since callers may hold a pointer to it, and the new one is
// freed.
void AccountSid::keep_names(wchar_t* name, wchar_t* domain) noexcept {
  account_name_ = name;
  owns_name_ = true;
  if (!domain_name_) {
    domain_name_ = domain;
  } else {
    local_free(domain);
  }
}

// The domain is a by-product of the other lookups, so this runs whichever one the object still
// needs: sid_of for a name, name_of for a SID. Success always comes with a non-null domain, though
// it may be an empty string.
DWORD AccountSid::domain_of(const wchar_t*& domain) noexcept {
  domain = domain_name_;
  if (domain_name_) return 0;
  DWORD code;
  if (from_name_) {
    PSID sid;
    code = sid_of(sid);
  } else {
    const wchar_t* name;
    code = name_of(name);
  }
  domain = domain_name_;
  if (code == 0 && !domain_name_) code = ERROR_NONE_MAPPED;
  return code;
}

// ---- AceRequest -----------------------------------------------------------------------

void AceRequest::set_mask(ACCESS_MASK mask) noexcept {
  // No rights at all is expressed as a deny of everything. requested_mask keeps the value for
  // later DACLs, while working_mask is what measuring uses up.
  if (mask == 0) {
    requested_mask = working_mask = GENERIC_ALL;
    ace_type = kDenyAce;
  } else {
    requested_mask = working_mask = mask;
    ace_type = kAllowAce;
  }
}

// Collects what an account's entries reach: 4 the directory itself, 2 subdirectories, 1 files. One
// entry with OI and CI gives 7; so do two entries, one with no flags (4) and one with OI, CI and
// IO (3). An entry that does not propagate further counts for nothing.
void AceRequest::add_coverage(BYTE flags) noexcept {
  if (flags & NO_PROPAGATE_INHERIT_ACE) return;
  if (!(flags & INHERIT_ONLY_ACE)) {
    coverage |= 4;
    if (flags & CONTAINER_INHERIT_ACE) coverage |= 2;
  } else if (flags & CONTAINER_INHERIT_ACE) {
    coverage |= 2;
  }
  if (flags & OBJECT_INHERIT_ACE) coverage |= 1;
}

// ---- ACL helpers ----------------------------------------------------------------------

AceWalk::AceWalk(PACL acl) noexcept {
  if (!acl) return;
  pos_ = reinterpret_cast<BYTE*>(acl) + sizeof(ACL);
  end_ = reinterpret_cast<BYTE*>(acl) + acl->AclSize;
  left_ = acl->AceCount;
}

// The header must fit before AceSize is read, and AceSize must be at least 8 so that the mask can
// be read too; a size of 0 would also keep the walk on the same spot. The pointer leads into the
// ACL itself, so a mask changed through it changes the ACL.
ACE_HEADER* AceWalk::next() noexcept {
  if (left_ == 0 || !pos_ || pos_ + sizeof(ACE_HEADER) > end_) return nullptr;
  auto* ace = reinterpret_cast<ACE_HEADER*>(pos_);
  if (ace->AceSize < sizeof(ACE_HEADER) + sizeof(ACCESS_MASK) ||
      static_cast<SIZE_T>(end_ - pos_) < ace->AceSize) {
    left_ = 0;  // a malformed entry ends the walk rather than reading past the ACL
    return nullptr;
  }
  pos_ += ace->AceSize;
  --left_;
  return ace;
}

// Finds the SID behind the fixed part: at offset 8 in plain entries, and in object entries at 12,
// 28 or 44 for no, one or two GUIDs. Null means there is no SID that fits inside the entry.
PSID ace_sid(const ACE_HEADER* ace) noexcept {
  if (!ace) return nullptr;
  DWORD offset = sizeof(ACE_HEADER) + sizeof(ACCESS_MASK);
  switch (ace->AceType) {
    case 4:  // compound entries name a server, not an account
      return nullptr;
    case 5: case 6: case 7: case 8: case 11: case 12: case 15: case 16: {
      // Object entries: a flags word, then the GUIDs that the flags announce.
      if (ace->AceSize < offset + sizeof(DWORD)) return nullptr;
      DWORD object_flags;
      std::memcpy(&object_flags, reinterpret_cast<const BYTE*>(ace) + offset, sizeof object_flags);
      offset += sizeof(DWORD);
      if (object_flags & ACE_OBJECT_TYPE_PRESENT) offset += sizeof(GUID);
      if (object_flags & ACE_INHERITED_OBJECT_TYPE_PRESENT) offset += sizeof(GUID);
      break;
    }
    default:
      break;
  }
  if (ace->AceSize < offset + 8) return nullptr;  // a SID is at least 8 bytes
  auto* sid = reinterpret_cast<SID*>(const_cast<BYTE*>(reinterpret_cast<const BYTE*>(ace)) + offset);
  // The 8 bytes checked above include the subauthority count, which gives the full length: a count
  // of 5 needs 8 + 5 * 4 = 28 bytes. The difference cannot wrap, because AceSize is at least
  // offset + 8.
  if (GetSidLengthRequired(sid->SubAuthorityCount) > ace->AceSize - offset) return nullptr;
  return IsValidSid(sid) ? sid : nullptr;
}

DWORD everyone_full_dacl(bool is_directory, PACL& acl) noexcept {
  acl = nullptr;
  // S-1-1-0, written out: the well-known-SID helpers are newer than the oldest release.
  static const BYTE kEveryone[12] = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  PSID everyone = const_cast<BYTE*>(kEveryone);
  // 8 for the ACL header, 8 for the entry's header and mask, 12 for the SID: 28 bytes, filled
  // exactly by the one entry.
  const DWORD size = sizeof(ACL) + 8 + sizeof kEveryone;
  auto* block = static_cast<PACL>(local_alloc(size));
  if (!block) return ERROR_NOT_ENOUGH_MEMORY;
  if (!InitializeAcl(block, size, ACL_REVISION)) {
    const DWORD code = GetLastError();
    local_free(block);
    return code;
  }
  if (const DWORD code = AceRequestList::append_ace(block, kAllowAce, FILE_ALL_ACCESS, everyone, is_directory)) {
    local_free(block);
    return code;
  }
  acl = block;
  return 0;
}

// Compares bytes, so the same entries in another order count as different. A null ACL equals only
// null, not an empty one: null lets everyone in, empty lets nobody in.
bool same_acl(const ACL* a, const ACL* b) noexcept {
  if (!a || !b) return a == b;
  // Otherwise the length given to memcmp would wrap to a huge value.
  if (a->AclSize < sizeof(ACL)) return false;
  return a->AclRevision == b->AclRevision && a->AclSize == b->AclSize && a->AceCount == b->AceCount &&
         std::memcmp(a + 1, b + 1, a->AclSize - sizeof(ACL)) == 0;
}

// ---- AceRequestList -------------------------------------------------------------------

DWORD AceRequestList::add_request(DWORD kind, const wchar_t* name, const wchar_t* system_name,
                                  ACCESS_MASK mask) noexcept {
  // The slot past the end is filled first and counted only when all checks pass, so a failed
  // request leaves the list as it was.
  if (count_ >= kMaxRequests) return ERROR_BUFFER_OVERFLOW;
  Slot& slot = slots_[count_];
  slot.request.reset(new (std::nothrow) AceRequest(name, system_name));
  if (!slot.request) return ERROR_NOT_ENOUGH_MEMORY;
  // A replace that grants nothing is a deny of everything.
  slot.kind = (kind == kKindReplace && mask == 0) ? kKindDeny : kind;
  slot.request->set_mask(mask);
  PSID sid;
  if (const DWORD code = slot.request->sid_of(sid)) {
    slot.request.reset();
    return code;
  }
  slot.request->forget_borrowed_name();
  // Each account may appear once. Comparing SIDs catches two spellings of one account, and it lets
  // measure_dacl treat the requests independently.
  for (DWORD i = 0; i < count_; ++i) {
    PSID other;
    if (slots_[i].request->sid_of(other) == 0 && same_sid(other, sid)) {
      slot.request.reset();
      return ERROR_BAD_ARGUMENTS;
    }
  }
  ++count_;
  return 0;
}

// Adds up the room fill_dacl will need and prepares its input: merged grants are written into the
// old DACL, entries to be dropped get mask 0, and a grant that was merged gets working_mask 0. The
// old DACL must therefore be writable, and it is altered even when this fails.
DWORD AceRequestList::measure_dacl(PACL old_dacl, bool is_directory, DWORD& size) noexcept {
  size = sizeof(ACL);
  for (DWORD i = 0; i < count_; ++i) {
    AceRequest& r = *slots_[i].request;
    // An earlier DACL may have left 0 here after a merge, which would make this grant vanish.
    r.working_mask = r.requested_mask;
    // Coverage belongs to one directory: entries of an earlier one must not count here.
    r.coverage = 0;
  }
  if (!old_dacl) {
    for (DWORD i = 0; i < count_; ++i) {
      // A revoke adds no entry; without this it would become an allow of GENERIC_ALL.
      if (slots_[i].kind == kKindRevoke) continue;
      PSID sid;
      if (const DWORD code = slots_[i].request->sid_of(sid)) return code;
      // 4 bytes of header, 4 of mask, then the SID: 36 bytes for a SID with five subauthorities.
      size += 8 + GetLengthSid(sid);
    }
    return 0;
  }
  for (DWORD i = 0; i < count_; ++i) {
    AceRequest& r = *slots_[i].request;
    PSID sid;
    if (const DWORD code = r.sid_of(sid)) return code;
    switch (slots_[i].kind) {
      case kKindGrant: {
        bool found = false;
        AceWalk walk(old_dacl);
        while (ACE_HEADER* ace = walk.next()) {
          if (!same_sid(ace_sid(ace), sid)) continue;
          // On a file an inherit-only entry grants nothing: widening it would leave the
          // account without access, so it is neither the account's entry nor changed.
          if (!is_directory && (ace->AceFlags & INHERIT_ONLY_ACE)) continue;
          if (ace->AceType == r.ace_type) {
            found = true;
            if (is_directory) r.add_coverage(ace->AceFlags);
          }
          // With a grant of 0x1200A9, an allow of 0x120116 becomes 0x1201BF and a deny of 0x1F01FF
          // becomes 0x0D0156. A deny left with no bits is omitted by fill_dacl.
          if (ace->AceType == kAllowAce) {
            ace_mask(ace) |= r.working_mask;
          } else if (ace->AceType == kDenyAce) {
            ace_mask(ace) &= ~r.working_mask;
          } else {
            return ERROR_INVALID_DATA;
          }
        }
        if (found) {
          // On a directory the existing entries must together reach the directory, its
          // subdirectories and its files; a single entry without inheritance flags gives 4 and is
          // refused, as merging alone would not give the grant its full reach.
          if (is_directory && r.coverage != 7) return ERROR_INVALID_DATA;
          r.working_mask = 0;
        } else {
          size += 8 + GetLengthSid(sid);
        }
        break;
      }
      case kKindReplace:
      case kKindDeny:
        size += 8 + GetLengthSid(sid);
        break;
      default:  // revoke: nothing new
        break;
    }
  }
  AceWalk walk(old_dacl);
  while (ACE_HEADER* ace = walk.next()) {
    const PSID sid = ace_sid(ace);
    bool dropped = false;
    // Replace, revoke and deny all discard what the account had. Grants are passed over because
    // their entries were merged above.
    for (DWORD i = 0; i < count_ && sid && !dropped; ++i) {
      if (slots_[i].kind == kKindGrant) continue;
      PSID rsid;
      if (slots_[i].request->sid_of(rsid) == 0 && same_sid(rsid, sid)) dropped = true;
    }
    if (dropped) {
      ace_mask(ace) = 0;
    } else {
      // Entries with mask 0 that no request dropped are counted though fill_dacl omits them, so
      // the size is an upper bound and the new ACL may end in unused zero bytes.
      size += ace->AceSize;
    }
  }
  return 0;
}

// Adds one entry at the end of the ACL, which must have room for it. AceSize is a 16-bit field,
// hence the upper limit; an ordinary SID makes an entry of at most 76 bytes, so the stack buffer
// does.
DWORD AceRequestList::append_ace(PACL acl, BYTE type, ACCESS_MASK mask, PSID sid, bool is_directory) noexcept {
  const DWORD sid_length = GetLengthSid(sid);
  const DWORD ace_size = 8 + sid_length;
  if (ace_size > 0xFFFF) return ERROR_INVALID_SID;
  BYTE scratch[1024];
  std::unique_ptr<BYTE[]> heap;
  BYTE* buf = scratch;
  if (ace_size > sizeof scratch) {
    heap.reset(new (std::nothrow) BYTE[ace_size]);
    if (!heap) return ERROR_NOT_ENOUGH_MEMORY;
    buf = heap.get();
  }
  auto* header = reinterpret_cast<ACE_HEADER*>(buf);
  header->AceType = type;
  header->AceFlags = is_directory ? kDirectoryAceFlags : 0;
  header->AceSize = static_cast<WORD>(ace_size);
  std::memcpy(buf + sizeof(ACE_HEADER), &mask, sizeof mask);
  if (!CopySid(sid_length, buf + 8, sid)) return GetLastError();
  if (!AddAce(acl, acl->AclRevision, MAXDWORD, buf, ace_size)) return GetLastError();
  return 0;
}

// Writes denies first, then the surviving old entries, then allows. Windows checks entries in
// order, so a new deny placed behind an old allow could come too late to take effect.
DWORD AceRequestList::fill_dacl(PACL new_acl, PACL old_dacl, bool is_directory) noexcept {
  PSID sid;
  for (DWORD i = 0; i < count_; ++i) {
    if (slots_[i].kind != kKindDeny) continue;
    AceRequest& r = *slots_[i].request;
    if (const DWORD code = r.sid_of(sid)) return code;
    if (const DWORD code = append_ace(new_acl, kDenyAce, r.working_mask, sid, is_directory)) return code;
  }
  if (old_dacl) {
    bool seen_allow = false;
    AceWalk walk(old_dacl);
    while (ACE_HEADER* ace = walk.next()) {
      if (ace->AceType == kAllowAce) seen_allow = true;
      // An old DACL with a deny behind an allow is refused rather than reordered. The test
      // precedes the mask check, so entries marked for dropping count as well.
      if (ace->AceType == kDenyAce && seen_allow) return ERROR_INVALID_DATA;
      if (ace_mask(ace) == 0) continue;
      if (!AddAce(new_acl, new_acl->AclRevision, MAXDWORD, ace, ace->AceSize)) return GetLastError();
    }
  }
  for (DWORD i = 0; i < count_; ++i) {
    const DWORD kind = slots_[i].kind;
    if (kind == kKindDeny || kind == kKindRevoke) continue;
    AceRequest& r = *slots_[i].request;
    // With an old DACL a grant merged into existing entries has nothing left to add.
    if (old_dacl && r.working_mask == 0) continue;
    if (const DWORD code = r.sid_of(sid)) return code;
    if (const DWORD code = append_ace(new_acl, kAllowAce, r.working_mask, sid, is_directory)) return code;
  }
  return 0;
}

// The caller owns the result; on failure new_acl is null and nothing is left allocated. For an old
// DACL with one 36-byte entry and a deny for Everyone, the block is 8 + 20 + 36 = 64 bytes. To
// compare old and new afterwards, keep a copy of the old DACL from before the call.
DWORD AceRequestList::build_dacl(PACL old_dacl, DWORD revision, bool is_directory, PACL& new_acl) noexcept {
  new_acl = nullptr;
  DWORD size = 0;
  if (const DWORD code = measure_dacl(old_dacl, is_directory, size)) return code;
  auto* acl = static_cast<PACL>(local_alloc(size));
  if (!acl) return ERROR_NOT_ENOUGH_MEMORY;
  if (!InitializeAcl(acl, size, revision)) {
    const DWORD code = GetLastError();
    local_free(acl);
    return code;
  }
  if (const DWORD code = fill_dacl(acl, old_dacl, is_directory)) {
    local_free(acl);
    return code;
  }
  new_acl = acl;
  return 0;
}

}  // namespace karvo::acl
