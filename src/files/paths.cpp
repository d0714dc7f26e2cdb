#include "files/paths.h"

namespace karvo {
namespace {

bool is_separator(char c) noexcept { return c == '\\' || c == '/'; }

}  // namespace

void append_path(std::string& directory, const char* name) {
  if (directory.empty() || directory.back() != '\\') directory.push_back('\\');
  directory.append(name);
}

std::string join_path(const std::string& directory, const std::string& name) {
  std::string joined = directory;
  append_path(joined, name.c_str());
  return joined;
}

size_t name_offset(const char* path, size_t length) noexcept {
  for (size_t i = length; i > 1; --i)
    if (is_separator(path[i - 1])) return i;
  if (length > 0 && is_separator(path[0])) return 1;
  return 0;
}

std::string name_part(const std::string& path) {
  return path.substr(name_offset(path.data(), path.size()));
}

std::string dir_part(const std::string& path) {
  for (size_t i = path.size(); i > 1; --i)
    if (is_separator(path[i - 1])) return path.substr(0, i - 1);
  return path;
}

bool path_within(const std::string& outer, const std::string& inner) noexcept {
  if (outer.empty() || inner.size() < outer.size() || inner.compare(0, outer.size(), outer) != 0) return false;
  return inner.size() == outer.size() || outer.back() == '\\' || inner[outer.size()] == '\\';
}

}  // namespace karvo
