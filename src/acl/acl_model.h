// The ACL tool's object model: accounts known by name or by SID, the requests that the
// tool's arguments make for accounts, and the merge of those requests into a new DACL.
// Every operation answers a Win32 error code (0 for success); nothing throws.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>

namespace karvo::acl {

// Request kinds, which are also the tool's category option bits.
constexpr DWORD kKindReplace = 1;
constexpr DWORD kKindRevoke = 2;
constexpr DWORD kKindDeny = 4;
constexpr DWORD kKindGrant = 8;

constexpr BYTE kAllowAce = ACCESS_ALLOWED_ACE_TYPE;  // 0
constexpr BYTE kDenyAce = ACCESS_DENIED_ACE_TYPE;    // 1
constexpr BYTE kNoAceType = 0xFF;
constexpr BYTE kDirectoryAceFlags = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
constexpr int kMaxRequests = 64;

// An account known by name (the SID is resolved on demand) or by SID (the names are).
class AccountSid {
 public:
  AccountSid(const wchar_t* account_name, const wchar_t* system_name) noexcept;
  explicit AccountSid(PSID sid) noexcept;
  ~AccountSid();
  AccountSid(const AccountSid&) = delete;
  AccountSid& operator=(const AccountSid&) = delete;

  // Each answers an error code and the field (null on failure); a lookup runs once.
  [[nodiscard]] DWORD sid_of(PSID& sid) noexcept;
  [[nodiscard]] DWORD name_of(const wchar_t*& name) noexcept;
  [[nodiscard]] DWORD domain_of(const wchar_t*& domain) noexcept;

 protected:
  // Drops the borrowed name once the SID is known, so that nothing can read it after
  // its owner has released it; name_of then looks the name up from the SID.
  void forget_borrowed_name() noexcept;

  std::int32_t from_name_;
  PSID sid_ = nullptr;
  // Takes a looked-up name (and the domain, unless one is known already) as its own.
  void keep_names(wchar_t* name, wchar_t* domain) noexcept;

  const wchar_t* system_name_ = nullptr;
  const wchar_t* account_name_ = nullptr;  // borrowed or owned, as owns_name_ says
  bool owns_name_ = false;
  wchar_t* domain_name_ = nullptr;         // owned
};

// One account named by the tool's arguments.
class AceRequest : public AccountSid {
 public:
  AceRequest(const wchar_t* account_name, const wchar_t* system_name) noexcept
      : AccountSid(account_name, system_name) {}

  void set_mask(ACCESS_MASK mask) noexcept;
  void add_coverage(BYTE ace_flags) noexcept;
  using AccountSid::forget_borrowed_name;

  ACCESS_MASK requested_mask = 0;
  ACCESS_MASK working_mask = 0;
  BYTE ace_type = kNoAceType;
  DWORD coverage = 0;  // 4 the directory itself, 2 its subdirectories, 1 its files
};

class AceRequestList {
 public:
  AceRequestList() noexcept = default;
  AceRequestList(const AceRequestList&) = delete;
  AceRequestList& operator=(const AceRequestList&) = delete;

  [[nodiscard]] DWORD add_request(DWORD kind, const wchar_t* name, const wchar_t* system_name,
                                  ACCESS_MASK mask) noexcept;
  // A new LocalAlloc ACL (the caller frees it) from the requests and, when given, the
  // caller's copy of the old DACL, whose masks are changed in place.
  [[nodiscard]] DWORD build_dacl(PACL old_dacl, DWORD revision, bool is_directory, PACL& new_acl) noexcept;

  [[nodiscard]] DWORD count() const noexcept { return count_; }
  [[nodiscard]] AceRequest& request(DWORD i) noexcept { return *slots_[i].request; }
  [[nodiscard]] DWORD kind(DWORD i) const noexcept { return slots_[i].kind; }

  // One entry as the tool makes it: flags OI and CI on a directory, none on a file.
  [[nodiscard]] static DWORD append_ace(PACL acl, BYTE type, ACCESS_MASK mask, PSID sid, bool is_directory) noexcept;

 private:
  struct Slot {
    std::unique_ptr<AceRequest> request;
    DWORD kind = 0;
  };
  [[nodiscard]] DWORD measure_dacl(PACL old_dacl, bool is_directory, DWORD& size) noexcept;
  [[nodiscard]] DWORD fill_dacl(PACL new_acl, PACL old_dacl, bool is_directory) noexcept;

  DWORD count_ = 0;
  Slot slots_[kMaxRequests];
};

// What a null DACL means, as a DACL: one entry granting Everyone full control (flags OI
// and CI on a directory). A LocalAlloc block that the caller frees.
[[nodiscard]] DWORD everyone_full_dacl(bool is_directory, PACL& acl) noexcept;
// Two ACLs with the same header and entries.
[[nodiscard]] bool same_acl(const ACL* a, const ACL* b) noexcept;

// The SID of an ACE of any type (object entries keep it behind their GUIDs); null when
// the entry is too short to hold a valid one.
[[nodiscard]] PSID ace_sid(const ACE_HEADER* ace) noexcept;
// The access mask, which every entry type keeps right after its header.
[[nodiscard]] inline ACCESS_MASK& ace_mask(ACE_HEADER* ace) noexcept {
  return *reinterpret_cast<ACCESS_MASK*>(reinterpret_cast<BYTE*>(ace) + sizeof(ACE_HEADER));
}
// Walks an ACL's entries in order, each AceSize bytes after the previous one; stops at
// AceCount or at an entry that would run past AclSize.
class AceWalk {
 public:
  explicit AceWalk(PACL acl) noexcept;
  [[nodiscard]] ACE_HEADER* next() noexcept;

 private:
  BYTE* pos_ = nullptr;
  BYTE* end_ = nullptr;
  DWORD left_ = 0;
};

}  // namespace karvo::acl
