// The file DACLs of the simulated world. Wine keeps no DACL a program writes (it keeps
// Unix mode bits), so karvo's security store hands every DACL it writes here and reads
// each file's DACL from here first. An entry is kept under the file's full path (letter
// case aside) with what identifies the file, its volume and file index, and two DACLs.
// Nothing written into the file or its times changes that identity (Wine's creation time
// follows the last write, so it is no part of it): the DACL reads back as written until the
// file goes. A file deleted and made again is another file and shows Wine's DACL again: the
// store holds a hard link to each regular file whose DACL it keeps (in a directory of its
// own beside its lock), so the file's index cannot pass to a new file while the entry
// lives; an entry whose path now shows another index is dropped with its link. (A
// directory cannot be linked: one removed and made again at once may get its old index
// back, and with it the DACL.) The two DACLs:
// the current one and the marked one, which is what the file had when the rehearsal kit
// last marked the store ("dacl_mark") or, for a file written since, what Wine showed
// before the first write. The DACL's control bits (its protection) go with it. An owner is
// kept beside them once one is written (Wine keeps none): the current and the marked one,
// as SID texts; an entry written before owners were kept has six fields and no owner, and
// reads as such. "dacl_changes" lists the files whose DACL, protection or owner differs
// from the marked one; "dacl_view\tmark" makes this process read the marked ones (for the
// kit's "before" listing), "dacl_view\tcurrent" the current ones again. A write of an owner
// the process may not give is refused with ERROR_INVALID_OWNER, as the system refuses it.
#include <algorithm>
#include <cwchar>

#include "sim_accounts.h"

#include <sddl.h>

namespace netsim {

namespace {

const wchar_t kDacls[] = L"Dacls";
bool g_view_mark = false;  // this process only

struct Entry {
  std::wstring shown;          // the path as first written
  std::wstring identity;       // volume, index, creation time
  std::wstring mark_control, mark_dacl, control, dacl;
  std::wstring mark_owner, owner;  // SID texts; empty: the system's (none written)
};

// The full path without a long-path prefix, upper case: the entry's name.
bool key_of(const std::wstring& path, std::wstring& full, std::wstring& key) {
  std::wstring p = path;
  if (p.compare(0, 8, L"\\\\?\\UNC\\") == 0) p = L"\\\\" + p.substr(8);
  else if (p.compare(0, 4, L"\\\\?\\") == 0) p = p.substr(4);
  std::vector<wchar_t> buf(32768);
  const DWORD n = GetFullPathNameW(p.c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
  if (n == 0 || n >= buf.size()) return false;
  full.assign(buf.data(), n);
  while (full.size() > 3 && full.back() == L'\\') full.pop_back();
  key = full;
  CharUpperBuffW(&key[0], static_cast<DWORD>(key.size()));
  return true;
}

// What tells this file from another at the same path (its volume and index), and whether
// it is a directory; empty when it cannot be opened.
std::wstring identity_of(const std::wstring& full, bool* directory = nullptr) {
  HANDLE h = CreateFileW(full.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::wstring();
  BY_HANDLE_FILE_INFORMATION info;
  const bool ok = GetFileInformationByHandle(h, &info) != 0;
  CloseHandle(h);
  if (!ok) return std::wstring();
  if (directory) *directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return std::to_wstring(info.dwVolumeSerialNumber) + L"-" + std::to_wstring(info.nFileIndexHigh) + L"-" +
         std::to_wstring(info.nFileIndexLow);
}

// The directory of the links that hold the kept files' indexes, beside the store's lock
// (and named as it is, so that the rehearsal's file listing passes over it).
std::wstring link_directory() {
  wchar_t dir[MAX_PATH] = {};
  const DWORD n = GetTempPathW(MAX_PATH, dir);
  std::wstring path = (n > 0 && n < MAX_PATH ? std::wstring(dir) : std::wstring(L".\\")) + L"karvo-netsim-";
  for (wchar_t c : partition_name()) path += (c == L'\\' || c == L'/' || c == L':') ? L'_' : c;
  return path + L"-dacls.lock";
}

std::wstring link_of(const std::wstring& identity) { return link_directory() + L"\\" + identity; }

// Holds the file's index for as long as its entry lives; a directory, or a file on another
// volume than the link directory, goes without.
void hold_index(const std::wstring& full, const std::wstring& identity) {
  const std::wstring dir = link_directory();
  CreateDirectoryW(dir.c_str(), nullptr);
  const std::wstring link = link_of(identity);
  if (GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES) return;
  CreateHardLinkW(link.c_str(), full.c_str(), nullptr);
}

void release_index(const std::wstring& identity) {
  const std::wstring link = link_of(identity);
  SetFileAttributesW(link.c_str(), FILE_ATTRIBUTE_NORMAL);
  DeleteFileW(link.c_str());
}

bool read_entry(HKEY key, const std::wstring& name, Entry& e) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ)
    return false;
  std::vector<wchar_t> buf(size / sizeof(wchar_t) + 1, L'\0');
  if (RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size) != ERROR_SUCCESS)
    return false;
  const std::vector<std::wstring> f = split(buf.data(), L'\t');
  if (f.size() != 6 && f.size() != 8) return false;
  e = Entry{f[0], f[1], f[2], f[3], f[4], f[5], f.size() == 8 ? f[6] : L"", f.size() == 8 ? f[7] : L""};
  return true;
}

bool write_entry(HKEY key, const std::wstring& name, const Entry& e) {
  std::wstring text =
      e.shown + L"\t" + e.identity + L"\t" + e.mark_control + L"\t" + e.mark_dacl + L"\t" + e.control + L"\t" + e.dacl;
  // The six fields of old as long as no owner was written.
  if (!e.mark_owner.empty() || !e.owner.empty()) text += L"\t" + e.mark_owner + L"\t" + e.owner;
  return RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

std::vector<std::wstring> value_names(HKEY key) {
  std::vector<std::wstring> names;
  std::vector<wchar_t> buf(32768);
  for (DWORD i = 0;; ++i) {
    DWORD n = static_cast<DWORD>(buf.size());
    if (RegEnumValueW(key, i, buf.data(), &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(buf.data(), n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

class StoreKey {
 public:
  StoreKey() : key_(open_partition_subkey(kDacls)) {}
  ~StoreKey() {
    if (key_) RegCloseKey(key_);
  }
  StoreKey(const StoreKey&) = delete;
  StoreKey& operator=(const StoreKey&) = delete;
  HKEY get() const { return key_; }

 private:
  HKEY key_;
};

std::wstring sid_text(PSID sid) {
  wchar_t* text = nullptr;
  if (!sid || !ConvertSidToStringSidW(sid, &text)) return std::wstring();
  std::wstring out = text;
  LocalFree(text);
  return out;
}

// Whether this process may make the SID a file's owner, as the system decides it: its own
// account, a group of its token that may own objects, or anyone while the privilege to
// restore files is enabled.
bool may_own(const std::wstring& owner) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  auto info = [&](TOKEN_INFORMATION_CLASS what, std::vector<BYTE>& buf) {
    DWORD n = 0;
    GetTokenInformation(token, what, nullptr, 0, &n);
    buf.assign(n ? n : 1, 0);
    return GetTokenInformation(token, what, buf.data(), n, &n) != 0;
  };
  bool allowed = false;
  std::vector<BYTE> buf;
  if (info(TokenUser, buf)) allowed = _wcsicmp(sid_text(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid).c_str(),
                                                owner.c_str()) == 0;
  if (!allowed && info(TokenGroups, buf)) {
    const auto* groups = reinterpret_cast<TOKEN_GROUPS*>(buf.data());
    for (DWORD i = 0; i < groups->GroupCount && !allowed; ++i)
      allowed = (groups->Groups[i].Attributes & SE_GROUP_OWNER) &&
                _wcsicmp(sid_text(groups->Groups[i].Sid).c_str(), owner.c_str()) == 0;
  }
  LUID restore;
  if (!allowed && LookupPrivilegeValueW(nullptr, L"SeRestorePrivilege", &restore) && info(TokenPrivileges, buf)) {
    const auto* privileges = reinterpret_cast<TOKEN_PRIVILEGES*>(buf.data());
    for (DWORD i = 0; i < privileges->PrivilegeCount && !allowed; ++i)
      allowed = privileges->Privileges[i].Luid.LowPart == restore.LowPart &&
                privileges->Privileges[i].Luid.HighPart == restore.HighPart &&
                (privileges->Privileges[i].Attributes & SE_PRIVILEGE_ENABLED);
  }
  CloseHandle(token);
  return allowed;
}

}  // namespace

void release_dacl_links() {
  const std::wstring dir = link_directory();
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &found);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) release_index(found.cFileName);
    } while (FindNextFileW(h, &found));
    FindClose(h);
  }
  RemoveDirectoryW(dir.c_str());
}

DWORD dacl_request(const std::vector<std::wstring>& req, std::wstring& out) {
  const std::wstring& what = req[0];
  auto arg = [&](size_t i) { return i < req.size() ? req[i] : std::wstring(); };
  if (what == L"dacl_view") {
    g_view_mark = arg(1) == L"mark";
    return 0;
  }
  StoreKey store;
  if (!store.get()) return ERROR_ACCESS_DENIED;
  if (what == L"dacl_mark") {
    for (const auto& name : value_names(store.get())) {
      Entry e;
      if (!read_entry(store.get(), name, e)) continue;
      e.mark_control = e.control;
      e.mark_dacl = e.dacl;
      e.mark_owner = e.owner;
      write_entry(store.get(), name, e);
    }
    return 0;
  }
  if (what == L"dacl_changes") {
    for (const auto& name : value_names(store.get())) {
      Entry e;
      if (read_entry(store.get(), name, e) &&
          (e.mark_control != e.control || e.mark_dacl != e.dacl || e.mark_owner != e.owner))
        out += e.shown + L"\n";
    }
    return 0;
  }
  std::wstring full, key;
  if (!key_of(arg(1), full, key)) return ERROR_INVALID_NAME;
  bool directory = false;
  const std::wstring identity = identity_of(full, &directory);
  Entry e;
  bool have = read_entry(store.get(), key, e);
  // Gone when the path names another file, or no file at all (not merely one that cannot
  // be opened now).
  const DWORD missing = identity.empty() && GetFileAttributesW(full.c_str()) == INVALID_FILE_ATTRIBUTES
                            ? GetLastError() : 0;
  if (have && identity.empty() && missing != ERROR_FILE_NOT_FOUND && missing != ERROR_PATH_NOT_FOUND) {
    have = false;  // there, but not readable now: the entry stays for a later request
  } else if (have && e.identity != identity) {
    // The file of the entry is gone (or was replaced): so is its DACL.
    release_index(e.identity);
    RegDeleteValueW(store.get(), key.c_str());
    have = false;
  }
  if (what == L"dacl_get") {
    if (!have) return kNotSimulated;
    out = g_view_mark ? e.mark_control + L"\t" + e.mark_dacl + L"\t" + e.mark_owner
                      : e.control + L"\t" + e.dacl + L"\t" + e.owner;
    return 0;
  }
  if (what == L"dacl_put") {
    // "dacl_put\tpath\tseed control\tseed DACL\tcontrol\tDACL[\tseed owner\towner]"
    if (identity.empty()) return ERROR_FILE_NOT_FOUND;
    const bool owner_given = req.size() >= 8 && !arg(7).empty();
    if (owner_given && !may_own(arg(7))) return ERROR_INVALID_OWNER;
    if (!have) e = Entry{full, identity, arg(2), arg(3), L"", L"", L"", L""};
    e.control = arg(4);
    e.dacl = arg(5);
    if (owner_given) {
      // The owner the file showed before the first one written is the marked one.
      if (e.owner.empty()) e.mark_owner = arg(6);
      e.owner = arg(7);
    }
    if (!write_entry(store.get(), key, e)) return ERROR_WRITE_FAULT;
    if (!directory) hold_index(full, identity);
    return 0;
  }
  return ERROR_INVALID_PARAMETER;
}

}  // namespace netsim
