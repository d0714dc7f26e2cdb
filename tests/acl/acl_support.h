// Helpers of the ACL tool's GoogleTest programs: real SIDs from Wine's account lookup,
// ACLs built with the system's own functions, an in-memory descriptor store behind the
// tool's seam, a recording writer and temporary trees.
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <map>
#include <string>
#include <vector>

#include "acl/acl_tool.h"
#include "acl/security_store.h"

namespace acltest {

using Bytes = std::vector<BYTE>;

// Answers an empty vector when the lookup fails, so callers must check for that before using the
// bytes. The buffer has room for the longest SID, and GetLengthSid cuts the copy to the real
// length: SYSTEM, with one subauthority, takes 8 + 4 = 12 bytes.
inline Bytes sid_of(const wchar_t* name) {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD sid_size = sizeof sid;
  wchar_t domain[256];
  DWORD domain_size = 256;
  SID_NAME_USE use;
  if (!LookupAccountNameW(nullptr, name, sid, &sid_size, domain, &domain_size, &use)) return {};
  return Bytes(sid, sid + GetLengthSid(sid));
}

// A SID that no account has: a domain that this machine does not know.
inline Bytes deleted_account_sid() {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID sid = nullptr;
  // The count 5 makes the call use only the first five numbers, giving
  // S-1-5-21-1111-2222-3333-1001 (8 + 5 * 4 = 28 bytes); the three zeros are ignored.
  AllocateAndInitializeSid(&nt, 5, 21, 1111, 2222, 3333, 1001, 0, 0, 0, &sid);
  Bytes out(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + GetLengthSid(sid));
  FreeSid(sid);
  return out;
}

inline std::wstring user_name() {
  wchar_t buf[256];
  DWORD n = 256;
  GetUserNameW(buf, &n);
  return buf;
}

// The length -1 converts the terminator too, so buf is a complete C string. A text that does not
// fit in 1024 bytes with its terminator comes back empty, not cut.
inline std::string narrow(const std::wstring& w) {
  char buf[1024];
  const int n = WideCharToMultiByte(CP_ACP, 0, w.c_str(), -1, buf, sizeof buf, nullptr, nullptr);
  return n > 0 ? std::string(buf) : std::string();
}

inline std::string computer_name() {
  wchar_t buf[256];
  DWORD n = 256;
  GetComputerNameW(buf, &n);
  return narrow(buf);
}

struct Ace {
  BYTE type;
  BYTE flags;
  ACCESS_MASK mask;
  Bytes sid;
};

// An ACL of the given entries, built with AddAce; size 0 means exactly what they take.
inline Bytes make_acl(const std::vector<Ace>& aces, DWORD size = 0, DWORD revision = ACL_REVISION) {
  DWORD need = sizeof(ACL);
  // Each entry takes a 4-byte header, a 4-byte mask and its SID. One entry with a 12-byte SID
  // needs 8 + 8 + 12 = 28 bytes with the ACL header. A larger size leaves free room after the
  // entries.
  for (const Ace& a : aces) need += 8 + static_cast<DWORD>(a.sid.size());
  if (size == 0) size = need;
  Bytes acl(size, 0);
  InitializeAcl(reinterpret_cast<PACL>(acl.data()), size, revision);
  for (const Ace& a : aces) {
    Bytes ace(8 + a.sid.size());
    ace[0] = a.type;
    ace[1] = a.flags;
    const WORD ace_size = static_cast<WORD>(ace.size());
    std::memcpy(&ace[2], &ace_size, 2);
    std::memcpy(&ace[4], &a.mask, 4);
    std::memcpy(&ace[8], a.sid.data(), a.sid.size());
    // MAXDWORD appends, so the entries keep the order of the vector, which matters because Windows
    // evaluates them in order.
    AddAce(reinterpret_cast<PACL>(acl.data()), revision, MAXDWORD, ace.data(), static_cast<DWORD>(ace.size()));
  }
  return acl;
}

// acl must not be null. AclSize counts unused room at the end too, so two ACLs with equal entries
// but different sizes give different bytes.
inline Bytes acl_bytes(const ACL* acl) {
  const auto* p = reinterpret_cast<const BYTE*>(acl);
  return Bytes(p, p + acl->AclSize);
}

// A null DACL grants everyone full access, while a present DACL without entries grants nobody any;
// kAbsent leaves the descriptor without a DACL at all.
enum class DaclKind { kPresent, kNull, kAbsent };

// A self-relative descriptor with the given owner and DACL, protected when asked.
inline Bytes make_descriptor(const Bytes& owner, DaclKind kind, Bytes dacl = {}, bool protected_dacl = false) {
  SECURITY_DESCRIPTOR sd;
  InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
  Bytes owner_copy = owner;
  if (!owner_copy.empty()) SetSecurityDescriptorOwner(&sd, owner_copy.data(), FALSE);
  if (!owner_copy.empty()) SetSecurityDescriptorGroup(&sd, owner_copy.data(), FALSE);
  if (kind == DaclKind::kPresent) SetSecurityDescriptorDacl(&sd, TRUE, reinterpret_cast<PACL>(dacl.data()), FALSE);
  if (kind == DaclKind::kNull) SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE);
  if (protected_dacl) SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
  DWORD size = 0;
  MakeSelfRelativeSD(&sd, nullptr, &size);
  Bytes out(size);
  MakeSelfRelativeSD(&sd, out.data(), &size);
  return out;
}

// Folds case only, so "C:\Temp" and "c:\temp" share a key, but a trailing or forward slash makes a
// different one.
inline std::wstring key_of(const std::wstring& path) {
  std::wstring k = path;
  for (wchar_t& c : k) c = static_cast<wchar_t>(std::towlower(c));
  return k;
}

// The in-memory store: descriptors by path, errors by path, every write recorded.
class MemoryStore {
 public:
  struct Write {
    std::wstring path;
    SECURITY_DESCRIPTOR_CONTROL control;
    bool has_owner, has_group;
    bool dacl_present;
    Bytes dacl;  // AclSize bytes; empty for a null DACL
    SECURITY_INFORMATION info;
    Bytes owner;  // the owner written, when info names it
  };

  // The installed store carries a pointer to this object, so the object must stay in place while
  // tests run the tool. Installing is global: with two instances, the later one receives the
  // calls.
  MemoryStore() { karvo::acl::install_security_store(&store_); }
  ~MemoryStore() { karvo::acl::install_security_store(nullptr); }

  void put(const std::wstring& path, Bytes descriptor) { files_[key_of(path)] = std::move(descriptor); }
  // An error set here wins over a stored descriptor and stays for the life of the store; the path
  // needs no put first.
  void fail_read(const std::wstring& path, DWORD code) { read_errors_[key_of(path)] = code; }
  void fail_write(const std::wstring& path, DWORD code) { write_errors_[key_of(path)] = code; }
  // The present DACL of the stored descriptor (empty for none or null).
  Bytes dacl(const std::wstring& path) {
    auto it = files_.find(key_of(path));
    if (it == files_.end()) return {};
    BOOL present = FALSE, defaulted = FALSE;
    PACL acl = nullptr;
    GetSecurityDescriptorDacl(it->second.data(), &present, &acl, &defaulted);
    return present && acl ? acl_bytes(acl) : Bytes{};
  }
  std::vector<Write> writes;

 private:
  static DWORD read(void* ctx, const wchar_t* path, SECURITY_INFORMATION, PSECURITY_DESCRIPTOR sd, DWORD size,
                    DWORD* needed) noexcept {
    auto* self = static_cast<MemoryStore*>(ctx);
    const std::wstring k = key_of(path);
    if (auto e = self->read_errors_.find(k); e != self->read_errors_.end()) return e->second;
    auto it = self->files_.find(k);
    if (it == self->files_.end()) return ERROR_FILE_NOT_FOUND;
    *needed = static_cast<DWORD>(it->second.size());
    if (size < it->second.size() || !sd) return ERROR_INSUFFICIENT_BUFFER;
    std::memcpy(sd, it->second.data(), it->second.size());
    return 0;
  }
  static DWORD write(void* ctx, const wchar_t* path, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR sd) noexcept {
    auto* self = static_cast<MemoryStore*>(ctx);
    const std::wstring k = key_of(path);
    if (auto e = self->write_errors_.find(k); e != self->write_errors_.end()) return e->second;
    Write w{path, 0, false, false, false, {}, info, {}};
    DWORD revision = 0;
    GetSecurityDescriptorControl(sd, &w.control, &revision);
    PSID owner = nullptr, group = nullptr;
    BOOL defaulted = FALSE, present = FALSE;
    GetSecurityDescriptorOwner(sd, &owner, &defaulted);
    GetSecurityDescriptorGroup(sd, &group, &defaulted);
    w.has_owner = owner != nullptr;
    w.has_group = group != nullptr;
    PACL acl = nullptr;
    GetSecurityDescriptorDacl(sd, &present, &acl, &defaulted);
    w.dacl_present = present != FALSE;
    if (acl) w.dacl = acl_bytes(acl);
    if ((info & OWNER_SECURITY_INFORMATION) && owner)
      w.owner.assign(static_cast<BYTE*>(owner), static_cast<BYTE*>(owner) + GetLengthSid(owner));
    self->writes.push_back(w);
    // Keep the old owner unless a new one is written, take the new DACL and its protection.
    Bytes kept_owner = w.owner;
    if (auto it = self->files_.find(k); kept_owner.empty() && it != self->files_.end()) {
      PSID o = nullptr;
      GetSecurityDescriptorOwner(it->second.data(), &o, &defaulted);
      if (o) kept_owner.assign(static_cast<BYTE*>(o), static_cast<BYTE*>(o) + GetLengthSid(o));
    }
    self->files_[k] = make_descriptor(kept_owner, acl ? DaclKind::kPresent : DaclKind::kNull, w.dacl,
                                      (w.control & SE_DACL_PROTECTED) != 0);
    return 0;
  }

  karvo::acl::SecurityStore store_{read, write, this};
  std::map<std::wstring, Bytes> files_;
  std::map<std::wstring, DWORD> read_errors_;
  std::map<std::wstring, DWORD> write_errors_;
};

struct Line {
  std::string text;
  int is_error;
  bool operator==(const Line& o) const { return text == o.text && is_error == o.is_error; }
};

// context must be the vector of lines that run_tool hands over; the text is copied, so line need
// not outlive the call.
inline void record_line(const char* line, int is_error, void* context) {
  static_cast<std::vector<Line>*>(context)->push_back({line, is_error});
}

// Runs the tool with the words after the program name; answers its code.
inline DWORD run_tool(const std::vector<std::string>& words, std::vector<Line>& lines) {
  std::vector<const char*> argv{"acltool"};
  // The pointers borrow from words, which outlives the call. New output is appended to lines, so a
  // caller that reuses the vector sees the earlier run's lines first.
  for (const std::string& w : words) argv.push_back(w.c_str());
  return karvo::acl::acl_tool_main(static_cast<int>(argv.size()), argv.data(), &lines, record_line);
}

inline std::string system_text(DWORD code) {
  wchar_t buf[1024];
  // Ignoring inserts leaves placeholders such as %1 in the text, since no arguments are passed for
  // them.
  if (!FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf, 1024,
                      nullptr))
    return "";
  return narrow(buf);
}

// A fresh directory under the temporary directory, removed with its contents.
class TempTree {
 public:
  TempTree() {
    wchar_t tmp[MAX_PATH];
    GetTempPathW(MAX_PATH, tmp);
    wchar_t full[MAX_PATH];
    GetFullPathNameW(tmp, MAX_PATH, full, nullptr);
    root_ = full;
    if (!root_.empty() && root_.back() != L'\\') root_ += L'\\';
    // The process id keeps parallel test programs apart and the counter keeps trees of one process
    // apart: the second tree of process 1234 is acltest1234_1.
    root_ += L"acltest" + std::to_wstring(GetCurrentProcessId()) + L"_" + std::to_wstring(counter()++);
    CreateDirectoryW(root_.c_str(), nullptr);
  }
  ~TempTree() { remove(root_); }
  const std::wstring& root() const { return root_; }
  std::wstring path(const std::wstring& rel) const { return rel.empty() ? root_ : root_ + L"\\" + rel; }
  std::string npath(const std::wstring& rel) const { return narrow(path(rel)); }
  // Creates one level only, so parents must be made first.
  void dir(const std::wstring& rel) const { CreateDirectoryW(path(rel).c_str(), nullptr); }
  void file(const std::wstring& rel) const {
    HANDLE h = CreateFileW(path(rel).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  // Works depth first, because RemoveDirectoryW deletes only an empty directory.
  static void remove(const std::wstring& p) {
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((p + L"\\*").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        std::wstring name = fd.cFileName;
        // Following these two entries would recurse into the same directory again or climb into
        // its parent.
        if (name == L"." || name == L"..") continue;
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          remove(p + L"\\" + name);
        } else {
          DeleteFileW((p + L"\\" + name).c_str());
        }
      } while (FindNextFileW(h, &fd));
      // The search handle must be closed before the directory is removed, as an open one keeps it
      // in use.
      FindClose(h);
    }
    RemoveDirectoryW(p.c_str());
  }
  std::wstring root_;
};

}  // namespace acltest
