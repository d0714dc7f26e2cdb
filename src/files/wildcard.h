// Wildcard matching of one file name with the rules a directory search of Windows applies:
// * and ? as DOS knew them, case-insensitive. The search first rewrites the pattern:
//   - "*.*" alone becomes "*";
//   - every ? becomes a DOS question mark: one character, or none before a dot or at the end;
//   - a dot followed by ?, * or the end becomes a DOS dot: a dot, or nothing at the end;
//   - a * followed by a dot becomes a DOS star: anything up to, not past, the name's last dot;
// so "*." finds names without a dot, "a?.txt" finds a.txt, "*.txt" finds a.b.txt.
// Only the name given is tried; a search also tries the 8.3 alias of a long name.
#pragma once

#include <cstddef>
#include <string>

namespace karvo {

class Wildcard {
 public:
  // Rewrites the pattern once, for matching many names: ANSI text, or UTF-16 (karvo.ext).
  explicit Wildcard(const char* pattern, size_t length);
  explicit Wildcard(const wchar_t* pattern, size_t length);
  // Not for two threads at once: it keeps its scratch space between names.
  [[nodiscard]] bool matches(const char* name, size_t length) const;
  [[nodiscard]] bool matches(const wchar_t* name, size_t length) const;
  // True when every name matches ("*", "*.*", "**"): a walk then skips the test.
  [[nodiscard]] bool matches_all() const noexcept { return all_; }

 private:
  void compile(const std::wstring& text);
  std::wstring expression_;  // upper case, with the DOS forms as private code points
  bool all_ = false;
  bool stars_ = false;  // a star of either kind
  mutable std::wstring name_;
};

[[nodiscard]] bool wildcard_match(const char* name, size_t name_length, const char* pattern, size_t pattern_length);
[[nodiscard]] bool wildcard_match(const wchar_t* name, size_t name_length, const wchar_t* pattern,
                                  size_t pattern_length);

}  // namespace karvo
