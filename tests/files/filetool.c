/* Test helper for the files family: what a Lua test cannot do with io alone.
   filetool stamp <path> <created|-> <accessed|-> <written|->   times as YYYY-MM-DDTHH:MM:SS (UTC)
   filetool size <path> <bytes>                                  sets the length (sparse when grown)
   filetool hold <path>                                          keeps the file open, sharing nothing,
                                                                 until its standard input ends
   filetool attrib <path> <value>                                sets the attributes (a number) in one
                                                                 call; exits 0 when they read back so
                                                                 (archive aside), 1 when not */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int parse_time(const char *text, FILETIME *out) {
  SYSTEMTIME st;
  unsigned y, mo, d, h, mi, s;
  memset(&st, 0, sizeof st);
  if (sscanf(text, "%u-%u-%uT%u:%u:%u", &y, &mo, &d, &h, &mi, &s) != 6) return 0;
  st.wYear = (WORD)y;
  st.wMonth = (WORD)mo;
  st.wDay = (WORD)d;
  st.wHour = (WORD)h;
  st.wMinute = (WORD)mi;
  st.wSecond = (WORD)s;
  return SystemTimeToFileTime(&st, out) != 0;
}

static int stamp(const char *path, const char *c, const char *a, const char *w) {
  FILETIME times[3];
  const char *texts[3] = {c, a, w};
  HANDLE h;
  int i;
  BOOL ok;
  for (i = 0; i < 3; ++i) {
    if (strcmp(texts[i], "-") != 0 && !parse_time(texts[i], &times[i])) {
      fprintf(stderr, "filetool: bad time %s\n", texts[i]);
      return 2;
    }
  }
  h = CreateFileA(path, FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS, NULL);
  if (h == INVALID_HANDLE_VALUE) {
    fprintf(stderr, "filetool: cannot open %s (%lu)\n", path, GetLastError());
    return 1;
  }
  ok = SetFileTime(h, strcmp(c, "-") ? &times[0] : NULL, strcmp(a, "-") ? &times[1] : NULL,
                   strcmp(w, "-") ? &times[2] : NULL);
  CloseHandle(h);
  return ok ? 0 : 1;
}

static int set_size(const char *path, const char *bytes) {
  LARGE_INTEGER size;
  HANDLE h;
  BOOL ok;
  size.QuadPart = _strtoi64(bytes, NULL, 10);
  h = CreateFileA(path, GENERIC_WRITE, 0, NULL, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (h == INVALID_HANDLE_VALUE) return 1;
  ok = SetFilePointerEx(h, size, NULL, FILE_BEGIN) && SetEndOfFile(h);
  CloseHandle(h);
  return ok ? 0 : 1;
}

static int hold(const char *path) {
  char buf[64];
  int tries;
  HANDLE h = INVALID_HANDLE_VALUE;
  /* the caller polls the file until it is held: retry while its opens are in the way */
  for (tries = 0; tries < 10000 && h == INVALID_HANDLE_VALUE; ++tries) {
    h = CreateFileA(path, GENERIC_READ, 0, NULL, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_SHARING_VIOLATION) break;
    if (h == INVALID_HANDLE_VALUE) Sleep(1);
  }
  if (h == INVALID_HANDLE_VALUE) {
    fprintf(stderr, "filetool: cannot open %s (%lu)\n", path, GetLastError());
    return 1;
  }
  while (fread(buf, 1, sizeof buf, stdin) > 0) {
  }
  CloseHandle(h);
  return 0;
}

static int set_attributes(const char *path, const char *text) {
  DWORD want = (DWORD)strtoul(text, NULL, 0), got;
  if (!SetFileAttributesA(path, want)) {
    fprintf(stderr, "filetool: cannot set the attributes of %s (%lu)\n", path, GetLastError());
    return 2;
  }
  got = GetFileAttributesA(path);
  if (got == INVALID_FILE_ATTRIBUTES) {
    fprintf(stderr, "filetool: cannot read the attributes of %s (%lu)\n", path, GetLastError());
    return 2;
  }
  want &= ~(DWORD)(FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NORMAL);
  got &= ~(DWORD)FILE_ATTRIBUTE_ARCHIVE;
  return got == want ? 0 : 1;
}

int main(int argc, char **argv) {
  if (argc == 3 && strcmp(argv[1], "hold") == 0) return hold(argv[2]);
  if (argc == 6 && strcmp(argv[1], "stamp") == 0) return stamp(argv[2], argv[3], argv[4], argv[5]);
  if (argc == 4 && strcmp(argv[1], "size") == 0) return set_size(argv[2], argv[3]);
  if (argc == 4 && strcmp(argv[1], "attrib") == 0) return set_attributes(argv[2], argv[3]);
  fprintf(stderr, "usage: filetool stamp <path> <c> <a> <w> | size <path> <bytes> | hold <path> | attrib <path> <value>\n");
  return 2;
}
