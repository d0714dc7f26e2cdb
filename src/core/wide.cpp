#include "core/wide.h"

#include <windows.h>

#include <cstring>
#include <cwchar>
#include <new>

namespace karvo {

namespace {

bool is_high(unsigned u) noexcept { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(unsigned u) noexcept { return u >= 0xDC00 && u <= 0xDFFF; }

// Reads one code point (a lone surrogate counts as one) at `p`; answers its byte count, or
// 0 when the bytes there are not WTF-8.
size_t read_point(const unsigned char* p, const unsigned char* end, unsigned long& point) noexcept {
  // Reads p[0] unconditionally, so the caller must have p < end.
  const unsigned c = p[0];
  if (c < 0x80) {
    point = c;
    return 1;
  }
  size_t n;
  unsigned long least;
  // C0 and C1 could only begin overlong forms, and F5 and above only points past 0x10FFFF, so none
  // of them is accepted as a first byte.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, point = c & 0x1F, least = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, point = c & 0x0F, least = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, point = c & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the input is refused before its missing bytes are read.
  if (static_cast<size_t>(end - p) < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    point = (point << 6) | (p[i] & 0x3F);
  }
  // Refuses overlong forms (E0 80 80 gives 0, below 0x800) and points out of range (F4 90 80 80
  // gives 0x110000). Surrogates pass on purpose: ED A0 80 gives 0xD800.
  if (point < least || point > 0x10FFFF) return 0;
  return n;
}

}  // namespace

// Answers -1 for malformed input and 0 for empty input, so callers must test for a negative value.
// This is also the validator that check_utf8 relies on.
long wtf8_units(const char* bytes, size_t length) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes);
  const auto* end = p + length;
  long units = 0;
  bool after_high = false;  // the last point was a lone high surrogate
  while (p < end) {
    unsigned long point = 0;
    const size_t n = read_point(p, end, point);
    if (n == 0) return -1;
    // A high surrogate followed by a low one is a pair spelled the wrong way.
    if (after_high && is_low(point)) return -1;
    // Were such a pair let through, two byte strings would decode to the same UTF-16, and encoding
    // it again would give four bytes in place of the six.
    after_high = is_high(point);
    units += point >= 0x10000 ? 2 : 1;
    p += n;
  }
  return units;
}

// Writes no terminator and does not look for surrogates spelled as two sequences; only wtf8_units
// refuses those, so run it first on the same bytes.
long wtf8_decode(const char* bytes, size_t length, wchar_t* out) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes);
  const auto* end = p + length;
  long units = 0;
  while (p < end) {
    unsigned long point = 0;
    const size_t n = read_point(p, end, point);
    if (n == 0) return -1;
    if (point >= 0x10000) {
      // U+1F600 leaves 0xF600 here: its upper ten bits, 0x3D, give D83D and its lower ten, 0x200,
      // give DE00.
      point -= 0x10000;
      out[units++] = static_cast<wchar_t>(0xD800 + (point >> 10));
      out[units++] = static_cast<wchar_t>(0xDC00 + (point & 0x3FF));
    } else {
      out[units++] = static_cast<wchar_t>(point);
    }
    p += n;
  }
  return units;
}

// Must choose the same length for each unit as wtf8_encode does, since buffers are sized by this
// count.
size_t wtf8_bytes(const wchar_t* units, size_t count) noexcept {
  size_t bytes = 0;
  for (size_t i = 0; i < count; ++i) {
    const unsigned u = static_cast<unsigned short>(units[i]);
    if (u < 0x80) {
      bytes += 1;
    } else if (u < 0x800) {
      bytes += 2;
    } else if (is_high(u) && i + 1 < count && is_low(static_cast<unsigned short>(units[i + 1]))) {
      bytes += 4;
      ++i;
    } else {
      bytes += 3;  // the rest of the BMP, and a surrogate standing alone
    }
  }
  return bytes;
}

size_t wtf8_encode(const wchar_t* units, size_t count, char* out) noexcept {
  auto* o = reinterpret_cast<unsigned char*>(out);
  size_t k = 0;
  for (size_t i = 0; i < count; ++i) {
    unsigned long u = static_cast<unsigned short>(units[i]);
    if (is_high(u) && i + 1 < count && is_low(static_cast<unsigned short>(units[i + 1]))) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The increment inside the expression
      // consumes the low surrogate, so the loop does not encode it again.
      u = 0x10000 + ((u - 0xD800) << 10) + (static_cast<unsigned short>(units[++i]) - 0xDC00);
    }
    if (u < 0x80) {
      o[k++] = static_cast<unsigned char>(u);
    } else if (u < 0x800) {
      o[k++] = static_cast<unsigned char>(0xC0 | (u >> 6));
      o[k++] = static_cast<unsigned char>(0x80 | (u & 0x3F));
    } else if (u < 0x10000) {
      o[k++] = static_cast<unsigned char>(0xE0 | (u >> 12));
      o[k++] = static_cast<unsigned char>(0x80 | ((u >> 6) & 0x3F));
      o[k++] = static_cast<unsigned char>(0x80 | (u & 0x3F));
    } else {
      o[k++] = static_cast<unsigned char>(0xF0 | (u >> 18));
      o[k++] = static_cast<unsigned char>(0x80 | ((u >> 12) & 0x3F));
      o[k++] = static_cast<unsigned char>(0x80 | ((u >> 6) & 0x3F));
      o[k++] = static_cast<unsigned char>(0x80 | (u & 0x3F));
    }
  }
  return k;
}

// False means either malformed bytes or a lack of memory; in both cases out keeps its former
// content.
bool utf8_to_wide(const char* bytes, size_t length, std::wstring& out) noexcept {
  const long units = wtf8_units(bytes, length);
  if (units < 0) return false;
  try {
    out.resize(static_cast<size_t>(units));
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (units > 0) wtf8_decode(bytes, length, &out[0]);
  return true;
}

bool wide_to_utf8(const wchar_t* units, size_t count, std::string& out) noexcept {
  try {
    out.resize(wtf8_bytes(units, count));
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (!out.empty()) wtf8_encode(units, count, &out[0]);
  return true;
}

const char* check_utf8(lua_State* L, int arg, size_t* length) {
  size_t n = 0;
  const char* s = luaL_checklstring(L, arg, &n);
  // A wide string is read up to its first zero, so a name with a zero byte inside would silently
  // be cut short.
  if (std::strlen(s) != n) luaL_argerror(L, arg, "string contains a zero byte");
  if (wtf8_units(s, n) < 0) luaL_argerror(L, arg, "invalid UTF-8");
  if (length) *length = n;
  return s;
}

// Nil counts as absent. The fallback is returned without the UTF-8 check.
const char* opt_utf8(lua_State* L, int arg, const char* fallback, size_t* length) {
  if (lua_isnoneornil(L, arg)) {
    if (length) *length = fallback ? std::strlen(fallback) : 0;
    return fallback;
  }
  return check_utf8(L, arg, length);
}

void push_wide(lua_State* L, const wchar_t* units, long count) {
  size_t n = 0;
  if (count < 0) {
    while (units[n]) ++n;
  } else {
    n = static_cast<size_t>(count);
  }
  char small[256];
  const size_t bytes = wtf8_bytes(units, n);
  // 256 bytes hold at least 85 units, at three bytes each; longer text goes through a userdata.
  if (bytes <= sizeof small) {
    lua_pushlstring(L, small, wtf8_encode(units, n, small));
    return;
  }
  auto* buffer = static_cast<char*>(lua_newuserdata(L, bytes));
  lua_pushlstring(L, buffer, wtf8_encode(units, n, buffer));
  // Drops the buffer from under the string, so exactly one value is left pushed.
  lua_remove(L, -2);
}

void push_ansi_text(lua_State* L, const char* bytes, size_t length) {
  // MultiByteToWideChar treats a length of zero as an error, so empty text is answered without it.
  if (length == 0) {
    lua_pushliteral(L, "");
    return;
  }
  const int n = MultiByteToWideChar(CP_ACP, 0, bytes, static_cast<int>(length), nullptr, 0);
  // Room for one unit at least; if the conversion fails, got is 0 and an empty string is pushed.
  auto* units = static_cast<wchar_t*>(lua_newuserdata(L, (n > 0 ? n : 1) * sizeof(wchar_t)));
  const int got = n > 0 ? MultiByteToWideChar(CP_ACP, 0, bytes, static_cast<int>(length), units, n) : 0;
  push_wide(L, units, got);
  lua_remove(L, -2);
}

namespace {

bool starts_with(const wchar_t* s, size_t count, const wchar_t* prefix) noexcept {
  for (size_t i = 0; prefix[i]; ++i) {
    if (i >= count || s[i] != prefix[i]) return false;
  }
  return true;
}

}  // namespace

bool path_fits_system(const wchar_t* path) noexcept {
  if (within_longest_path(path)) return true;
  SetLastError(ERROR_FILENAME_EXCED_RANGE);
  return false;
}

namespace {

bool is_separator(wchar_t c) noexcept { return c == L'\\' || c == L'/'; }

wchar_t upper_ascii(wchar_t c) noexcept { return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - 32) : c; }

// Whether `count` units are `word` (upper-case ASCII), ignoring the case of ASCII letters.
bool equals_word(const wchar_t* s, size_t count, const char* word) noexcept {
  size_t i = 0;
  for (; word[i]; ++i) {
    if (i >= count || upper_ascii(s[i]) != static_cast<wchar_t>(word[i])) return false;
  }
  return i == count;
}

// COM and LPT name a port with a digit 1 to 9 or a superscript one, two or three.
bool is_port_digit(wchar_t c) noexcept { return (c >= L'1' && c <= L'9') || c == 0xB9 || c == 0xB2 || c == 0xB3; }

}  // namespace

bool is_device_name(const wchar_t* name, size_t count) noexcept {
  size_t base = 0;
  while (base < count && name[base] != L'.' && name[base] != L':') ++base;
  while (base > 0 && name[base - 1] == L' ') --base;
  static const char* const kWords[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char* word : kWords)
    if (equals_word(name, base, word)) return true;
  return base == 4 && (equals_word(name, 3, "COM") || equals_word(name, 3, "LPT")) && is_port_digit(name[3]);
}

bool plain_form_changes(const wchar_t* path, size_t count, bool dots) noexcept {
  size_t begin = 0;
  while (begin < count) {
    size_t end = begin;
    while (end < count && !is_separator(path[end])) ++end;
    const size_t n = end - begin;
    const wchar_t* c = path + begin;
    const bool last = end == count;  // a trailing separator ends no name of its own
    const bool dot_entry = (n == 1 && c[0] == L'.') || (n == 2 && c[0] == L'.' && c[1] == L'.');
    if (n > 0) {
      if (dot_entry) {
        if (dots) return true;
      } else if (c[n - 1] == L'.' || (last && c[n - 1] == L' ') || (last && is_device_name(c, n))) {
        return true;
      }
    }
    begin = end + 1;
  }
  return false;
}

bool needs_long_prefix(const wchar_t* path, size_t count) noexcept {
  size_t i = 0;
  if (starts_with(path, count, L"\\\\?\\UNC\\")) {
    i = 8;
    for (int skip = 0; skip < 2 && i < count; ++skip) {  // the server and the share
      while (i < count && path[i] != L'\\') ++i;
      if (i < count) ++i;
    }
  } else if (long_prefix_units(path, count) == 4) {
    i = 6;
  } else {
    return false;
  }
  return i < count && plain_form_changes(path + i, count - i, true);
}

size_t long_path_into(const wchar_t* path, wchar_t* out, size_t room, unsigned long& code) noexcept {
  code = 0;
  const size_t given = std::wcslen(path);
  // An empty path names nothing. The system's full form of it fails without an error of
  // its own, which would leave whatever an earlier call left.
  if (given == 0) {
    code = ERROR_PATH_NOT_FOUND;
    return 0;
  }
  // Longer than any path the system takes, before even the full form is asked for.
  if (given > kLongestPath) {
    code = ERROR_FILENAME_EXCED_RANGE;
    return 0;
  }
  if (starts_with(path, given, L"\\\\?\\") || starts_with(path, given, L"\\\\.\\")) {
    if (room > given) std::memcpy(out, path, (given + 1) * sizeof(wchar_t));
    return given + 1;
  }
  // Room for the longer prefix before the full path, which the system writes after it.
  constexpr size_t kLead = 8;  // "\\\\?\\UNC\\"
  if (room <= kLead) {
    wchar_t probe[1];
    SetLastError(ERROR_SUCCESS);
    const DWORD need = GetFullPathNameW(path, 0, probe, nullptr);
    if (need == 0) {
      code = GetLastError();
      if (code == 0) code = ERROR_INVALID_NAME;
      return 0;
    }
    // Even the shorter prefix ("\\?\") would take the full form past the limit (need
    // counts its end): refused at once, the exact check follows when it is written.
    if (need - 1 + 4 > kLongestPath) {
      code = ERROR_FILENAME_EXCED_RANGE;
      return 0;
    }
    return kLead + need;
  }
  wchar_t* full = out + kLead - 2;  // over the slack that a UNC path's "\\\\" takes
  SetLastError(ERROR_SUCCESS);
  const DWORD n = GetFullPathNameW(path, static_cast<DWORD>(room - (kLead - 2)), full, nullptr);
  if (n == 0) {
    code = GetLastError();
    if (code == 0) code = ERROR_INVALID_NAME;
    return 0;
  }
  if (n >= room - (kLead - 2)) return kLead + n;  // the size it needs, end included
  // "C:\x\CON" is the console to the system, not a file CON: refused, so that no call
  // acts on the device (or, as a UNC path "\\?\UNC\.\CON", on nothing) in the file's name.
  // The file itself is reached as "\\?\C:\x\CON".
  if (starts_with(full, n, L"\\\\.\\")) {
    code = ERROR_INVALID_NAME;
    return 0;
  }
  const bool unc = starts_with(full, n, L"\\\\");
  if ((unc ? kLead - 2 + n : 4 + n) > kLongestPath) {
    code = ERROR_FILENAME_EXCED_RANGE;
    return 0;
  }
  if (unc) {
    std::memcpy(out, L"\\\\?\\UNC\\", 8 * sizeof(wchar_t));  // the "\\\\" becomes "C\\"
    return kLead - 2 + n + 1;
  }
  std::memmove(out + 4, full, (n + 1) * sizeof(wchar_t));
  std::memcpy(out, L"\\\\?\\", 4 * sizeof(wchar_t));
  return 4 + n + 1;
}

unsigned long long_path(const wchar_t* path, std::wstring& out) noexcept {
  try {
    // The full form depends on the current directory, which another thread may change between
    // measuring and writing; the size is then taken afresh, three times at most.
    for (int attempt = 0; attempt < 3; ++attempt) {
      unsigned long code = 0;
      const size_t need = long_path_into(path, nullptr, 0, code);
      if (need == 0) return code;
      out.assign(need, L'\0');
      const size_t got = long_path_into(path, &out[0], out.size(), code);
      if (got == 0) return code;
      if (got <= out.size()) {
        // Takes off the terminator, which std::wstring keeps by itself.
        out.resize(got - 1);
        return 0;
      }
    }
    return ERROR_INVALID_NAME;
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

// The result lives in a userdata left on the stack and is valid only while that is kept. Malformed
// bytes give an empty string, so callers validate first.
const wchar_t* push_wide_copy(lua_State* L, const char* bytes, size_t length) {
  const long units = wtf8_units(bytes, length);
  const size_t n = units > 0 ? static_cast<size_t>(units) : 0;
  auto* out = static_cast<wchar_t*>(lua_newuserdata(L, (n + 1) * sizeof(wchar_t)));
  if (n > 0) wtf8_decode(bytes, length, out);
  out[n] = L'\0';
  return out;
}

// Leaves one userdata on the stack either way: the long path on success, the given form when it
// answers null. Code is nonzero whenever null is returned.
const wchar_t* push_long_path(lua_State* L, int arg, unsigned long& code) {
  size_t length = 0;
  const char* bytes = check_utf8(L, arg, &length);
  const wchar_t* given = push_wide_copy(L, bytes, length);
  code = 0;
  // Room for the common case at once (the path, a current directory, the prefix), so one
  // call of the system usually does.
  size_t need = std::wcslen(given) + MAX_PATH + 16;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto* out = static_cast<wchar_t*>(lua_newuserdata(L, need * sizeof(wchar_t)));
    const size_t got = long_path_into(given, out, need, code);
    if (got == 0) {
      lua_pop(L, 1);
      break;
    }
    if (got <= need) {
      lua_remove(L, -2);  // the given form is no longer needed
      return out;
    }
    lua_pop(L, 1);
    need = got;
  }
  if (code == 0) code = ERROR_INVALID_NAME;
  return nullptr;
}

// Answers by how many units the shown path is shorter. The four-unit prefix goes only before a
// drive letter and its colon; other "\\?\" names, such as volume names, keep it because they mean
// nothing without it.
size_t long_prefix_units(const wchar_t* path, size_t count) noexcept {
  if (starts_with(path, count, L"\\\\?\\UNC\\")) return 6;
  if (starts_with(path, count, L"\\\\?\\") && count >= 6 && path[5] == L':') return 4;
  return 0;
}

void push_path(lua_State* L, const wchar_t* path, long count) {
  const size_t n = count < 0 ? std::wcslen(path) : static_cast<size_t>(count);
  const size_t skip = needs_long_prefix(path, n) ? 0 : long_prefix_units(path, n);
  if (skip == 6) {
    lua_pushliteral(L, "\\\\");
    push_wide(L, path + 8, static_cast<long>(n - 8));
    lua_concat(L, 2);
    return;
  }
  push_wide(L, path + skip, static_cast<long>(n - skip));
}

// Pushes the converted copy; the caller must leave it on the stack while using the pointer.
const wchar_t* check_wide(lua_State* L, int arg) {
  size_t n = 0;
  const char* s = check_utf8(L, arg, &n);
  return push_wide_copy(L, s, n);
}

}  // namespace karvo
