/* Test helper for karvo.ext's UTF-8: what another process sees through the W functions,
   written as UTF-8, and what only the W functions can make. Its own arguments are ASCII
   (Lua starts it through the ANSI command line); names beyond ASCII travel in UTF-8 files.
   textprobe environ <out>               every variable of its environment, "name=value" lines
   textprobe regdump <HKCU|HKLM> <key> <out>  the key's string values, "name=value" lines
   textprobe surrogate <HKCU|HKLM> <key>  sets the value "v<U+DC00>w" to "x<U+D800>y" (REG_SZ)
   textprobe touch <list>                makes each path of a UTF-8 list, one a line (a
                                         directory when it ends in a backslash)
   textprobe remove <list>               removes them again, last line first
   Exit status 0 on success, 1 on a failure (with its code on stderr), 2 on misuse. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int fail(const char *what, DWORD code) {
  fprintf(stderr, "textprobe: %s failed with %lu\n", what, (unsigned long)code);
  return 1;
}

/* Writes n units as UTF-8 (the test names are valid UTF-16). */
static void put_utf8(FILE *out, const wchar_t *text, int n) {
  char buf[4096];
  int bytes;
  if (n <= 0) return;
  bytes = WideCharToMultiByte(CP_UTF8, 0, text, n, buf, sizeof buf, NULL, NULL);
  if (bytes > 0) fwrite(buf, 1, (size_t)bytes, out);
}

static int environ_dump(const char *path) {
  wchar_t *block = GetEnvironmentStringsW();
  const wchar_t *p;
  FILE *out;
  if (!block) return fail("GetEnvironmentStringsW", GetLastError());
  out = fopen(path, "wb");
  if (!out) {
    FreeEnvironmentStringsW(block);
    return fail("fopen", 0);
  }
  for (p = block; *p; p += wcslen(p) + 1) {
    if (*p == L'=') continue; /* a drive's current directory */
    put_utf8(out, p, (int)wcslen(p));
    fputc('\n', out);
  }
  fclose(out);
  FreeEnvironmentStringsW(block);
  return 0;
}

static HKEY root_of(const char *name) {
  if (strcmp(name, "HKCU") == 0) return HKEY_CURRENT_USER;
  if (strcmp(name, "HKLM") == 0) return HKEY_LOCAL_MACHINE;
  return NULL;
}

static int wide_arg(const char *s, wchar_t *out, int size) {
  return MultiByteToWideChar(CP_ACP, 0, s, -1, out, size) > 0;
}

static int reg_dump(HKEY root, const char *key_name, const char *path) {
  wchar_t key_w[512];
  HKEY key;
  LONG status;
  DWORD i;
  FILE *out;
  if (!wide_arg(key_name, key_w, 512)) return 2;
  status = RegOpenKeyExW(root, key_w, 0, KEY_QUERY_VALUE, &key);
  if (status != ERROR_SUCCESS) return fail("RegOpenKeyExW", (DWORD)status);
  out = fopen(path, "wb");
  if (!out) {
    RegCloseKey(key);
    return fail("fopen", 0);
  }
  for (i = 0;; ++i) {
    wchar_t name[16384];
    BYTE data[65536];
    DWORD name_n = 16384, size = sizeof data - sizeof(wchar_t), type = 0;
    status = RegEnumValueW(key, i, name, &name_n, NULL, &type, data, &size);
    if (status != ERROR_SUCCESS) break;
    if (type != REG_SZ && type != REG_EXPAND_SZ) continue;
    data[size] = 0;
    data[size + 1] = 0;
    put_utf8(out, name, (int)name_n);
    fputc('=', out);
    put_utf8(out, (const wchar_t *)data, (int)wcslen((const wchar_t *)data));
    fputc('\n', out);
  }
  fclose(out);
  RegCloseKey(key);
  return status == ERROR_NO_MORE_ITEMS ? 0 : fail("RegEnumValueW", (DWORD)status);
}

static int surrogate(HKEY root, const char *key_name) {
  static const wchar_t name[] = {L'v', 0xDC00, L'w', 0};
  static const wchar_t text[] = {L'x', 0xD800, L'y', 0};
  wchar_t key_w[512];
  HKEY key;
  LONG status;
  if (!wide_arg(key_name, key_w, 512)) return 2;
  status = RegCreateKeyExW(root, key_w, 0, NULL, 0, KEY_SET_VALUE, NULL, &key, NULL);
  if (status != ERROR_SUCCESS) return fail("RegCreateKeyExW", (DWORD)status);
  status = RegSetValueExW(key, name, 0, REG_SZ, (const BYTE *)text, sizeof text);
  RegCloseKey(key);
  return status == ERROR_SUCCESS ? 0 : fail("RegSetValueExW", (DWORD)status);
}

/* The lines of a UTF-8 list as UTF-16 paths, each given the long-path prefix so that
   any length works. Answers the count, or -1. */
#define MAX_LINES 64
static int read_list(const char *path, wchar_t *lines[MAX_LINES]) {
  static char text[65536];
  FILE *in = fopen(path, "rb");
  size_t n;
  int count = 0;
  char *p, *next;
  if (!in) return -1;
  n = fread(text, 1, sizeof text - 1, in);
  fclose(in);
  text[n] = '\0';
  for (p = text; *p && count < MAX_LINES; p = next) {
    int units;
    next = strchr(p, '\n');
    if (next) *next++ = '\0'; else next = p + strlen(p);
    if (*p == '\0') continue;
    units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, p, -1, NULL, 0);
    if (units <= 0) return -1;
    lines[count] = (wchar_t *)malloc((size_t)(units + 4) * sizeof(wchar_t));
    if (!lines[count]) return -1;
    memcpy(lines[count], L"\\\\?\\", 4 * sizeof(wchar_t));
    MultiByteToWideChar(CP_UTF8, 0, p, -1, lines[count] + 4, units);
    ++count;
  }
  return count;
}

static int is_dir_line(const wchar_t *line) {
  const size_t n = wcslen(line);
  return n > 0 && line[n - 1] == L'\\';
}

static int touch(const char *list) {
  wchar_t *lines[MAX_LINES];
  int i, count = read_list(list, lines);
  if (count < 0) return fail("reading the list", 0);
  for (i = 0; i < count; ++i) {
    if (is_dir_line(lines[i])) {
      lines[i][wcslen(lines[i]) - 1] = L'\0';
      if (!CreateDirectoryW(lines[i], NULL) && GetLastError() != ERROR_ALREADY_EXISTS)
        return fail("CreateDirectoryW", GetLastError());
    } else {
      HANDLE h = CreateFileW(lines[i], GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
      if (h == INVALID_HANDLE_VALUE) return fail("CreateFileW", GetLastError());
      CloseHandle(h);
    }
  }
  return 0;
}

static int remove_all(const char *list) {
  wchar_t *lines[MAX_LINES];
  int i, count = read_list(list, lines), status = 0;
  if (count < 0) return fail("reading the list", 0);
  for (i = count - 1; i >= 0; --i) {
    BOOL ok;
    if (is_dir_line(lines[i])) {
      lines[i][wcslen(lines[i]) - 1] = L'\0';
      ok = RemoveDirectoryW(lines[i]);
    } else {
      ok = DeleteFileW(lines[i]);
    }
    if (!ok && GetLastError() != ERROR_FILE_NOT_FOUND && GetLastError() != ERROR_PATH_NOT_FOUND)
      status = fail("removing", GetLastError());
  }
  return status;
}

int main(int argc, char **argv) {
  if (argc == 3 && strcmp(argv[1], "environ") == 0) return environ_dump(argv[2]);
  if (argc == 5 && strcmp(argv[1], "regdump") == 0 && root_of(argv[2])) return reg_dump(root_of(argv[2]), argv[3], argv[4]);
  if (argc == 4 && strcmp(argv[1], "surrogate") == 0 && root_of(argv[2])) return surrogate(root_of(argv[2]), argv[3]);
  if (argc == 3 && strcmp(argv[1], "touch") == 0) return touch(argv[2]);
  if (argc == 3 && strcmp(argv[1], "remove") == 0) return remove_all(argv[2]);
  fprintf(stderr, "usage: textprobe environ|regdump|surrogate|touch|remove ...\n");
  return 2;
}
