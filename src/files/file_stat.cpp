#include "files/file_stat.h"

#include <cmath>
#include <cstring>
#include <cwchar>
#include <new>

#include "core/raii.h"
#include "files/file_info.h"
#include "files/paths.h"

namespace karvo {
namespace {

constexpr std::int64_t kUnixEpoch = 116444736000000000LL;  // 1970-01-01 in 100 ns since 1601
constexpr std::int64_t kTicksPerSecond = 10000000LL;

std::uint64_t ticks(const FILETIME& t) noexcept {
  return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

template <class Char>
bool is_separator(Char c) noexcept { return c == '\\' || c == '/'; }

template <class Char>
bool plain_short_char(Char c) noexcept {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  if (c <= 0 || c >= 0x80) return false;
  return std::strchr("$%'-_@!(){}^#&", static_cast<char>(c)) != nullptr;
}

template <class Char>
bool fits(const Char* name, size_t length) noexcept {
  if (length == 0 || length > 12) return false;
  size_t dot = length;
  for (size_t i = 0; i < length; ++i) {
    if (name[i] == '.') {
      if (dot != length) return false;  // a second dot
      dot = i;
    } else if (!plain_short_char(name[i])) {
      return false;
    }
  }
  if (dot == length) return length <= 8;
  return dot >= 1 && dot <= 8 && length - dot - 1 >= 1 && length - dot - 1 <= 3;
}

}  // namespace

bool fits_8dot3(const char* name, size_t length) noexcept { return fits(name, length); }
bool fits_8dot3(const wchar_t* name, size_t length) noexcept { return fits(name, length); }

namespace {

// The end of a path without the separators a script may have put after its last component.
size_t trimmed_end(const wchar_t* path, size_t end) noexcept {
  while (end > 1 && is_separator(path[end - 1])) --end;
  return end;
}

}  // namespace

bool stat_path(const wchar_t* path, FileFacts& facts, std::wstring& short_name, ShortName& how) noexcept {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path, GetFileExInfoStandard, &data)) return false;
  facts.attributes = data.dwFileAttributes;
  facts.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  facts.created = data.ftCreationTime;
  facts.accessed = data.ftLastAccessTime;
  facts.written = data.ftLastWriteTime;
  const size_t end = trimmed_end(path, std::wcslen(path));
  const size_t start = name_offset(path, end);
  const wchar_t* name = path + start;
  const size_t length = end - start;
  how = ShortName::lookup;
  try {
    if (length == 0 || (length == 2 && name[1] == ':')) {
      // A drive's root has no name of its own.
      short_name.clear();
      how = ShortName::known;
    } else if ((name[0] == '.' && (length == 1 || (length == 2 && name[1] == '.'))) || fits_8dot3(name, length)) {
      // A dot entry or a name that is its own 8.3 form: nothing to look up.
      short_name.assign(name, length);
      how = ShortName::known;
    }
  } catch (const std::bad_alloc&) {
    short_name.clear();
    how = ShortName::none;
  }
  return true;
}

bool short_name_of(const wchar_t* path, std::wstring& short_name) noexcept {
  bool found_it = false;
  try {
    // One search for the entry itself answers its alias (the path holds no wildcard: the
    // attribute query refuses those); the whole path's short form is the fallback.
    const std::wstring entry(path, trimmed_end(path, std::wcslen(path)));
    WIN32_FIND_DATAW found;
    unique_find search(FindFirstFileW(entry.c_str(), &found));
    if (search) {
      short_name = found.cAlternateFileName[0] ? found.cAlternateFileName : found.cFileName;
      found_it = true;
    } else {
      DWORD n = GetShortPathNameW(path, nullptr, 0);
      std::wstring full(n, L'\0');
      if (n > 0) n = GetShortPathNameW(path, &full[0], n);
      if (n > 0 && n < full.size()) {
        full.resize(n);
        const size_t full_end = trimmed_end(full.data(), full.size());
        const size_t full_start = name_offset(full.data(), full_end);
        short_name.assign(full, full_start, full_end - full_start);
        found_it = true;
      }
    }
  } catch (const std::bad_alloc&) {
    short_name.clear();
    found_it = false;
  }
  SetLastError(ERROR_SUCCESS);
  return found_it;
}

bool set_file_times(const wchar_t* path, const FILETIME* created, const FILETIME* accessed,
                    const FILETIME* written) noexcept {
  // Attributes access only, with every sharing, so a file another program has open can be
  // stamped too; backup semantics let the same open reach a directory.
  unique_file file(CreateFileW(path, FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) return false;
  return SetFileTime(file.get(), created, accessed, written) != 0;
}

bool is_zero(const FILETIME& time) noexcept { return time.dwLowDateTime == 0 && time.dwHighDateTime == 0; }

double unix_seconds(const FILETIME& time) noexcept {
  const std::int64_t t = static_cast<std::int64_t>(ticks(time)) - kUnixEpoch;
  const std::int64_t whole = t >= 0 ? t / kTicksPerSecond : -((-t + kTicksPerSecond - 1) / kTicksPerSecond);
  return static_cast<double>(whole);
}

bool file_time_from_seconds(double seconds, FILETIME& out) noexcept {
  // 1601-01-01 itself is the zero time, which SetFileTime reads as "leave it"; the upper
  // bound is the last second FileTimeToSystemTime can still render.
  constexpr double kFirst = -11644473600.0;
  constexpr double kLast = 910692730085.0;
  if (!(seconds > kFirst && seconds <= kLast)) return false;
  const double whole = std::floor(seconds);
  const std::int64_t fraction = static_cast<std::int64_t>(std::llround((seconds - whole) * 1e7));
  const std::int64_t t = static_cast<std::int64_t>(whole) * kTicksPerSecond + fraction + kUnixEpoch;
  if (t <= 0) return false;
  out.dwLowDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(t) & 0xFFFFFFFFu);
  out.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(t) >> 32);
  return true;
}

}  // namespace karvo
