/*
 * Turns account look-ups and file security reads and writes into tab-separated text requests to a
 * query function exported by the loaded netapi32.dll, and turns the answers back into Windows
 * structures. Look-ups check their input, ask, split the answer and hand over LocalAlloc blocks.
 * Reads start from the system's own descriptor and rebuild it with the stored DACL and owner;
 * writes send the system's present state along with the new one. SIDs travel as text and ACLs as
 * hex, so each encoder here must agree with its decoder. No state is kept between calls, and
 * std::bad_alloc is turned into an error code before it can leave a noexcept entry point.
 */
#include "acl/simulated_service.h"

#include <cstring>
#include <cwchar>
#include <new>
#include <string>
#include <vector>

namespace karvo::acl {

namespace {

using Query = DWORD(WINAPI*)(LPCWSTR request, LPWSTR out, DWORD chars, LPDWORD needed);

// The simulation's query, looked up each time: karvo.dll imports netapi32, so it is loaded
// for as long as karvo is, and the look-up costs less than the query.
Query service_query() noexcept {
  // GetModuleHandleW takes no reference on the module, so there is nothing to release.
  HMODULE netapi = GetModuleHandleW(L"netapi32.dll");
  if (!netapi) return nullptr;
  return reinterpret_cast<Query>(reinterpret_cast<void*>(GetProcAddress(netapi, "NetSimQuery")));
}

// One request ("what\targ\t..."): the service's status, its answer in `answer`.
DWORD ask(const std::wstring& request, std::wstring& answer) {
  const Query query = service_query();
  if (!query) return kNotSimulated;
  // Most of the work is sizing: `needed` counts the terminator, and when it exceeds the 1024 units
  // of the first buffer the same request is sent again with a buffer of that size.
  std::vector<wchar_t> buf(1024);
  DWORD needed = 0;
  DWORD status = query(request.c_str(), buf.data(), static_cast<DWORD>(buf.size()), &needed);
  if (needed > buf.size()) {
    buf.resize(needed);
    status = query(request.c_str(), buf.data(), static_cast<DWORD>(buf.size()), &needed);
  }
  // The terminator is dropped: needed 6 gives five characters. Needed 0, or an answer that still
  // did not fit the second time, gives an empty string beside the service's status.
  answer.assign(buf.data(), needed > 0 && needed <= buf.size() ? needed - 1 : 0);
  return status;
}

// Request fields may hold anything but the separators.
bool plain(const wchar_t* s) noexcept { return s && !std::wcspbrk(s, L"\t\n"); }

// Splits at every tab and keeps empty fields, so positions stay fixed: "a\t\tb" gives "a", "" and
// "b". An empty string gives one empty field, so the result has at least one element.
std::vector<std::wstring> fields(const std::wstring& s) {
  std::vector<std::wstring> out;
  size_t start = 0;
  for (;;) {
    const size_t cut = s.find(L'\t', start);
    out.push_back(s.substr(start, cut == std::wstring::npos ? std::wstring::npos : cut - start));
    if (cut == std::wstring::npos) return out;
    start = cut + 1;
  }
}

// Both blocks or neither: frees the one made when the other could not be.
DWORD both_or_neither(void*& a, void*& b) noexcept {
  // The pointers are references: after a failure the caller's own variables are null and can be
  // handed on as they are.
  if (a && b) return 0;
  if (a) LocalFree(a);
  if (b) LocalFree(b);
  a = b = nullptr;
  return ERROR_NOT_ENOUGH_MEMORY;
}

// The copy includes the terminator ("abc" takes four units) and belongs to the caller, who
// releases it with LocalFree.
wchar_t* local_copy(const std::wstring& s) noexcept {
  auto* p = static_cast<wchar_t*>(LocalAlloc(LPTR, (s.size() + 1) * sizeof(wchar_t)));
  if (p) std::memcpy(p, s.c_str(), (s.size() + 1) * sizeof(wchar_t));
  return p;
}

// "S-1-<authority>-<sub>..." as a LocalAlloc SID; null when the text is none.
PSID parse_sid(const std::wstring& text) noexcept {
  if (text.compare(0, 4, L"S-1-") != 0) return nullptr;
  const wchar_t* p = text.c_str() + 4;
  wchar_t* end = nullptr;
  const unsigned long authority = std::wcstoul(p, &end, 10);
  DWORD subs[SID_MAX_SUB_AUTHORITIES];
  BYTE count = 0;
  // Each pass reads one "-number" and leaves `end` behind its digits: "S-1-5-32-544" gives
  // authority 5, then 32 and 544 with count 2. The bound on count protects the array.
  while (*end == L'-' && count < SID_MAX_SUB_AUTHORITIES) {
    subs[count++] = std::wcstoul(end + 1, &end, 10);
  }
  // Leftover text means a stray character or more sub-authorities than a SID can hold; either way
  // the text is refused.
  if (*end != L'\0' || count == 0) return nullptr;
  // The authority is six bytes, highest first. Only the low four are filled, so 5 becomes
  // 0,0,0,0,0,5.
  SID_IDENTIFIER_AUTHORITY a = {{0, 0, static_cast<BYTE>(authority >> 24), static_cast<BYTE>(authority >> 16),
                                 static_cast<BYTE>(authority >> 8), static_cast<BYTE>(authority)}};
  PSID sid = LocalAlloc(LPTR, GetSidLengthRequired(count));
  if (!sid) return nullptr;
  if (!InitializeSid(sid, &a, count)) {
    LocalFree(sid);
    return nullptr;
  }
  for (BYTE i = 0; i < count; ++i) *GetSidSubAuthority(sid, i) = subs[i];
  return sid;
}

// The SIDs the simulation may hold: a machine's or domain's accounts (S-1-5-21-...) and the
// built-in groups (S-1-5-32-...). Other well-known SIDs are the system's own.
bool simulated_kind(PSID sid, std::wstring& text) {
  if (!sid || !IsValidSid(sid)) return false;
  const SID_IDENTIFIER_AUTHORITY* a = GetSidIdentifierAuthority(sid);
  // Only authority 5 passes, which rules out S-1-1-0, for example; the count test below then rules
  // out S-1-5-18, which has a single sub-authority.
  if (a->Value[0] || a->Value[1] || a->Value[2] || a->Value[3] || a->Value[4] || a->Value[5] != 5) return false;
  const BYTE count = *GetSidSubAuthorityCount(sid);
  if (count < 2) return false;
  const DWORD first = *GetSidSubAuthority(sid, 0);
  if (first != 21 && first != 32) return false;
  text = L"S-1-5";
  for (BYTE i = 0; i < count; ++i) text += L"-" + std::to_wstring(*GetSidSubAuthority(sid, i));
  return true;
}

// Any valid SID as "S-1-<authority>-<sub>...": the store keeps owners of every kind.
std::wstring sid_string(PSID sid) {
  if (!sid || !IsValidSid(sid)) return std::wstring();
  const SID_IDENTIFIER_AUTHORITY* a = GetSidIdentifierAuthority(sid);
  if (a->Value[0] || a->Value[1]) return std::wstring();  // not in the form parse_sid reads
  // The bytes are widened before the shift, because a BYTE promotes to signed int and a top byte
  // of 128 or more would not fit after a shift by 24.
  const unsigned long authority = (static_cast<unsigned long>(a->Value[2]) << 24) |
                                  (static_cast<unsigned long>(a->Value[3]) << 16) |
                                  (static_cast<unsigned long>(a->Value[4]) << 8) | a->Value[5];
  std::wstring text = L"S-1-" + std::to_wstring(authority);
  const BYTE count = *GetSidSubAuthorityCount(sid);
  for (BYTE i = 0; i < count; ++i) text += L"-" + std::to_wstring(*GetSidSubAuthority(sid, i));
  return text;
}

// Two lowercase digits for each byte, high half first: 0x2F becomes "2f". bytes_of accepts no
// uppercase digits, so the table must stay lowercase.
std::wstring hex_of(const void* data, size_t size) {
  static const wchar_t digits[] = L"0123456789abcdef";
  std::wstring out;
  const auto* b = static_cast<const BYTE*>(data);
  for (size_t i = 0; i < size; ++i) {
    out += digits[b[i] >> 4];
    out += digits[b[i] & 15];
  }
  return out;
}

// Reverses hex_of: "2f" becomes 2 * 16 + 15 = 47. On false, `out` may hold the bytes decoded
// before the bad digit, so callers must not use it.
bool bytes_of(const std::wstring& hex, std::vector<BYTE>& out) {
  if (hex.size() % 2) return false;
  out.clear();
  auto nibble = [](wchar_t c) -> int {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<BYTE>(hi * 16 + lo));
  }
  return true;
}

// The control bits of a DACL that the store keeps with it.
constexpr SECURITY_DESCRIPTOR_CONTROL kDaclControl = SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED;

// A DACL and its control bits as the store keeps them: "-" for a null DACL.
void dacl_fields(PSECURITY_DESCRIPTOR sd, std::wstring& control, std::wstring& dacl) {
  BOOL present = FALSE, defaulted = FALSE;
  PACL acl = nullptr;
  SECURITY_DESCRIPTOR_CONTROL bits = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(sd, &bits, &revision)) bits = 0;
  // Written in decimal, as simulated_read parses it: protected alone is 4096, with auto-inherited
  // 5120.
  control = std::to_wstring(bits & kDaclControl);
  // A descriptor without a DACL and one whose DACL is null both become "-".
  if (!GetSecurityDescriptorDacl(sd, &present, &acl, &defaulted) || !present || !acl)
    dacl = L"-";
  else
    dacl = hex_of(acl, acl->AclSize);
}

// The system's descriptor of the path, whole.
DWORD own_descriptor(const wchar_t* path, SECURITY_INFORMATION info, std::vector<BYTE>& out) {
  DWORD needed = 0;
  // A call without a buffer is expected to fail and report the size. Success would mean there is
  // nothing to fetch, and an error other than a short buffer, such as a missing file, goes back to
  // the caller.
  if (GetFileSecurityW(path, info, nullptr, 0, &needed)) return ERROR_NO_SECURITY_ON_OBJECT;
  const DWORD first = GetLastError();
  if (first != ERROR_INSUFFICIENT_BUFFER) return first;
  out.assign(needed, 0);
  if (!GetFileSecurityW(path, info, out.data(), needed, &needed)) return GetLastError();
  return 0;
}

// Keeps GetFileSecurityW's two-step protocol: `needed` is set whether or not the data fits, so a
// caller may pass a null buffer first to learn the size.
DWORD copy_out(const void* data, DWORD length, PSECURITY_DESCRIPTOR sd, DWORD size, DWORD* needed) noexcept {
  if (needed) *needed = length;
  if (!sd || size < length) return ERROR_INSUFFICIENT_BUFFER;
  std::memcpy(sd, data, length);
  return 0;
}

}  // namespace

bool simulated_service() noexcept { return service_query() != nullptr; }

DWORD simulated_name_lookup(const wchar_t* system, const wchar_t* name, PSID& sid, wchar_t*& domain) noexcept {
  // Cleared before the first return, so the caller finds null pointers after a failure.
  sid = nullptr;
  domain = nullptr;
  // A tab inside a name would shift the fields of the request, so such names are never sent.
  if (!simulated_service() || !plain(name) || (system && !plain(system))) return kNotSimulated;
  try {
    // Leading backslashes are stripped, so "\\SRV" is sent as "SRV"; a null system becomes an
    // empty field.
    std::wstring server = system ? system : L"";
    while (!server.empty() && server[0] == L'\\') server.erase(0, 1);
    std::wstring answer;
    if (ask(L"lookupname\t" + server + L"\t" + name, answer) != 0) return kNotSimulated;
    const std::vector<std::wstring> f = fields(answer);  // sid, domain, name, use
    if (f.size() < 3) return kNotSimulated;
    // From here to the return nothing throws, so the handler below has no blocks to free.
    void* made_sid = parse_sid(f[0]);
    void* made_domain = local_copy(f[1]);
    const DWORD code = both_or_neither(made_sid, made_domain);
    sid = made_sid;
    domain = static_cast<wchar_t*>(made_domain);
    return code;
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

DWORD simulated_sid_lookup(PSID sid, wchar_t*& name, wchar_t*& domain) noexcept {
  name = nullptr;
  domain = nullptr;
  if (!simulated_service()) return kNotSimulated;
  try {
    std::wstring text, answer;
    if (!simulated_kind(sid, text)) return kNotSimulated;
    if (ask(L"lookupsid\t" + text, answer) != 0) return kNotSimulated;
    // The domain comes first here, whereas a name look-up answers with the SID first and the
    // domain second.
    const std::vector<std::wstring> f = fields(answer);  // domain, name, use
    if (f.size() < 2) return kNotSimulated;
    void* made_name = local_copy(f[1]);
    void* made_domain = local_copy(f[0]);
    const DWORD code = both_or_neither(made_name, made_domain);
    name = static_cast<wchar_t*>(made_name);
    domain = static_cast<wchar_t*>(made_domain);
    return code;
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

DWORD simulated_read(const wchar_t* path, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR sd, DWORD size,
                     DWORD* needed) noexcept {
  try {
    // The system's own descriptor first: it tells whether the file is there, and its owner.
    std::vector<BYTE> own;
    if (const DWORD code = own_descriptor(path, info, own)) return code;
    std::wstring answer;
    // The order of the tests matters: plain() must pass before the path goes into a request. If
    // the store does not answer with 0, the system's descriptor is returned unchanged.
    if (!(info & (DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION)) || !plain(path) ||
        ask(std::wstring(L"dacl_get\t") + path, answer) != 0)
      return copy_out(own.data(), static_cast<DWORD>(own.size()), sd, size, needed);
    // control, DACL and (where one was given) the owner
    const std::vector<std::wstring> f = fields(answer);
    std::vector<BYTE> acl_bytes;
    const bool null_dacl = f.size() >= 2 && f[1] == L"-";
    // The size is tested before IsValidAcl, which reads the ACL header and must not run past a
    // shorter buffer. An answer that fails these tests falls back to the system's descriptor.
    if (f.size() < 2 || f.size() > 3 ||
        (!null_dacl && (!bytes_of(f[1], acl_bytes) || acl_bytes.size() < sizeof(ACL) ||
                        !IsValidAcl(reinterpret_cast<PACL>(acl_bytes.data())))))
      return copy_out(own.data(), static_cast<DWORD>(own.size()), sd, size, needed);
    // An absolute descriptor only points at its owner, group and ACL. So `own`, `kept_owner` and
    // `acl_bytes` must all stay alive and unchanged until MakeSelfRelativeSD has copied them.
    SECURITY_DESCRIPTOR absolute;
    if (!InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION)) return GetLastError();
    PSID owner = nullptr, group = nullptr;
    BOOL owner_defaulted = FALSE, group_defaulted = FALSE;
    // Frees the parsed SID on every way out, the early error returns included.
    struct LocalSid {
      PSID p = nullptr;
      ~LocalSid() {
        if (p) LocalFree(p);
      }
    } kept_owner;
    // A missing or empty third field leaves this null, and the owner then comes from the system's
    // descriptor.
    if (f.size() == 3 && !f[2].empty()) kept_owner.p = parse_sid(f[2]);
    if (info & OWNER_SECURITY_INFORMATION) {
      if (kept_owner.p)
        SetSecurityDescriptorOwner(&absolute, kept_owner.p, FALSE);
      else if (GetSecurityDescriptorOwner(own.data(), &owner, &owner_defaulted) && owner)
        SetSecurityDescriptorOwner(&absolute, owner, owner_defaulted);
    }
    if (GetSecurityDescriptorGroup(own.data(), &group, &group_defaulted) && group)
      SetSecurityDescriptorGroup(&absolute, group, group_defaulted);
    if (info & DACL_SECURITY_INFORMATION) {
      // Present with a null pointer is a null DACL, which grants everyone full access; it differs
      // from an empty ACL, which grants nothing.
      if (!SetSecurityDescriptorDacl(&absolute, TRUE, null_dacl ? nullptr : reinterpret_cast<PACL>(acl_bytes.data()),
                                     FALSE))
        return GetLastError();
      const auto bits =
          static_cast<SECURITY_DESCRIPTOR_CONTROL>(std::wcstoul(f[0].c_str(), nullptr, 10) & kDaclControl);
      if (bits) SetSecurityDescriptorControl(&absolute, kDaclControl, bits);
    }
    DWORD length = 0;
    // The first call has no buffer and only fetches the length; a length still at 0 means it
    // failed for another reason.
    MakeSelfRelativeSD(&absolute, nullptr, &length);
    if (length == 0) return GetLastError();
    std::vector<BYTE> relative(length);
    if (!MakeSelfRelativeSD(&absolute, relative.data(), &length)) return GetLastError();
    // The size reported is that of the rebuilt descriptor, which may differ from the system's.
    return copy_out(relative.data(), length, sd, size, needed);
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

DWORD simulated_write(const wchar_t* path, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR sd) noexcept {
  try {
    if (!plain(path)) return ERROR_INVALID_NAME;
    // What the system shows is the DACL and owner the file had before its first write.
    std::vector<BYTE> own;
    if (const DWORD code = own_descriptor(path, DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION, own))
      return code;
    std::wstring seed_control, seed_dacl, control, dacl, answer;
    dacl_fields(own.data(), seed_control, seed_dacl);
    // The new protection is taken from the control bits of `sd`, not from the flags in `info`.
    dacl_fields(sd, control, dacl);
    // The order is path, old control, old DACL, new control, new DACL, for example "0" and hex,
    // then "4096" and hex.
    std::wstring request = std::wstring(L"dacl_put\t") + path + L"\t" + seed_control + L"\t" + seed_dacl + L"\t" +
                           control + L"\t" + dacl;
    // An owner change appends two more fields, old owner then new. The old one may be empty, but
    // the new one must exist and have a text form.
    if (info & OWNER_SECURITY_INFORMATION) {
      PSID seed_owner = nullptr, owner = nullptr;
      BOOL defaulted = FALSE;
      std::wstring seed_text, owner_text;
      if (GetSecurityDescriptorOwner(own.data(), &seed_owner, &defaulted) && seed_owner)
        seed_text = sid_string(seed_owner);
      if (!GetSecurityDescriptorOwner(sd, &owner, &defaulted) || !owner) return ERROR_INVALID_OWNER;
      owner_text = sid_string(owner);
      if (owner_text.empty()) return ERROR_INVALID_SID;
      request += L"\t" + seed_text + L"\t" + owner_text;
    }
    const DWORD status = ask(request, answer);
    // kNotSimulated is a private marker, so it is replaced by a system error code that callers of
    // a file write can handle.
    return status == kNotSimulated ? ERROR_FILE_NOT_FOUND : status;
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

}  // namespace karvo::acl
