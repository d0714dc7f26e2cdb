/*
 * Joins, splits and compares paths purely as text, never asking the file system. The templates in
 * the unnamed namespace hold the logic once, and the exported overloads bind it to a character
 * type. Splitting accepts both slashes, while joining and the containment test know only the
 * backslash.
 */
#include "files/paths.h"

namespace karvo {
namespace {

template <class Char>
bool is_separator(Char c) noexcept { return c == '\\' || c == '/'; }

template <class Char>
size_t offset_of_name(const Char* path, size_t length) noexcept {
  // i is the offset just past a separator: C:\a\b gives 5. A trailing separator gives the length
  // itself, so the name is empty.
  for (size_t i = length; i > 1; --i)
    if (is_separator(path[i - 1])) return i;
  if (length > 0 && is_separator(path[0])) return 1;
  return 0;
}

template <class String, class Char>
void append_to(String& directory, const Char* name) {
  if (directory.empty() || directory.back() != '\\') directory.push_back('\\');
  directory.append(name);
}

template <class String>
bool within(const String& outer, const String& inner) noexcept {
  if (outer.empty() || inner.size() < outer.size() || inner.compare(0, outer.size(), outer) != 0) return false;
  return inner.size() == outer.size() || outer.back() == '\\' || inner[outer.size()] == '\\';
}

}  // namespace

void append_path(std::string& directory, const char* name) { append_to(directory, name); }
void append_path(std::wstring& directory, const wchar_t* name) { append_to(directory, name); }

std::string join_path(const std::string& directory, const std::string& name) {
  std::string joined = directory;
  append_path(joined, name.c_str());
  return joined;
}

size_t name_offset(const char* path, size_t length) noexcept { return offset_of_name(path, length); }
size_t name_offset(const wchar_t* path, size_t length) noexcept { return offset_of_name(path, length); }

std::string name_part(const std::string& path) {
  return path.substr(name_offset(path.data(), path.size()));
}

std::string dir_part(const std::string& path) {
  // Stopping above 1 leaves \a unchanged, while C:\a gives C: without its backslash.
  for (size_t i = path.size(); i > 1; --i)
    if (is_separator(path[i - 1])) return path.substr(0, i - 1);
  return path;
}

bool path_within(const std::string& outer, const std::string& inner) noexcept { return within(outer, inner); }
bool path_within(const std::wstring& outer, const std::wstring& inner) noexcept { return within(outer, inner); }

}  // namespace karvo
