// karvo.ext's strings: UTF-8 at the script's side, UTF-16 at the system's. A name the system
// holds need not be valid UTF-16 (NTFS and the registry keep an unpaired surrogate), so the
// codec is the generalized form of UTF-8 (WTF-8): an unpaired surrogate travels as its own
// three-byte sequence and comes back unchanged. The system's converter cannot do this
// (CP_UTF8 turns a lone surrogate into U+FFFD and refuses the three bytes on the way back).
#pragma once

#include <cstddef>
#include <string>

#include "core/lua.hpp"

namespace karvo {

// The number of UTF-16 units that `bytes` decode to, or -1 when they are not WTF-8: a
// stray or missing continuation byte, an overlong form, a code point above U+10FFFF, or a
// surrogate pair spelled as two three-byte sequences (WTF-8 spells a pair in four bytes).
[[nodiscard]] long wtf8_units(const char* bytes, size_t length) noexcept;

// Decodes valid WTF-8 (wtf8_units said how many units) into `out`, which has room for
// them; answers the units written. Invalid input answers -1 and writes a prefix.
long wtf8_decode(const char* bytes, size_t length, wchar_t* out) noexcept;

// The number of WTF-8 bytes `units` UTF-16 units encode to (every unit sequence has one).
[[nodiscard]] size_t wtf8_bytes(const wchar_t* units, size_t count) noexcept;

// Encodes `count` units into `out`, which has room for wtf8_bytes of them; answers the
// bytes written.
size_t wtf8_encode(const wchar_t* units, size_t count, char* out) noexcept;

// The same as owned strings. false: not WTF-8 (utf8_to_wide) or no memory.
[[nodiscard]] bool utf8_to_wide(const char* bytes, size_t length, std::wstring& out) noexcept;
[[nodiscard]] bool wide_to_utf8(const wchar_t* units, size_t count, std::string& out) noexcept;

// luaL_checklstring for a string that names something in karvo.ext: refuses an embedded
// zero ("string contains a zero byte") and bytes that are not UTF-8 ("invalid UTF-8"),
// so the binding can convert it later without a failure of its own. Raises: call it while
// the frame owns nothing.
const char* check_utf8(lua_State* L, int arg, size_t* length = nullptr);
// The same for an optional argument: nil or absent gives `fallback`.
const char* opt_utf8(lua_State* L, int arg, const char* fallback = nullptr, size_t* length = nullptr);

// Pushes `count` UTF-16 units (count -1: up to a zero unit) as a WTF-8 string. Owns nothing
// of C++'s while Lua may raise (the bytes are built in a Lua userdata), so a memory error
// leaks nothing.
void push_wide(lua_State* L, const wchar_t* units, long count = -1);

// Pushes text of the process's ANSI code page as UTF-8 (what a classic call or an A
// function gave), converted through a Lua userdata.
void push_ansi_text(lua_State* L, const char* bytes, size_t length);

// The most UTF-16 units (its end zero not counted) of a path the system is handed. The
// native form of a path counts its bytes in 16 bits; Wine does not refuse a longer
// "\\?\" path as Windows does but lets that count wrap, and then acts on the path's first
// units: a path 32,768 units longer than another named that other (its attributes, and a
// tree removal would have removed it), and the search of such a path read past its buffer.
constexpr size_t kLongestPath = 32766;

// Whether `text` (UTF-16 units, or ANSI bytes, each of which gives at most one unit) is at
// most kLongestPath long; reads no further than that.
template <class Char>
[[nodiscard]] inline bool within_longest_path(const Char* text) noexcept {
  for (size_t n = 0; n <= kLongestPath; ++n) {
    if (text[n] == 0) return true;
  }
  return false;
}

// Whether the system may be handed `path` (at most kLongestPath units); when not, the
// thread's last error is ERROR_FILENAME_EXCED_RANGE, as a refused system call leaves it.
[[nodiscard]] bool path_fits_system(const wchar_t* path) noexcept;

// The form of a path karvo.ext hands the system, so that any length it takes
// (kLongestPath units) works: made full first (relative parts, "." and "..", forward slashes, a drive's
// current directory), then given the long-path prefix ("\\?\", "\\?\UNC\"). A path that
// already carries the prefix, or names a device ("\\.\"), stays as it stands. Answers 0 or
// the system's code (ERROR_NOT_ENOUGH_MEMORY when no memory; ERROR_FILENAME_EXCED_RANGE
// for a path, or a full form, longer than kLongestPath, which reaches no system call;
// ERROR_PATH_NOT_FOUND for an empty path, which names nothing; ERROR_INVALID_NAME for a
// path without the prefix that the system reads as a device, "C:\x\CON" as "\\.\CON").
[[nodiscard]] unsigned long long_path(const wchar_t* path, std::wstring& out) noexcept;

// The same into a caller's buffer: answers the units the long-path form needs, its end
// zero included (0: the system's code in `code`); writes it when `room` is enough. Call it
// with room 0 to learn the size, then again with that room (the current directory may
// move between the two calls: an answer above room says so).
[[nodiscard]] size_t long_path_into(const wchar_t* path, wchar_t* out, size_t room, unsigned long& code) noexcept;

// Reads argument `arg` as a UTF-8 path (check_utf8: raises for invalid UTF-8 or a zero
// byte) and pushes a userdata that holds its long-path form, zero-ended; answers that, or
// null with the system's code when the path cannot be made full (the userdata is pushed
// all the same). Nothing of C++ is owned meanwhile, so a memory error leaks nothing.
const wchar_t* push_long_path(lua_State* L, int arg, unsigned long& code);

// Pushes a userdata holding `bytes` (UTF-8, valid: check_utf8 read them) as zero-ended
// UTF-16 and answers it: it lives while that value stays on the stack, so the binding owns
// nothing of C++'s for it. Raises only when memory runs out.
const wchar_t* push_wide_copy(lua_State* L, const char* bytes, size_t length);

// Whether `count` units are a name the system reads as a device when it is the last
// component of a path without the long-path prefix: CON, PRN, AUX, NUL, COM1 to COM9,
// LPT1 to LPT9 (also with a superscript digit), CONIN$, CONOUT$, in any case, alone or
// followed by spaces, an extension or a colon ("nul.txt", "com1.log", "prn ").
[[nodiscard]] bool is_device_name(const wchar_t* name, size_t count) noexcept;

// Whether the system, handed `path` (separators '\' or '/') without the long-path prefix,
// would read some component as another name: one ending in a dot (the dot is dropped), a
// last one ending in a space, a last one that names a device. With `dots`, a "." or ".."
// component counts too (a prefixed path keeps them, a plain one resolves them).
[[nodiscard]] bool plain_form_changes(const wchar_t* path, size_t count, bool dots) noexcept;

// Whether a long-path form (prefix, then "C:\..." or "UNC\server\share\...") must keep its
// prefix to name that item: plain_form_changes of what follows its root.
[[nodiscard]] bool needs_long_prefix(const wchar_t* path, size_t count) noexcept;

// How many leading units of `path` are the long-path prefix that karvo.ext never shows:
// 4 for "\\?\C:\...", 6 for "\\?\UNC\server\..." (shown as "\\server\..."), else 0.
[[nodiscard]] size_t long_prefix_units(const wchar_t* path, size_t count) noexcept;

// Pushes a path as karvo.ext shows it: WTF-8, without the long-path prefix unless the
// plain form would name another item (needs_long_prefix).
void push_path(lua_State* L, const wchar_t* path, long count = -1);

// check_utf8 of argument `arg`, then its push_wide_copy.
const wchar_t* check_wide(lua_State* L, int arg);

}  // namespace karvo
