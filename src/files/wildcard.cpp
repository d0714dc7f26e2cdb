#include "files/wildcard.h"

#include <windows.h>

#include <algorithm>
#include <vector>

namespace karvo {
namespace {

// The DOS forms, as the file system's matcher knows them; a pattern may also give them as
// <, > and " (names cannot hold these characters, so the system reads them so too).
constexpr wchar_t kDosStar = 0xF001;
constexpr wchar_t kDosQm = 0xF002;
constexpr wchar_t kDosDot = 0xF003;

// Widens ANSI text and folds it to upper case: ASCII directly, the rest through the system.
void fold(const char* text, size_t length, std::wstring& out) {
  bool ascii = true;
  for (size_t i = 0; i < length && ascii; ++i) ascii = static_cast<unsigned char>(text[i]) < 0x80;
  if (ascii) {
    out.resize(length);
    for (size_t i = 0; i < length; ++i) {
      const char c = text[i];
      out[i] = static_cast<wchar_t>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
    return;
  }
  const int n = MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(length), nullptr, 0);
  out.assign(n > 0 ? static_cast<size_t>(n) : 0, L'\0');
  if (n > 0) {
    MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(length), &out[0], n);
    CharUpperBuffW(&out[0], static_cast<DWORD>(n));
  }
}

// The same for UTF-16 text.
void fold(const wchar_t* text, size_t length, std::wstring& out) {
  out.assign(text, length);
  bool ascii = true;
  for (size_t i = 0; i < length; ++i) {
    const wchar_t c = out[i];
    if (c >= L'a' && c <= L'z')
      out[i] = static_cast<wchar_t>(c - L'a' + L'A');
    else if (c >= 0x80)
      ascii = false;
  }
  if (!ascii && length > 0) CharUpperBuffW(&out[0], static_cast<DWORD>(length));
}

bool run(const std::wstring& expr, const std::wstring& name, std::vector<unsigned char>& cur,
         std::vector<unsigned char>& next) {
  const size_t m = expr.size();
  size_t last_dot = std::wstring::npos;
  for (size_t i = 0; i < name.size(); ++i)
    if (name[i] == L'.') last_dot = i;
  cur.assign(m + 1, 0);
  next.assign(m + 1, 0);
  // Adds the states reachable without consuming a character at name position i.
  auto close = [&](std::vector<unsigned char>& set, size_t i) {
    const bool end = i == name.size();
    for (size_t p = 0; p < m; ++p) {
      if (!set[p]) continue;
      const wchar_t e = expr[p];
      if (e == L'*' || e == kDosStar || (e == kDosQm && (end || name[i] == L'.')) || (e == kDosDot && end))
        set[p + 1] = 1;
    }
  };
  cur[0] = 1;
  close(cur, 0);
  for (size_t i = 0; i < name.size(); ++i) {
    const wchar_t c = name[i];
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    for (size_t p = 0; p < m; ++p) {
      if (!cur[p]) continue;
      const wchar_t e = expr[p];
      size_t to = m + 1;
      if (e == L'*' || (e == kDosStar && (c != L'.' || i != last_dot)))
        to = p;
      else if ((e == kDosQm && c != L'.') || (e == kDosDot && c == L'.') || e == c)
        to = p + 1;
      if (to <= m) {
        next[to] = 1;
        any = true;
      }
    }
    if (!any) return false;
    close(next, i + 1);
    cur.swap(next);
  }
  return cur[m] != 0;
}

}  // namespace

Wildcard::Wildcard(const char* pattern, size_t length) {
  std::wstring text;
  fold(pattern, length, text);
  compile(text);
}

Wildcard::Wildcard(const wchar_t* pattern, size_t length) {
  std::wstring text;
  fold(pattern, length, text);
  compile(text);
}

void Wildcard::compile(const std::wstring& whole) {
  size_t length = whole.size();
  if (whole == L"*.*") length = 1;
  // A name never ends in a dot, and the system drops trailing dots of a path; one dot at
  // the end of a pattern still means "no extension".
  size_t dots = 0;
  while (dots < length && whole[length - 1 - dots] == L'.') ++dots;
  if (dots > 1 && dots < length) length -= dots - 1;
  const std::wstring text = whole.substr(0, length);
  expression_.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const wchar_t c = text[i];
    const wchar_t after = i + 1 < text.size() ? text[i + 1] : L'\0';
    if (c == L'?' || c == L'>')
      expression_ += kDosQm;
    else if (c == L'"' || (c == L'.' && (after == L'?' || after == L'*' || after == L'\0')))
      expression_ += kDosDot;
    else if (c == L'<' || (c == L'*' && after == L'.'))
      expression_ += kDosStar;
    else
      expression_ += c;
  }
  all_ = !expression_.empty() && expression_.find_first_not_of(L'*') == std::wstring::npos;
}

bool Wildcard::matches(const char* name, size_t length) const {
  if (all_) return true;
  fold(name, length, name_);
  return run(expression_, name_, cur_, next_);
}

bool Wildcard::matches(const wchar_t* name, size_t length) const {
  if (all_) return true;
  fold(name, length, name_);
  return run(expression_, name_, cur_, next_);
}

bool wildcard_match(const char* name, size_t name_length, const char* pattern, size_t pattern_length) {
  return Wildcard(pattern, pattern_length).matches(name, name_length);
}

bool wildcard_match(const wchar_t* name, size_t name_length, const wchar_t* pattern, size_t pattern_length) {
  return Wildcard(pattern, pattern_length).matches(name, name_length);
}

}  // namespace karvo
