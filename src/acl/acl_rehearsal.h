// A rehearsal of an edit: while a RehearsalStore lives, the ACL tool reads the real
// descriptors (through the store that was in use) and writes nothing; every DACL it would
// write goes to an observer instead, in walk order.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "acl/acl_view.h"
#include "acl/security_store.h"

namespace karvo::acl {

// A write the rehearsal sees whole: the DACL, whether it differs from the present one, the
// protection it would leave and whether that changes, and the new owner (null when the
// owner stays).
struct ProposedWrite {
  PACL dacl = nullptr;
  bool dacl_changes = true;
  bool protected_dacl = false;
  bool protection_changes = false;
  PSID owner = nullptr;
};

class RehearsalStore {
 public:
  // Called once per DACL that would be written; answers false to stop the run (the
  // write then fails with ERROR_CANCELLED).
  using Observer = bool (*)(void* context, const wchar_t* path, PACL dacl) noexcept;
  using WriteObserver = bool (*)(void* context, const wchar_t* path, const ProposedWrite& write) noexcept;

  RehearsalStore(Observer observer, void* context) noexcept;
  RehearsalStore(WriteObserver observer, void* context) noexcept;
  ~RehearsalStore();
  RehearsalStore(const RehearsalStore&) = delete;
  RehearsalStore& operator=(const RehearsalStore&) = delete;

 private:
  static DWORD read(void* context, const wchar_t* path, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR sd,
                    DWORD size, DWORD* needed) noexcept;
  static DWORD write(void* context, const wchar_t* path, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR sd) noexcept;

  const SecurityStore* real_;
  Observer observer_ = nullptr;
  WriteObserver write_observer_ = nullptr;
  void* context_;
  SecurityStore store_;
};

// Whether the caller may make the SID an object's owner, by the system's rule (a refused
// one gives ERROR_INVALID_OWNER): a rehearsal foresees that refusal.
[[nodiscard]] bool owner_assignable(PSID owner);

// The line of a rehearsal for one DACL: `  dacl "<path>": <entries>`, in the ANSI code page
// or (karvo.ext) in UTF-8, the path without the long-path prefix.
[[nodiscard]] bool rehearsal_line(const wchar_t* path, PACL dacl, std::string& line,
                                  TextForm form = TextForm::kAnsi) noexcept;
// The lines of a whole write in UTF-8: the DACL's (when it changes, or always with
// every_dacl), then `  protected "<path>": true|false` where the protection changes and
// `  owner "<path>": <account>` where the owner does.
[[nodiscard]] bool rehearsal_lines(const wchar_t* path, const ProposedWrite& write, bool every_dacl,
                                   std::vector<std::string>& lines) noexcept;

}  // namespace karvo::acl
