/*
 * Puts a substitute security store in place of the installed one: reads are forwarded to the
 * earlier store, while a DACL write ends at the observer. The destructor reinstalls the earlier
 * store, so nested rehearsals must end in reverse order. rehearsal_line separately renders a path
 * and its DACL as text.
 */
#include "acl/acl_rehearsal.h"

#include <cwchar>
#include <new>
#include <string>

#include "acl/acl_view.h"
#include "core/wide.h"

namespace karvo::acl {

RehearsalStore::RehearsalStore(Observer observer, void* context) noexcept
    : real_(current_security_store()), observer_(observer), context_(context), store_{read, write_dacl, this} {
  // store_ is a member and carries this as its context, so the object must stay at one address
  // while installed.
  install_security_store(&store_);
}

RehearsalStore::~RehearsalStore() { install_security_store(real_); }

DWORD RehearsalStore::read(void* context, const wchar_t* path, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR sd,
                           DWORD size, DWORD* needed) noexcept {
  const SecurityStore* real = static_cast<RehearsalStore*>(context)->real_;
  return real->read(real->context, path, info, sd, size, needed);
}

DWORD RehearsalStore::write_dacl(void* context, const wchar_t* path, PSECURITY_DESCRIPTOR sd) noexcept {
  auto* self = static_cast<RehearsalStore*>(context);
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  // dacl stays null when the descriptor has none, and the observer receives that null.
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) return GetLastError();
  return self->observer_(self->context_, path, dacl) ? 0 : ERROR_CANCELLED;
}

bool rehearsal_line(const wchar_t* path, PACL dacl, std::string& line, TextForm form) noexcept {
  try {
    // karvo.ext never shows the long-path prefix: "\\?\C:\x" is "C:\x", "\\?\UNC\s\x" is "\\s\x".
    const size_t skip = form == TextForm::kUtf8 ? long_prefix_units(path, std::wcslen(path)) : 0;
    // A skip of 6 marks the UNC form: the 8 units of "\\?\UNC\" are passed over and two
    // backslashes put back.
    const std::string shown = skip == 6 ? "\\\\" + form_text(path + 8, form) : form_text(path + skip, form);
    line = "  dacl \"" + shown + "\": " + dacl_text(dacl, form);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace karvo::acl
