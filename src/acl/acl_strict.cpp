#include "acl/acl_strict.h"

namespace karvo::acl {

DWORD strict_edit(const char* specification, bool replace_all, bool tree, const StrictRequest* requests, int count,
                  StrictOutcome& outcome) noexcept {
  outcome = StrictOutcome{};
  AceRequestList list;
  for (int i = 0; i < count; ++i) {
    wchar_t* name = local_wide_copy(requests[i].account);
    if (!name) return ERROR_NOT_ENOUGH_MEMORY;
    const DWORD code = list.add_request(requests[i].kind, name, nullptr, requests[i].mask);
    LocalFree(name);
    if (code) {
      outcome.failed_request = i;
      return code;
    }
  }
  // The walk writes no lines here (it stops at the first failure), but it must neither
  // see nor leave a cancellation of a tool run around it.
  const OutputScope isolated;
  reset_output();
  const DWORD code = edit_files(specification, !replace_all, tree, false, list, &outcome.walk);
  if (code == 0 && outcome.walk.visited == 0) return ERROR_FILE_NOT_FOUND;
  return code;
}

}  // namespace karvo::acl
