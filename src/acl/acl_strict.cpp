#include "acl/acl_strict.h"

#include <cstring>
#include <optional>
#include <string>

#include "core/wide.h"

namespace karvo::acl {

DWORD strict_edit(const wchar_t* specification, bool replace_all, bool tree, const StrictRequest* requests,
                  int count, StrictOutcome& outcome, const StrictSecurity* security) noexcept {
  outcome = StrictOutcome{};
  SecurityChange change;
  std::wstring owner_name;
  std::optional<AccountSid> owner;
  if (security) {
    change.protect = security->protect;
    change.keep_inherited = security->keep_inherited;
    if (security->owner) {
      if (!utf8_to_wide(security->owner, std::strlen(security->owner), owner_name)) return ERROR_NOT_ENOUGH_MEMORY;
      owner.emplace(owner_name.c_str(), nullptr);
      // Resolved before any file is touched: a name that does not map changes nothing.
      if (const DWORD code = owner->sid_of(change.owner)) {
        outcome.failed_owner = true;
        return code;
      }
    }
  }
  AceRequestList list;
  for (int i = 0; i < count; ++i) {
    std::wstring name;
    if (!utf8_to_wide(requests[i].account, std::strlen(requests[i].account), name)) return ERROR_NOT_ENOUGH_MEMORY;
    const DWORD code = list.add_request(requests[i].kind, name.c_str(), nullptr, requests[i].mask);
    if (code) {
      outcome.failed_request = i;
      return code;
    }
  }
  // The walk writes no lines here (it stops at the first failure), but it must neither
  // see nor leave a cancellation of a tool run around it.
  const OutputScope isolated;
  reset_output();
  const DWORD code = edit_files(specification, !replace_all, tree, false, list, &outcome.walk, &change);
  if (code == 0 && outcome.walk.visited == 0) return ERROR_FILE_NOT_FOUND;
  return code;
}

}  // namespace karvo::acl
