#include "core/transcript.h"

#include <cstring>
#include <new>
#include <string>

#include "core/ext.h"
#include "core/wide.h"

namespace karvo {
namespace {

// The open file and the lock around it: states of several threads may print at once.
struct Transcript {
  CRITICAL_SECTION lock;
  HANDLE file = INVALID_HANDLE_VALUE;
  bool environment_seen = false;
  Transcript() noexcept { InitializeCriticalSection(&lock); }
  ~Transcript() {
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    DeleteCriticalSection(&lock);
  }
};
Transcript g_transcript;

struct Locked {
  Locked() noexcept { EnterCriticalSection(&g_transcript.lock); }
  ~Locked() { LeaveCriticalSection(&g_transcript.lock); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
};

void append_number(std::string& out, unsigned value, int digits) {
  char buf[8];
  for (int i = digits - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(buf, static_cast<size_t>(digits));
}

// The stamp of now, local time, with a space after it.
void append_stamp(std::string& out) {
  SYSTEMTIME t;
  GetLocalTime(&t);
  append_number(out, t.wYear, 4);
  out += '-';
  append_number(out, t.wMonth, 2);
  out += '-';
  append_number(out, t.wDay, 2);
  out += ' ';
  append_number(out, t.wHour, 2);
  out += ':';
  append_number(out, t.wMinute, 2);
  out += ':';
  append_number(out, t.wSecond, 2);
  out += '.';
  append_number(out, t.wMilliseconds, 3);
  out += ' ';
}

// The text as UTF-8: kept when it is UTF-8 already (karvo.ext's lines, ASCII), else taken
// as the ANSI code page's (the classic functions' reports).
bool as_utf8(const char* text, size_t size, std::string& out) {
  std::wstring wide;
  if (utf8_to_wide(text, size, wide)) {
    out.assign(text, size);
    return true;
  }
  const int n = MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(size), nullptr, 0);
  if (n <= 0) return false;
  wide.assign(static_cast<size_t>(n), L'\0');
  if (MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(size), &wide[0], n) != n) return false;
  return wide_to_utf8(wide.data(), wide.size(), out);
}

void write_block(HANDLE file, const std::string& block) noexcept {
  DWORD written = 0;
  (void)WriteFile(file, block.data(), static_cast<DWORD>(block.size()), &written, nullptr);
}

}  // namespace

DWORD transcript_open(const wchar_t* path) noexcept {
  HANDLE file = CreateFileW(path, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  const DWORD code = file == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  if (file != INVALID_HANDLE_VALUE) {
    // A new file starts with the byte order mark, so that editors take it as UTF-8.
    DWORD high = 0;
    if (GetFileSize(file, &high) == 0 && high == 0) {
      DWORD written = 0;
      (void)WriteFile(file, "\xEF\xBB\xBF", 3, &written, nullptr);
    }
  }
  if (code != 0) return code;  // the one before stays open
  Locked held;
  if (g_transcript.file != INVALID_HANDLE_VALUE) CloseHandle(g_transcript.file);
  g_transcript.file = file;
  return 0;
}

void transcript_close() noexcept {
  Locked held;
  if (g_transcript.file != INVALID_HANDLE_VALUE) CloseHandle(g_transcript.file);
  g_transcript.file = INVALID_HANDLE_VALUE;
}

bool transcript_active() noexcept {
  Locked held;
  return g_transcript.file != INVALID_HANDLE_VALUE;
}

void transcript_line(const char* text, const char* prefix) noexcept {
  if (!transcript_active()) return;  // the common case costs one lock
  const DWORD saved = GetLastError();
  try {
    size_t size = std::strlen(text);
    while (size > 0 && (*text == '\n' || *text == '\r')) ++text, --size;
    while (size > 0 && (text[size - 1] == '\n' || text[size - 1] == '\r')) --size;
    std::string utf8;
    if (!as_utf8(text, size, utf8)) utf8.assign(text, size);
    // One block per text, written by one call: lines of other writers never fall inside it.
    std::string block;
    size_t start = 0;
    do {
      size_t end = utf8.find('\n', start);
      if (end == std::string::npos) end = utf8.size();
      size_t stop = end;
      if (stop > start && utf8[stop - 1] == '\r') --stop;
      append_stamp(block);
      if (prefix) {
        block += prefix;
        block += ": ";
      }
      block.append(utf8, start, stop - start);
      block += "\r\n";
      start = end + 1;
    } while (start <= utf8.size());
    Locked held;
    if (g_transcript.file != INVALID_HANDLE_VALUE) write_block(g_transcript.file, block);
  } catch (...) {
    // no memory for the line: it is lost, the script goes on
  }
  SetLastError(saved);
}

DWORD transcript_from_environment() noexcept {
  {
    Locked held;
    if (g_transcript.environment_seen || g_transcript.file != INVALID_HANDLE_VALUE) return 0;
    g_transcript.environment_seen = true;
  }
  try {
    const DWORD need = GetEnvironmentVariableW(L"KARVO_TRANSCRIPT", nullptr, 0);
    if (need == 0) return 0;
    std::wstring name(need, L'\0');
    const DWORD n = GetEnvironmentVariableW(L"KARVO_TRANSCRIPT", &name[0], need);
    if (n == 0 || n >= need) return 0;
    name.resize(n);
    if (name.empty()) return 0;
    unsigned long code = 0;
    const size_t room = long_path_into(name.c_str(), nullptr, 0, code);
    if (room == 0) return code;
    std::wstring full(room, L'\0');
    const size_t got = long_path_into(name.c_str(), &full[0], room, code);
    if (got == 0 || got > room) return code ? code : ERROR_INVALID_NAME;  // the current directory moved
    return transcript_open(full.c_str());
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

namespace {

// transcript(path) -> true | nil, message, code; transcript(nil) -> true (closed)
int l_transcript(lua_State* L) {
  if (lua_isnoneornil(L, 1)) {
    transcript_close();
    lua_pushboolean(L, 1);
    return 1;
  }
  unsigned long code = 0;
  const wchar_t* path = push_long_path(L, 1, code);
  if (!path) return push_failure(L, code);
  code = transcript_open(path);
  if (code != 0) return push_failure(L, code);
  lua_pushboolean(L, 1);
  return 1;
}

}  // namespace

const luaL_Reg kTranscriptExt[] = {
    {"transcript", l_transcript},
    {nullptr, nullptr},
};

}  // namespace karvo
