// What a read can tell of a file command before it runs: each answers 0 when nothing seen
// stands in the way, else the system code the real call fails with for what was seen. The
// families' what-if predictors call them; a 0 promises nothing, since rights, locks and
// races show only when the call is made. For narrow (classic) and wide (karvo.ext) paths.
#pragma once

#include <windows.h>

#include <string>
#include <type_traits>

namespace karvo::predict {

inline DWORD attributes(const char* path) noexcept { return GetFileAttributesA(path); }
inline DWORD attributes(const wchar_t* path) noexcept { return GetFileAttributesW(path); }
inline DWORD full_path(const char* path, DWORD size, char* buf) noexcept {
  return GetFullPathNameA(path, size, buf, nullptr);
}
inline DWORD full_path(const wchar_t* path, DWORD size, wchar_t* buf) noexcept {
  return GetFullPathNameW(path, size, buf, nullptr);
}
inline HANDLE find_first(const char* pattern, WIN32_FIND_DATAA& data) noexcept {
  return FindFirstFileA(pattern, &data);
}
inline HANDLE find_first(const wchar_t* pattern, WIN32_FIND_DATAW& data) noexcept {
  return FindFirstFileW(pattern, &data);
}
inline BOOL find_next(HANDLE h, WIN32_FIND_DATAA& data) noexcept { return FindNextFileA(h, &data); }
inline BOOL find_next(HANDLE h, WIN32_FIND_DATAW& data) noexcept { return FindNextFileW(h, &data); }

template <class Char>
using FindData = std::conditional_t<sizeof(Char) == 1, WIN32_FIND_DATAA, WIN32_FIND_DATAW>;

// 0 with the attributes of an existing path; otherwise the code the system gave for it
// (2 no such file, 3 no such directory on the way).
template <class Char>
DWORD look(const Char* path, DWORD& attrs) noexcept {
  attrs = attributes(path);
  if (attrs != INVALID_FILE_ATTRIBUTES) return 0;
  const DWORD code = GetLastError();
  return code ? code : ERROR_FILE_NOT_FOUND;
}

// The directory a path would be made in: its full form without the last component; empty
// when the path is a root or has no full form.
template <class Char>
std::basic_string<Char> parent_of(const Char* path) {
  Char buf[MAX_PATH * 4];
  const DWORD n = full_path(path, MAX_PATH * 4, buf);
  if (n == 0 || n >= MAX_PATH * 4) return {};
  std::basic_string<Char> full(buf, n);
  while (full.size() > 3 && full.back() == Char('\\')) full.pop_back();
  const size_t cut = full.find_last_of(Char('\\'));
  if (cut == std::basic_string<Char>::npos || full.size() <= 3) return {};
  // "C:\x" -> "C:\", "\\server\share\x" -> "\\server\share"
  return full.substr(0, cut == 2 && full[1] == Char(':') ? 3 : cut);
}

// True when both name the same full path, letter case aside (a rename of the case only).
template <class Char>
bool same_path(const Char* a, const Char* b) noexcept {
  Char fa[MAX_PATH * 4];
  Char fb[MAX_PATH * 4];
  const DWORD na = full_path(a, MAX_PATH * 4, fa);
  const DWORD nb = full_path(b, MAX_PATH * 4, fb);
  if (na == 0 || nb == 0 || na >= MAX_PATH * 4 || nb != na) return false;
  for (DWORD i = 0; i < na; ++i) {
    const Char x = fa[i] >= Char('a') && fa[i] <= Char('z') ? Char(fa[i] - 32) : fa[i];
    const Char y = fb[i] >= Char('a') && fb[i] <= Char('z') ? Char(fb[i] - 32) : fb[i];
    if (x != y) return false;
  }
  return true;
}

// 0 when the directory a new entry would go into exists; else ERROR_PATH_NOT_FOUND.
template <class Char>
DWORD parent_exists(const Char* path) noexcept {
  try {
    const std::basic_string<Char> parent = parent_of(path);
    if (parent.empty()) return 0;  // a root or an odd form: the call will tell
    DWORD attrs = 0;
    if (look(parent.c_str(), attrs) != 0 || !(attrs & FILE_ATTRIBUTE_DIRECTORY)) return ERROR_PATH_NOT_FOUND;
    return 0;
  } catch (...) {
    return 0;
  }
}

// True when the directory holds anything besides . and ..
template <class Char>
bool has_entries(const Char* directory) noexcept {
  try {
    std::basic_string<Char> pattern(directory);
    if (!pattern.empty() && pattern.back() != Char('\\') && pattern.back() != Char('/')) pattern += Char('\\');
    pattern += Char('*');
    FindData<Char> data;
    HANDLE h = find_first(pattern.c_str(), data);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool found = false;
    do {
      const Char* n = data.cFileName;
      const bool dots = n[0] == Char('.') && (n[1] == 0 || (n[1] == Char('.') && n[2] == 0));
      if (!dots) found = true;
    } while (!found && find_next(h, data));
    FindClose(h);
    return found;
  } catch (...) {
    return false;
  }
}

// A name with a trailing separator names a directory: the system refuses it (123) where a
// file or nothing stands, as long as the directory it would be in is there.
template <class Char>
DWORD trailing_separator(const Char* path) noexcept {
  try {
    std::basic_string<Char> name(path);
    if (name.empty() || (name.back() != Char('\\') && name.back() != Char('/'))) return 0;
    while (!name.empty() && (name.back() == Char('\\') || name.back() == Char('/'))) name.pop_back();
    if (name.empty() || name.back() == Char(':') || name.back() == Char('?')) return 0;  // a root
    DWORD attrs = 0;
    if (look(name.c_str(), attrs) == 0) return (attrs & FILE_ATTRIBUTE_DIRECTORY) ? 0 : ERROR_INVALID_NAME;
    return parent_exists(name.c_str()) == 0 ? ERROR_INVALID_NAME : 0;
  } catch (...) {
    return 0;
  }
}

// True when `inner` lies below `outer` (full paths, letter case aside): a directory cannot
// be moved or copied into itself.
template <class Char>
bool lies_below(const Char* outer, const Char* inner) noexcept {
  Char fo[MAX_PATH * 4];
  Char fi[MAX_PATH * 4];
  DWORD no = full_path(outer, MAX_PATH * 4, fo);
  const DWORD ni = full_path(inner, MAX_PATH * 4, fi);
  if (no == 0 || ni == 0 || no >= MAX_PATH * 4 || ni >= MAX_PATH * 4) return false;
  while (no > 0 && fo[no - 1] == Char('\\')) --no;
  if (ni <= no || fi[no] != Char('\\')) return false;
  for (DWORD i = 0; i < no; ++i) {
    const Char x = fo[i] >= Char('a') && fo[i] <= Char('z') ? Char(fo[i] - 32) : fo[i];
    const Char y = fi[i] >= Char('a') && fi[i] <= Char('z') ? Char(fi[i] - 32) : fi[i];
    if (x != y) return false;
  }
  return true;
}

// del: the file must exist and be neither a directory nor read-only.
template <class Char>
DWORD delete_file(const Char* path) noexcept {
  DWORD attrs = 0;
  if (const DWORD code = trailing_separator(path)) return code;
  if (const DWORD code = look(path, attrs)) return code;
  if (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) return ERROR_ACCESS_DENIED;
  return 0;
}

// mkdir: nothing of the name yet, and its parent a directory.
template <class Char>
DWORD make_directory(const Char* path) noexcept {
  DWORD attrs = 0;
  const DWORD code = look(path, attrs);
  if (code == 0) return ERROR_ALREADY_EXISTS;
  if (code == ERROR_PATH_NOT_FOUND) return code;
  return parent_exists(path);
}

// rmdir: an existing, empty directory.
template <class Char>
DWORD remove_directory(const Char* path) noexcept {
  DWORD attrs = 0;
  if (const DWORD code = look(path, attrs)) return code;
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return ERROR_DIRECTORY;
  if (has_entries(path)) return ERROR_DIR_NOT_EMPTY;
  return 0;
}

// copy: an existing file as source; the destination, if there, neither a directory nor
// read-only (the system replaces no read-only file, whoever asks); its directory there.
template <class Char>
DWORD copy_file(const Char* from, const Char* to) noexcept {
  DWORD attrs = 0;
  if (const DWORD code = look(from, attrs)) return code;
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return ERROR_ACCESS_DENIED;
  if (same_path(from, to)) return ERROR_SHARING_VIOLATION;  // the copy cannot open its own source
  if (const DWORD code = trailing_separator(to)) return code;
  if (look(to, attrs) == 0) {
    return (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) ? ERROR_ACCESS_DENIED : 0;
  }
  return parent_exists(to);
}

// move: an existing source, nothing at the destination (move never replaces), its
// directory there.
template <class Char>
DWORD move_file(const Char* from, const Char* to) noexcept {
  DWORD attrs = 0;
  if (const DWORD code = look(from, attrs)) return code;
  if (lies_below(from, to)) return ERROR_INVALID_PARAMETER;
  if (look(to, attrs) == 0) return same_path(from, to) ? 0 : ERROR_ALREADY_EXISTS;
  return parent_exists(to);
}

}  // namespace karvo::predict
