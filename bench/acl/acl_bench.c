/* dumpacls with recursion, its lines counted by a Lua karvo.print, against the floor: a
   plain C walk that reads each file's descriptor, resolves each entry's SID and formats
   the same lines. Both run over the same tree in the same process, alternately, and the
   medians of several rounds are compared. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"

/* Builds a temporary tree for each file count, times the C walk and the Lua tool over it, prints
   one row of results and deletes the tree. One Lua state is opened before the first tree and
   serves every run, with karvo.print replaced by a function that adds to a global counter. The C
   side counts its lines in a static variable. Both counters go back to zero before each run, so
   the counts in a row belong to a single round. */
#define ROUNDS 7

static double now_ms(void) {
  LARGE_INTEGER f, c;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&c);
  return (double)c.QuadPart * 1000.0 / (double)f.QuadPart;
}

static int cmp_double(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return x < y ? -1 : x > y;
}

/* Sorts the caller's array in place, so the round order is lost. With 7 values the answer is v[3],
   which has three on either side; n must be at least 1. */
static double median(double *v, int n) {
  qsort(v, (size_t)n, sizeof *v, cmp_double);
  return v[n / 2];
}

/* ---- the floor ---------------------------------------------------------------------- */

static long floor_lines;
static char floor_sink[2048];

static void emit(const char *line) {
  /* A line handed on, as karvo.print receives it. */
  floor_sink[0] = line[0];
  ++floor_lines;
}

/* The whole mask has to match, so one extra bit already gives NULL, which floor_file prints as a
   question mark. The type decides too: 0x1F01FF is F for type 0 and N for type 1, while 0x1200A9
   with type 1 has no letter. */
static const char *letter(BYTE type, ACCESS_MASK mask) {
  if (type == 0 && mask == 0x1200A9) return "R";
  if (type == 0 && (mask == 0x1301BF || mask == 0xE0010000)) return "C";
  if (type == 0 && (mask == 0x1F01FF || mask == GENERIC_ALL)) return "F";
  if (type == 1 && (mask == GENERIC_ALL || mask == 0x1F01FF)) return "N";
  return NULL;
}

/* Emits the path, one line for each entry it can resolve, and a closing blank line even when the
   descriptor could not be read. A file with three resolvable entries adds 5 to floor_lines. */
static void floor_file(const wchar_t *path) {
  char line[2048];
  BYTE *sd;
  DWORD need = 0, i;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = NULL;
  WideCharToMultiByte(CP_ACP, 0, path, -1, line, sizeof line, NULL, NULL);
  emit(line);
  /* With no buffer this call fails but stores the size needed for the second one. Both must ask
     for the same parts, as the size depends on them. */
  GetFileSecurityW(path, 7, NULL, 0, &need);
  sd = (BYTE *)LocalAlloc(LMEM_FIXED, need);
  if (sd && GetFileSecurityW(path, 7, sd, need, &need) && GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) &&
      present && dacl) {
    for (i = 0; i < dacl->AceCount; ++i) {
      ACCESS_ALLOWED_ACE *ace;
      wchar_t name[256], domain[256];
      char n8[256], d8[256];
      /* The lookup overwrites both lengths, so they have to be set afresh for every entry. */
      DWORD nn = 256, dn = 256;
      SID_NAME_USE use;
      const char *l;
      if (!GetAce(dacl, i, (void **)&ace)) break;
      if (!LookupAccountSidW(NULL, &ace->SidStart, name, &nn, domain, &dn, &use)) continue;
      WideCharToMultiByte(CP_ACP, 0, name, -1, n8, sizeof n8, NULL, NULL);
      WideCharToMultiByte(CP_ACP, 0, domain, -1, d8, sizeof d8, NULL, NULL);
      l = letter(ace->Header.AceType, ace->Mask);
      /* Flags 3 and mask 0x1F01FF for BUILTIN\Administrators give two spaces, then
         BUILTIN\Administrators:(OI)(CI)F and a space. An account without a domain gets one leading
         space and no backslash. */
      snprintf(line, sizeof line, "%s%s%s%s:%s%s%s ", d8[0] ? "  " : " ", d8, d8[0] ? "\\" : "", n8,
               (ace->Header.AceFlags & 1) ? "(OI)" : "", (ace->Header.AceFlags & 2) ? "(CI)" : "", l ? l : "?");
      emit(line);
    }
  }
  if (sd) LocalFree(sd);
  emit(" ");
}

/* Lists all entries of a directory first and enters the subdirectories in a second search, so a
   folder's own line comes before its content. The starting directory is not listed here; main
   calls floor_file for it. */
static void floor_walk(const wchar_t *dir) {
  wchar_t pattern[MAX_PATH], path[MAX_PATH];
  WIN32_FIND_DATAW fd;
  HANDLE h;
  _snwprintf(pattern, MAX_PATH, L"%ls\\*.*", dir);
  h = FindFirstFileW(pattern, &fd);
  if (h == INVALID_HANDLE_VALUE) return;
  do {
    if (!wcscmp(fd.cFileName, L".") || !wcscmp(fd.cFileName, L"..")) continue;
    _snwprintf(path, MAX_PATH, L"%ls\\%ls", dir, fd.cFileName);
    floor_file(path);
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  /* then the subdirectories, depth first, as the tool walks */
  h = FindFirstFileW(pattern, &fd);
  if (h == INVALID_HANDLE_VALUE) return;
  do {
    if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
    if (!wcscmp(fd.cFileName, L".") || !wcscmp(fd.cFileName, L"..")) continue;
    _snwprintf(path, MAX_PATH, L"%ls\\%ls", dir, fd.cFileName);
    floor_walk(path);
  } while (FindNextFileW(h, &fd));
  FindClose(h);
}

/* ---- the tree ----------------------------------------------------------------------- */

static void make_tree(const wchar_t *root, int files) {
  wchar_t path[MAX_PATH];
  int i;
  CreateDirectoryW(root, NULL);
  for (i = 0; i < files; ++i) {
    HANDLE h;
    /* Every hundredth file starts a new folder: file 250 lands in d002 as f00250.txt, and 2000
       files fill d000 to d019. */
    if (i % 100 == 0) {
      _snwprintf(path, MAX_PATH, L"%ls\\d%03d", root, i / 100);
      CreateDirectoryW(path, NULL);
    }
    _snwprintf(path, MAX_PATH, L"%ls\\d%03d\\f%05d.txt", root, i / 100, i);
    h = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
}

static void remove_tree(const wchar_t *dir) {
  wchar_t pattern[MAX_PATH], path[MAX_PATH];
  WIN32_FIND_DATAW fd;
  HANDLE h;
  _snwprintf(pattern, MAX_PATH, L"%ls\\*", dir);
  h = FindFirstFileW(pattern, &fd);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      if (!wcscmp(fd.cFileName, L".") || !wcscmp(fd.cFileName, L"..")) continue;
      _snwprintf(path, MAX_PATH, L"%ls\\%ls", dir, fd.cFileName);
      if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) remove_tree(path);
      else DeleteFileW(path);
    } while (FindNextFileW(h, &fd));
    FindClose(h);
  }
  RemoveDirectoryW(dir);
}

/* ---- the module --------------------------------------------------------------------- */

static lua_State *open_lua(const char *bin) {
  char chunk[1024];
  lua_State *L = luaL_newstate();
  luaL_openlibs(L);
  /* The module is looked for beside the executable first. The long brackets keep the backslashes
     of the path from being read as escapes. print is replaced after require, when the karvo table
     exists. */
  snprintf(chunk, sizeof chunk,
           "package.cpath = [[%s\\?.dll;]] .. package.cpath "
           "require 'karvo' "
           "lines = 0 "
           "karvo.print = function(s) lines = lines + 1 end",
           bin);
  if (luaL_dostring(L, chunk) != 0) {
    fprintf(stderr, "acl_bench: %s\n", lua_tostring(L, -1));
    exit(1);
  }
  return L;
}

static long run_dumpacls(lua_State *L, const char *root) {
  long n;
  lua_pushinteger(L, 0);
  lua_setglobal(L, "lines");
  lua_getglobal(L, "karvo");
  lua_getfield(L, -1, "dumpacls");
  lua_pushstring(L, root);
  lua_pushinteger(L, 1);
  if (lua_pcall(L, 2, 0, 0) != 0) {
    fprintf(stderr, "acl_bench: %s\n", lua_tostring(L, -1));
    exit(1);
  }
  /* The call has consumed the function and its two arguments; the karvo table is still there and
     would pile up on the stack with each round. */
  lua_pop(L, 1);
  lua_getglobal(L, "lines");
  n = (long)lua_tointeger(L, -1);
  lua_pop(L, 1);
  return n;
}

int main(int argc, char **argv) {
  char bin[MAX_PATH], *slash;
  wchar_t tmp[MAX_PATH], root[MAX_PATH];
  char root8[MAX_PATH];
  int sizes[8] = {2000, 8000}, nsizes = 2, s, r;
  lua_State *L;
  GetModuleFileNameA(NULL, bin, sizeof bin);
  slash = strrchr(bin, '\\');
  if (slash) *slash = '\0';
  if (argc > 1) {
    nsizes = 0;
    for (s = 1; s < argc && nsizes < 8; ++s) sizes[nsizes++] = atoi(argv[s]);
  }
  L = open_lua(bin);
  GetTempPathW(MAX_PATH, tmp);
  printf("%-8s %12s %12s %8s %10s %10s\n", "files", "floor ms", "dumpacls ms", "ratio", "floor/file", "tool/file");
  for (s = 0; s < nsizes; ++s) {
    double t_floor[ROUNDS], t_tool[ROUNDS], mf, mt;
    long tool_lines = 0;
    _snwprintf(root, MAX_PATH, L"%lsaclbench%lu_%d", tmp, (unsigned long)GetCurrentProcessId(), sizes[s]);
    /* The tool's spec names the directory itself, so it also lists the root. */
    WideCharToMultiByte(CP_ACP, 0, root, -1, root8, sizeof root8, NULL, NULL);
    make_tree(root, sizes[s]);
    for (r = 0; r < ROUNDS; ++r) {
      double t0;
      /* What one run leaves in the system's caches can help the next, so the order swaps: the
         floor leads in rounds 0, 2, 4 and 6, the tool in the others. */
      if (r % 2 == 0) {
        floor_lines = 0;
        t0 = now_ms(); floor_file(root); floor_walk(root); t_floor[r] = now_ms() - t0;
        t0 = now_ms(); tool_lines = run_dumpacls(L, root8); t_tool[r] = now_ms() - t0;
      } else {
        t0 = now_ms(); tool_lines = run_dumpacls(L, root8); t_tool[r] = now_ms() - t0;
        floor_lines = 0;
        t0 = now_ms(); floor_file(root); floor_walk(root); t_floor[r] = now_ms() - t0;
      }
    }
    mf = median(t_floor, ROUNDS);
    mt = median(t_tool, ROUNDS);
    printf("%-8d %12.1f %12.1f %8.2f %10.4f %10.4f   (lines: floor %ld, dumpacls %ld)\n", sizes[s], mf, mt, mt / mf,
           mf / sizes[s], mt / sizes[s], floor_lines, tool_lines);
    remove_tree(root);
  }
  lua_close(L);
  return 0;
}
