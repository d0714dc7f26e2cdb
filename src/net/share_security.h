// A share's permission list: the DACL of the security descriptor a share carries (levels
// 502 and 1501), read into entries and levels, and built from a map of account to level.
// Names resolve as the server sees them: through the simulated service where it is
// loaded (its domain accounts), else LookupAccountNameW / LookupAccountSidW.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace karvo::net {

// The generic sets the system's share dialog writes.
constexpr DWORD kShareRead = 0x1200A9;
constexpr DWORD kShareChange = 0x1301BF;
constexpr DWORD kShareFull = 0x1F01FF;

enum class ShareLevel { read, change, full, deny };

[[nodiscard]] const char* share_level_name(ShareLevel level) noexcept;
// "read", "change", "full" or "deny"; false for another text.
[[nodiscard]] bool share_level_of(const char* name, ShareLevel& level) noexcept;
// The level an allowed mask is nearest: the one with the fewest differing bits, a tie
// going to the lesser level (an odd mask is never read as more than it is closest to).
[[nodiscard]] ShareLevel nearest_share_level(DWORD mask) noexcept;

// One entry of a share's DACL; account is "DOMAIN\name" ("name" when the system gives no
// domain), or the SID's text when it does not resolve.
struct ShareAce {
  std::wstring account, sid;
  bool deny = false;
  DWORD mask = 0;
};

// The allow and deny entries of a descriptor's DACL, in order (other kinds of entry are
// passed over). present is false when there is no descriptor or its DACL is null, which
// lets everyone in. Answers 0 or an error code.
[[nodiscard]] DWORD read_share_dacl(const wchar_t* server, PSECURITY_DESCRIPTOR sd, std::vector<ShareAce>& out,
                                    bool& present) noexcept;

struct ShareGrant {
  std::wstring account;
  ShareLevel level = ShareLevel::read;
};

// A self-relative descriptor whose DACL holds exactly the grants (deny entries first, of
// full rights; each account once). An account that does not resolve answers its code
// (1332) and its name in `failed`.
[[nodiscard]] DWORD make_share_descriptor(const wchar_t* server, const std::vector<ShareGrant>& grants,
                                          std::vector<BYTE>& sd, std::wstring& failed) noexcept;

// The SID's text of an account as the server resolves it (a SID's own text is taken as
// it is): 0, or the lookup's code.
[[nodiscard]] DWORD share_account_sid(const wchar_t* server, const wchar_t* name, std::wstring& sid) noexcept;

// NetShareSetInfo at level 1501: the descriptor alone.
[[nodiscard]] bool net_share_set_security(const wchar_t* server, const wchar_t* name,
                                          PSECURITY_DESCRIPTOR sd) noexcept;

}  // namespace karvo::net
