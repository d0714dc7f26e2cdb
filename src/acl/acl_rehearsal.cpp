#include "acl/acl_rehearsal.h"

#include <cwchar>
#include <new>
#include <string>
#include <vector>

#include "acl/acl_model.h"
#include "acl/acl_view.h"
#include "core/raii.h"
#include "core/wide.h"

namespace karvo::acl {

RehearsalStore::RehearsalStore(Observer observer, void* context) noexcept
    : real_(current_security_store()), observer_(observer), context_(context), store_{read, write, this} {
  install_security_store(&store_);
}

RehearsalStore::RehearsalStore(WriteObserver observer, void* context) noexcept
    : real_(current_security_store()), write_observer_(observer), context_(context), store_{read, write, this} {
  install_security_store(&store_);
}

RehearsalStore::~RehearsalStore() { install_security_store(real_); }

DWORD RehearsalStore::read(void* context, const wchar_t* path, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR sd,
                           DWORD size, DWORD* needed) noexcept {
  const SecurityStore* real = static_cast<RehearsalStore*>(context)->real_;
  return real->read(real->context, path, info, sd, size, needed);
}

namespace {

bool token_information(HANDLE token, TOKEN_INFORMATION_CLASS what, std::vector<BYTE>& out) {
  DWORD size = 0;
  GetTokenInformation(token, what, nullptr, 0, &size);
  out.assign(size ? size : 1, 0);
  return GetTokenInformation(token, what, out.data(), static_cast<DWORD>(out.size()), &size) != 0;
}

}  // namespace

// The system's rule for a new owner: the caller's own account, a group of its token that
// may own objects, or anyone while the privilege to restore files is enabled. A rehearsal
// that foresees no refusal where the system refuses would promise what the run cannot do.
bool owner_assignable(PSID owner) {
  unique_resource<traits::handle> token;
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, token.put()) &&
      !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put()))
    return true;  // nothing to tell by: the write answers for itself
  std::vector<BYTE> buf;
  if (token_information(token.get(), TokenUser, buf) &&
      EqualSid(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, owner))
    return true;
  if (token_information(token.get(), TokenGroups, buf)) {
    const auto* groups = reinterpret_cast<TOKEN_GROUPS*>(buf.data());
    for (DWORD i = 0; i < groups->GroupCount; ++i)
      if ((groups->Groups[i].Attributes & SE_GROUP_OWNER) && EqualSid(groups->Groups[i].Sid, owner)) return true;
  }
  LUID restore;
  if (LookupPrivilegeValueW(nullptr, L"SeRestorePrivilege", &restore) &&
      token_information(token.get(), TokenPrivileges, buf)) {
    const auto* privileges = reinterpret_cast<TOKEN_PRIVILEGES*>(buf.data());
    for (DWORD i = 0; i < privileges->PrivilegeCount; ++i) {
      const LUID_AND_ATTRIBUTES& p = privileges->Privileges[i];
      if (p.Luid.LowPart == restore.LowPart && p.Luid.HighPart == restore.HighPart &&
          (p.Attributes & SE_PRIVILEGE_ENABLED))
        return true;
    }
  }
  return false;
}

DWORD RehearsalStore::write(void* context, const wchar_t* path, SECURITY_INFORMATION info,
                            PSECURITY_DESCRIPTOR sd) noexcept {
  auto* self = static_cast<RehearsalStore*>(context);
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) return GetLastError();
  if (!self->write_observer_) return self->observer_(self->context_, path, dacl) ? 0 : ERROR_CANCELLED;
  ProposedWrite w;
  w.dacl = dacl;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(sd, &control, &revision)) return GetLastError();
  w.protected_dacl = (control & SE_DACL_PROTECTED) != 0;
  if (info & OWNER_SECURITY_INFORMATION) GetSecurityDescriptorOwner(sd, &w.owner, &defaulted);
  // What the file has now, to tell what the write would change.
  try {
    if (w.owner && !owner_assignable(w.owner)) return ERROR_INVALID_OWNER;
    const SecurityStore* real = self->real_;
    DWORD needed = 0;
    DWORD code = real->read(real->context, path, DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
    std::vector<BYTE> now;
    if (code == ERROR_INSUFFICIENT_BUFFER) {
      now.resize(needed);
      code = real->read(real->context, path, DACL_SECURITY_INFORMATION, now.data(), needed, &needed);
    }
    if (code == 0 && !now.empty()) {
      PACL current = nullptr;
      BOOL current_present = FALSE;
      SECURITY_DESCRIPTOR_CONTROL current_control = 0;
      if (GetSecurityDescriptorDacl(now.data(), &current_present, &current, &defaulted) &&
          GetSecurityDescriptorControl(now.data(), &current_control, &revision)) {
        if (!current_present) current = nullptr;
        w.dacl_changes = !(current == dacl || (current && dacl && same_acl(current, dacl)));
        w.protection_changes = ((current_control & SE_DACL_PROTECTED) != 0) != w.protected_dacl;
      }
    }
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  return self->write_observer_(self->context_, path, w) ? 0 : ERROR_CANCELLED;
}

namespace {

// karvo.ext never shows the long-path prefix: "\\?\C:\x" is "C:\x", "\\?\UNC\s\x" is "\\s\x".
std::string shown_path(const wchar_t* path, TextForm form) {
  const size_t skip = form == TextForm::kUtf8 ? long_prefix_units(path, std::wcslen(path)) : 0;
  return skip == 6 ? "\\\\" + form_text(path + 8, form) : form_text(path + skip, form);
}

}  // namespace

bool rehearsal_line(const wchar_t* path, PACL dacl, std::string& line, TextForm form) noexcept {
  try {
    line = "  dacl \"" + shown_path(path, form) + "\": " + dacl_text(dacl, form);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace karvo::acl

namespace karvo::acl {

bool rehearsal_lines(const wchar_t* path, const ProposedWrite& write, bool every_dacl,
                     std::vector<std::string>& lines) noexcept {
  try {
    const std::string quoted = "\"" + shown_path(path, TextForm::kUtf8) + "\"";
    if (write.dacl_changes || every_dacl) lines.push_back("  dacl " + quoted + ": " + dacl_text(write.dacl, TextForm::kUtf8));
    if (write.protection_changes)
      lines.push_back("  protected " + quoted + ": " + (write.protected_dacl ? "true" : "false"));
    if (write.owner) {
      EntryView owner;
      describe_account(write.owner, owner, TextForm::kUtf8);
      lines.push_back("  owner " + quoted + ": " + account_text(owner));
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace karvo::acl
