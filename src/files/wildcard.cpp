#include "files/wildcard.h"

#include <windows.h>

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

// A pattern with stars, as runs of stars between runs of other elements (segments). A run
// holding a plain * takes any run of the name; a run of DOS stars any run that does not
// hold the name's last dot. A segment has one way at most from a given start, and a later
// start never ends it earlier, so the first start that carries it through is as good as
// any other for what follows a plain star: the greedy matcher with one backtrack point.
// For a DOS star an end past the last dot can matter as well, so each segment also keeps
// the first end past that dot. Every start of a segment is tried at most once: at most
// name times pattern steps, and one pass where no start needs retrying.
bool run_stars(const std::wstring& expr, const std::wstring& name) {
  constexpr size_t kNone = std::wstring::npos;
  const size_t n = name.size(), m = expr.size();
  const size_t last_dot = name.rfind(L'.');
  auto past_dot = [&](size_t i) { return last_dot == kNone || i > last_dot; };
  // Walks expr[from, to) from name position i: the end, or kNone (off_end when it needed
  // a character past the name's end, which no later start can give either).
  auto walk = [&](size_t from, size_t to, size_t i, bool& off_end) {
    for (size_t p = from; p < to; ++p) {
      const int taken = step(expr[p], name, i);
      if (taken < 0) {
        off_end = i == n;
        return kNone;
      }
      i += static_cast<size_t>(taken);
    }
    return i;
  };
  auto segment_end = [&](size_t p) {
    while (p < m && !is_star(expr[p])) ++p;
    return p;
  };
  size_t p = segment_end(0);
  bool off_end = false;
  // The least name position the pattern so far reaches, and the least past the last dot.
  size_t reach = walk(0, p, 0, off_end);
  if (reach == kNone) return false;
  size_t reach_past = past_dot(reach) ? reach : kNone;
  while (p < m) {
    bool plain = false;
    for (; p < m && is_star(expr[p]); ++p) plain = plain || expr[p] == L'*';
    const size_t to = segment_end(p);
    const bool last = to == m;
    // Where the segment may start: from reach on, or for DOS stars before the last dot up
    // to that dot and again from the least reach past it.
    size_t high = n, again = kNone;
    if (!plain && !past_dot(reach)) {
      high = last_dot;
      again = reach_past;
    }
    if (last && p == m) return high == n || again != kNone;
    // The next run's DOS stars, if it has no plain star, want the least end past the dot.
    bool next_plain = false;
    for (size_t q = to; q < m && is_star(expr[q]); ++q) next_plain = next_plain || expr[q] == L'*';
    size_t next_reach = kNone, next_past = kNone;
    for (size_t start = reach;; ++start) {
      if (start > high) {
        if (again == kNone) break;
        start = again;
        high = n;
        again = kNone;
      }
      off_end = false;
      const size_t end = walk(p, to, start, off_end);
      if (end == kNone) {
        if (off_end) break;
        continue;
      }
      if (last) {
        if (end == n) return true;
        continue;
      }
      if (next_reach == kNone) next_reach = end;
      if (past_dot(end)) {
        next_past = end;
        break;
      }
      if (next_plain) break;
    }
    if (last || next_reach == kNone) return false;
    reach = next_reach;
    reach_past = next_past;
    p = to;
  }
  return reach == n;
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
  stars_ = expression_.find_first_of(L"*\xF001") != std::wstring::npos;
}

bool Wildcard::matches(const char* name, size_t length) const {
  if (all_) return true;
  fold(name, length, name_);
  return stars_ ? run_stars(expression_, name_) : run_plain(expression_, name_);
}

bool Wildcard::matches(const wchar_t* name, size_t length) const {
  if (all_) return true;
  fold(name, length, name_);
  return stars_ ? run_stars(expression_, name_) : run_plain(expression_, name_);
}

bool wildcard_match(const char* name, size_t name_length, const char* pattern, size_t pattern_length) {
  return Wildcard(pattern, pattern_length).matches(name, name_length);
}

bool wildcard_match(const wchar_t* name, size_t name_length, const wchar_t* pattern, size_t pattern_length) {
  return Wildcard(pattern, pattern_length).matches(name, name_length);
}

}  // namespace karvo
