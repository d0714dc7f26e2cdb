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

bool is_star(wchar_t e) { return e == L'*' || e == kDosStar; }

// One pattern element at name position i, for the elements that take one character or
// none: 1 when it takes name[i], 0 when it takes nothing, -1 when it cannot match here.
// Each of them has one way at most: a DOS question mark takes any character but a dot and
// takes nothing only before a dot or at the end; a DOS dot takes a dot (or a name's own
// U+F003) and takes nothing only at the end.
int step(wchar_t e, const std::wstring& name, size_t i) {
  const bool end = i == name.size();
  const wchar_t c = end ? L'\0' : name[i];
  if (e == kDosQm) return end || c == L'.' ? 0 : 1;
  if (e == kDosDot) return end ? 0 : (c == L'.' || c == e) ? 1 : -1;
  return !end && c == e ? 1 : -1;
}

// A pattern without stars: each element has one way at most, so one pass decides.
bool run_plain(const std::wstring& expr, const std::wstring& name) {
  size_t i = 0;
  for (const wchar_t e : expr) {
    const int taken = step(e, name, i);
    if (taken < 0) return false;
    i += static_cast<size_t>(taken);
  }
  return i == name.size();
}

// Stars that may take any run (a DOS star too when the name has no dot): the greedy
// matcher with one backtrack point. The elements between two stars have one way at most
// from a given start, and a later start never ends them earlier, so the first start that
// carries them to the next star is as good as any: only the last star is ever retried.
// At most name times pattern steps.
bool run_greedy(const std::wstring& expr, const std::wstring& name) {
  const size_t m = expr.size(), n = name.size();
  size_t i = 0, p = 0;
  size_t star = std::wstring::npos, star_from = 0;
  for (;;) {
    if (p < m && is_star(expr[p])) {
      star = p++;
      star_from = i;
      continue;
    }
    if (p == m) {
      if (i == n) return true;
    } else {
      const int taken = step(expr[p], name, i);
      if (taken >= 0) {
        i += static_cast<size_t>(taken);
        ++p;
        continue;
      }
    }
    if (star == std::wstring::npos || star_from == n) return false;
    i = ++star_from;
    p = star + 1;
  }
}

// A DOS star against a name with a dot: it takes any run that does not hold the name's
// last dot, so an earlier star's choice may matter after all. Every pattern position that
// the name so far can reach is kept, one pass per character: name times pattern steps.
bool run_states(const std::wstring& expr, const std::wstring& name, size_t last_dot,
                std::vector<unsigned char>& cur, std::vector<unsigned char>& next) {
  const size_t m = expr.size();
  cur.assign(m + 1, 0);
  next.assign(m + 1, 0);
  // Adds the states reachable without consuming a character at name position i.
  auto close = [&](std::vector<unsigned char>& set, size_t i) {
    for (size_t p = 0; p < m; ++p)
      if (set[p] && (is_star(expr[p]) || step(expr[p], name, i) == 0)) set[p + 1] = 1;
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
      else if (e != kDosStar && step(e, name, i) == 1)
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
  dos_stars_ = expression_.find(kDosStar) != std::wstring::npos;
  stars_ = dos_stars_ || expression_.find(L'*') != std::wstring::npos;
}

bool Wildcard::run() const {
  if (!stars_) return run_plain(expression_, name_);
  const size_t last_dot = name_.rfind(L'.');
  if (!dos_stars_ || last_dot == std::wstring::npos) return run_greedy(expression_, name_);
  return run_states(expression_, name_, last_dot, cur_, next_);
}

bool Wildcard::matches(const char* name, size_t length) const {
  if (all_) return true;
  fold(name, length, name_);
  return run();
}

bool Wildcard::matches(const wchar_t* name, size_t length) const {
  if (all_) return true;
  fold(name, length, name_);
  return run();
}

bool wildcard_match(const char* name, size_t name_length, const char* pattern, size_t pattern_length) {
  return Wildcard(pattern, pattern_length).matches(name, name_length);
}

bool wildcard_match(const wchar_t* name, size_t name_length, const wchar_t* pattern, size_t pattern_length) {
  return Wildcard(pattern, pattern_length).matches(name, name_length);
}

}  // namespace karvo
