// Path pieces as plain strings: the walker's join and the name and directory parts that
// the listing and the path queries answer. Paths are taken as the script gave them.
#pragma once

#include <string>

namespace karvo {

// The directory, one backslash unless it already ends in one (a forward slash does not
// count), then the name. An empty directory gives a backslash and the name.
[[nodiscard]] std::string join_path(const std::string& directory, const std::string& name);
// Appends the separator and name in place (the walker's hot path).
void append_path(std::string& directory, const char* name);
void append_path(std::wstring& directory, const wchar_t* name);

// The last component: everything after the last backslash or forward slash found from the
// last character down to the second; else after a leading separator; else the whole path.
[[nodiscard]] std::string name_part(const std::string& path);

// The path with its last separator (searched from the last character down to the second)
// and everything after it removed; unchanged when there is none.
[[nodiscard]] std::string dir_part(const std::string& path);

// Index of the name within an item path built by join_path (what name_part would answer).
[[nodiscard]] size_t name_offset(const char* path, size_t length) noexcept;
[[nodiscard]] size_t name_offset(const wchar_t* path, size_t length) noexcept;

// True when `inner` is `outer` or lies below it, compared on whole components: C:\a holds
// C:\a\b but not C:\ab. Both are full paths in one case, backslashes only.
[[nodiscard]] bool path_within(const std::string& outer, const std::string& inner) noexcept;
[[nodiscard]] bool path_within(const std::wstring& outer, const std::wstring& inner) noexcept;

}  // namespace karvo
