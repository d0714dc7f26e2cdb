/* The C floors for the files benchmarks, as a Lua module: plain FindFirstFileA walks
   (alone, calling a Lua callback through lua_pcall, building getdir's tables), the same
   walk with FindFirstFileW handing UTF-8 paths to the callback, a plain CreateDirectoryA +
   CopyFileA copy, a plain delete, tree builders (ASCII names, or UTF-8 names through the
   W calls), a wall clock and the process's private memory. Each walk keeps one search per
   level, like the classic module's. */
#include <windows.h>
#include <psapi.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <lauxlib.h>
#include <lua.h>

/* Exports directory walks, copies, deletes and tree builders to Lua, each taking its arguments
   from the stack and pushing its result. The recursive walks share one path buffer: a level
   appends an entry's name, works on it or passes the buffer down, then cuts it back to its own
   length, so a path must be used or copied before that. Copy and delete take their file operation
   as a function, which lets the direct and the queued form run the same walk. The queue, its
   directory list and the overwrite flag are static, so one such operation can run at a time. */
#define PATH_CAP 4096

static int is_dot(const char *n) { return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)); }

/* Appends "\name" to path at length len; answers the new length or -1. */
static int append(char *path, int len, const char *name) {
  /* snprintf answers the length it wanted, so a sum that reaches PATH_CAP means the name was cut.
     Adding "a" to "C:\t" (len 4) gives n = 2 and the new length 6; a path that already ends in a
     backslash gets none added. */
  int n = snprintf(path + len, PATH_CAP - len, "%s%s", (len > 0 && path[len - 1] == '\\') ? "" : "\\", name);
  return (n < 0 || len + n >= PATH_CAP) ? -1 : len + n;
}

/* ---- plain walk: counts entries ---- */
static long walk_count(char *path, int len) {
  WIN32_FIND_DATAA d;
  HANDLE h;
  long n = 0;
  int l = append(path, len, "*.*");
  if (l < 0) return -1;
  h = FindFirstFileA(path, &d);
  path[len] = 0;
  if (h == INVALID_HANDLE_VALUE) return -1;
  do {
    int il;
    if (is_dot(d.cFileName)) continue;
    il = append(path, len, d.cFileName);
    ++n;
    if (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      long inner = walk_count(path, il);
      /* A subdirectory that cannot be searched ends the whole walk: -1 goes up through the levels
         above, each closing its own search first. */
      if (inner < 0) { FindClose(h); return -1; }
      n += inner;
    }
    path[len] = 0;
  } while (FindNextFileA(h, &d));
  FindClose(h);
  return n;
}

static int l_walk(lua_State *L) {
  char path[PATH_CAP];
  const char *dir = luaL_checkstring(L, 1);
  long n;
  strncpy(path, dir, PATH_CAP - 1);
  path[PATH_CAP - 1] = 0;
  n = walk_count(path, (int)strlen(path));
  lua_pushnumber(L, (lua_Number)n);
  return 1;
}

/* ---- walk calling a Lua function (stack index 2) with (path, event) through lua_pcall ---- */
static int call_back(lua_State *L, const char *path, int len, int event) {
  lua_pushvalue(L, 2);
  lua_pushlstring(L, path, (size_t)len);
  lua_pushinteger(L, event);
  /* On an error the message stays on the stack and -2 travels up the walk, so that the Lua entry
     function can raise it once every search handle is closed. */
  if (lua_pcall(L, 2, 1, 0) != 0) return -2;
  {
    /* A result that cannot be read as a number counts as 0, so a callback that returns nothing
       asks to stop. */
    lua_Integer r = lua_tointeger(L, -1);
    lua_pop(L, 1);
    return r == 0 ? 0 : 1;
  }
}

/* Answers 1 at the end, also after a stop by the callback, -1 when a search fails and -2 when the
   callback raised an error. A directory is reported with event 1 before its content and -1 after
   it, a file with 0. */
static int walk_pcall(lua_State *L, char *path, int len) {
  WIN32_FIND_DATAA d;
  HANDLE h;
  int l = append(path, len, "*.*");
  if (l < 0) return -1;
  h = FindFirstFileA(path, &d);
  path[len] = 0;
  if (h == INVALID_HANDLE_VALUE) return -1;
  do {
    int il, r;
    if (is_dot(d.cFileName)) continue;
    il = append(path, len, d.cFileName);
    if (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      r = call_back(L, path, il, 1);
      if (r == 1) {
        int inner = walk_pcall(L, path, il);
        if (inner < 0) { FindClose(h); return inner; }
        r = call_back(L, path, il, -1);
      }
    } else {
      r = call_back(L, path, il, 0);
    }
    path[len] = 0;
    if (r < 0) { FindClose(h); return r; }
    /* A 0 ends only this level. The level above still reports -1 for the directory and goes on or
       stops by that answer. A 0 to event 1 skips the directory's content and the rest of its
       siblings. */
    if (r == 0) break;
  } while (FindNextFileA(h, &d));
  FindClose(h);
  return 1;
}

static int l_walk_pcall(lua_State *L) {
  char path[PATH_CAP];
  const char *dir = luaL_checkstring(L, 1);
  luaL_checktype(L, 2, LUA_TFUNCTION);
  strncpy(path, dir, PATH_CAP - 1);
  path[PATH_CAP - 1] = 0;
  /* Only -2 left a message on the stack to raise; a failed search, -1, ends the call without an
     error or a result. */
  if (walk_pcall(L, path, (int)strlen(path)) == -2) return lua_error(L);
  return 0;
}

/* ---- the same walk through the W calls: the callback gets each path as UTF-8 ---- */
#define WPATH_CAP 8192

static int wappend(wchar_t *path, int len, const wchar_t *name) {
  int n = (int)wcslen(name);
  int sep = (len > 0 && path[len - 1] == L'\\') ? 0 : 1;
  /* Tested before anything is written, so a name that does not fit leaves the path as it was. The
     terminator needs a place too, which limits the new length to 8191. */
  if (len + sep + n >= WPATH_CAP) return -1;
  if (sep) path[len++] = L'\\';
  memcpy(path + len, name, (size_t)(n + 1) * sizeof(wchar_t));
  return len + n;
}

static int call_back_w(lua_State *L, const wchar_t *path, int len, int event) {
  /* A UTF-16 unit takes at most three bytes in UTF-8 (a surrogate pair takes four for two units),
     so a full path fits. The length is passed explicitly, hence no terminator is written or
     counted. */
  char utf8[WPATH_CAP * 3];
  int n = WideCharToMultiByte(CP_UTF8, 0, path, len, utf8, (int)sizeof utf8, NULL, NULL);
  return call_back(L, utf8, n > 0 ? n : 0, event);
}

static int walk_pcall_w(lua_State *L, wchar_t *path, int len) {
  WIN32_FIND_DATAW d;
  HANDLE h;
  int l = wappend(path, len, L"*");
  if (l < 0) return -1;
  h = FindFirstFileW(path, &d);
  path[len] = 0;
  if (h == INVALID_HANDLE_VALUE) return -1;
  do {
    int il, r;
    const wchar_t *n = d.cFileName;
    if (n[0] == L'.' && (n[1] == 0 || (n[1] == L'.' && n[2] == 0))) continue;
    il = wappend(path, len, d.cFileName);
    if (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      r = call_back_w(L, path, il, 1);
      if (r == 1) {
        int inner = walk_pcall_w(L, path, il);
        if (inner < 0) { FindClose(h); return inner; }
        r = call_back_w(L, path, il, -1);
      }
    } else {
      r = call_back_w(L, path, il, 0);
    }
    path[len] = 0;
    if (r < 0) { FindClose(h); return r; }
    if (r == 0) break;
  } while (FindNextFileW(h, &d));
  FindClose(h);
  return 1;
}

/* walk_pcall_w(directory as UTF-8, callback): the long-path form is the caller's to give */
static int l_walk_pcall_w(lua_State *L) {
  wchar_t path[WPATH_CAP];
  const char *dir = luaL_checkstring(L, 1);
  int n;
  luaL_checktype(L, 2, LUA_TFUNCTION);
  n = MultiByteToWideChar(CP_UTF8, 0, dir, -1, path, WPATH_CAP);
  if (n <= 0) return luaL_error(L, "bad directory");
  if (walk_pcall_w(L, path, n - 1) == -2) return lua_error(L);
  return 0;
}

/* ---- walk building getdir's tables: names in the array part, subdirectories by name ---- */
static int walk_tree(lua_State *L, char *path, int len, int depth) {
  WIN32_FIND_DATAA d;
  HANDLE h;
  int next = 1;
  int l = append(path, len, "*.*");
  if (l < 0) return -1;
  h = FindFirstFileA(path, &d);
  path[len] = 0;
  if (h == INVALID_HANDLE_VALUE) return -1;
  do {
    int il;
    if (is_dot(d.cFileName)) continue;
    il = append(path, len, d.cFileName);
    if (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      /* The root is depth 0, so tables go down to depth 49 and a deeper directory is left out
         altogether, name included. */
      if (depth + 1 < 50) {
        lua_newtable(L);
        if (walk_tree(L, path, il, depth + 1) < 0) { FindClose(h); return -1; }
        lua_setfield(L, -2, d.cFileName);
      }
    } else {
      lua_pushstring(L, d.cFileName);
      /* Counts files alone, so the array part has no gaps. A directory named 1 is stored under a
         string key and cannot collide with index 1. */
      lua_rawseti(L, -2, next++);
    }
    path[len] = 0;
  } while (FindNextFileA(h, &d));
  FindClose(h);
  return 1;
}

static int l_tree(lua_State *L) {
  char path[PATH_CAP];
  const char *dir = luaL_checkstring(L, 1);
  strncpy(path, dir, PATH_CAP - 1);
  path[PATH_CAP - 1] = 0;
  luaL_checkstack(L, 60, "too deep");
  lua_newtable(L);
  walk_tree(L, path, (int)strlen(path), 0);
  return 1;
}

/* ---- plain copy (copy(src, dst [, fail_if_exists])) and delete ---- */
static BOOL g_fail_if_exists = FALSE;

/* The file operation of a copy or delete walk: done at once, or queued for workers. */
typedef int (*file_op)(const char *src, const char *dst);
static int copy_now(const char *src, const char *dst) { return CopyFileA(src, dst, g_fail_if_exists) != 0; }
static int delete_now(const char *path, const char *unused) {
  (void)unused;
  return DeleteFileA(path) != 0;
}

static int copy_tree(char *src, int slen, char *dst, int dlen, file_op op) {
  WIN32_FIND_DATAA d;
  HANDLE h;
  /* A destination that exists is accepted and merged into. It is made before its files are handed
     on, so a queued copy never runs ahead of its directory. */
  if (!CreateDirectoryA(dst, NULL) && GetLastError() != ERROR_ALREADY_EXISTS) return 0;
  if (append(src, slen, "*.*") < 0) return 0;
  h = FindFirstFileA(src, &d);
  src[slen] = 0;
  if (h == INVALID_HANDLE_VALUE) return 0;
  do {
    int sl, dl;
    if (is_dot(d.cFileName)) continue;
    sl = append(src, slen, d.cFileName);
    dl = append(dst, dlen, d.cFileName);
    if (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      if (!copy_tree(src, sl, dst, dl, op)) { FindClose(h); return 0; }
    } else if (!op(src, dst)) {
      FindClose(h);
      return 0;
    }
    src[slen] = 0;
    dst[dlen] = 0;
  } while (FindNextFileA(h, &d));
  FindClose(h);
  return 1;
}

static int l_copy(lua_State *L) {
  char src[PATH_CAP], dst[PATH_CAP];
  strncpy(src, luaL_checkstring(L, 1), PATH_CAP - 1);
  strncpy(dst, luaL_checkstring(L, 2), PATH_CAP - 1);
  src[PATH_CAP - 1] = dst[PATH_CAP - 1] = 0;
  /* copy_now has no parameter for this and reads the static, so it is set before the walk. Without
     a third argument it is false and existing files are overwritten. */
  g_fail_if_exists = lua_toboolean(L, 3);
  lua_pushboolean(L, copy_tree(src, (int)strlen(src), dst, (int)strlen(dst), copy_now));
  return 1;
}

/* dir_op removes a directory once its files are gone (or queued: then it remembers it) */
typedef int (*dir_op)(const char *path);
static int remove_now(const char *path) { return RemoveDirectoryA(path) != 0; }

static int delete_tree(char *path, int len, file_op op, dir_op done) {
  WIN32_FIND_DATAA d;
  HANDLE h;
  if (append(path, len, "*.*") < 0) return 0;
  h = FindFirstFileA(path, &d);
  path[len] = 0;
  if (h == INVALID_HANDLE_VALUE) return 0;
  do {
    int il;
    if (is_dot(d.cFileName)) continue;
    il = append(path, len, d.cFileName);
    if (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      if (!delete_tree(path, il, op, done)) { FindClose(h); return 0; }
    } else if (!op(path, NULL)) {
      FindClose(h);
      return 0;
    }
    path[len] = 0;
  } while (FindNextFileA(h, &d));
  FindClose(h);
  /* Comes after the loop, when everything below has been handled, and after the search is closed.
     In the queued form files may still be waiting here, so done merely notes the path. */
  return done(path);
}

static int l_delete(lua_State *L) {
  char path[PATH_CAP];
  strncpy(path, luaL_checkstring(L, 1), PATH_CAP - 1);
  path[PATH_CAP - 1] = 0;
  lua_pushboolean(L, delete_tree(path, (int)strlen(path), delete_now, remove_now));
  return 1;
}

/* ---- work-queue copy and delete: the walking thread makes directories (copy) and queues
   each file for N worker threads through a bounded queue (a critical section and two
   semaphores, the textbook form); queue_copy(src, dst, n [, fail_if_exists]),
   queue_delete(dir, n). The delete removes the directories last, deepest first. ---- */
#define QUEUE_SLOTS 256
typedef struct {
  char src[PATH_CAP];
  char dst[PATH_CAP];
} queue_job;

/* A ring: g_q_front is the oldest job and the next free slot lies g_q_count further on, modulo
   256. Front 250 with 10 jobs waiting puts the next one in slot 260 - 256 = 4. Paths are held by
   value since the walker reuses its buffers at once. */
static queue_job g_queue[QUEUE_SLOTS];
static int g_q_front, g_q_count;
static CRITICAL_SECTION g_q_lock;
static HANDLE g_q_slots, g_q_items;
static volatile LONG g_q_failures;
static int g_q_delete;

static void queue_push(const char *src, const char *dst) {
  /* Waits for room before taking the lock. Waiting with the lock held would shut out the workers
     that have to free a slot. */
  WaitForSingleObject(g_q_slots, INFINITE);
  EnterCriticalSection(&g_q_lock);
  {
    queue_job *j = &g_queue[(g_q_front + g_q_count) % QUEUE_SLOTS];
    strncpy(j->src, src, PATH_CAP - 1);
    j->src[PATH_CAP - 1] = 0;
    strncpy(j->dst, dst ? dst : "", PATH_CAP - 1);
    j->dst[PATH_CAP - 1] = 0;
    ++g_q_count;
  }
  LeaveCriticalSection(&g_q_lock);
  ReleaseSemaphore(g_q_items, 1, NULL);
}

static DWORD WINAPI queue_worker(LPVOID unused) {
  queue_job job;
  (void)unused;
  for (;;) {
    WaitForSingleObject(g_q_items, INFINITE);
    EnterCriticalSection(&g_q_lock);
    /* Copies the job out whole, so the slot can be refilled while the slow file call runs outside
       the lock. */
    job = g_queue[g_q_front];
    g_q_front = (g_q_front + 1) % QUEUE_SLOTS;
    --g_q_count;
    LeaveCriticalSection(&g_q_lock);
    ReleaseSemaphore(g_q_slots, 1, NULL);
    if (job.src[0] == 0) return 0; /* the end */
    if (g_q_delete ? !DeleteFileA(job.src) : !CopyFileA(job.src, job.dst, g_fail_if_exists))
      InterlockedIncrement(&g_q_failures);
  }
}

/* Success here means queued. A copy or delete that fails later is counted in g_q_failures and does
   not stop the walk. */
static int queue_file(const char *src, const char *dst) {
  queue_push(src, dst);
  return 1;
}

/* directories in post-order, to be removed after the workers are done */
static char (*g_dirs)[PATH_CAP];
static int g_dir_count, g_dir_cap;

static int remember_dir(const char *path) {
  if (g_dir_count == g_dir_cap) {
    /* Doubles from 1024 paths, 4 MB at first. The result goes to a separate pointer because a
       failed realloc leaves the old block valid. The block is kept for later calls; queue_run
       resets just the count. */
    int cap = g_dir_cap ? g_dir_cap * 2 : 1024;
    void *grown = realloc(g_dirs, (size_t)cap * PATH_CAP);
    if (!grown) return 0;
    g_dirs = grown;
    g_dir_cap = cap;
  }
  strncpy(g_dirs[g_dir_count], path, PATH_CAP - 1);
  g_dirs[g_dir_count++][PATH_CAP - 1] = 0;
  return 1;
}

static int queue_run(lua_State *L, int deleting) {
  char src[PATH_CAP], dst[PATH_CAP];
  HANDLE threads[64];
  int n, i, ok;
  strncpy(src, luaL_checkstring(L, 1), PATH_CAP - 1);
  src[PATH_CAP - 1] = 0;
  if (!deleting) {
    strncpy(dst, luaL_checkstring(L, 2), PATH_CAP - 1);
    dst[PATH_CAP - 1] = 0;
  }
  /* A failed argument check leaves the function at once, so the checks come before the lock,
     semaphores and threads are made. */
  n = (int)luaL_checkinteger(L, deleting ? 2 : 3);
  if (n < 1) n = 1;
  /* 64 is both the size of threads and the most handles one WaitForMultipleObjects call accepts. */
  if (n > 64) n = 64;
  g_fail_if_exists = deleting ? FALSE : lua_toboolean(L, 4);
  g_q_delete = deleting;
  g_q_front = g_q_count = 0;
  g_q_failures = 0;
  g_dir_count = 0;
  InitializeCriticalSection(&g_q_lock);
  /* Free slots start at 256 and waiting jobs at 0; a push moves one from the first count to the
     second, and a worker moves it back. */
  g_q_slots = CreateSemaphoreA(NULL, QUEUE_SLOTS, QUEUE_SLOTS, NULL);
  g_q_items = CreateSemaphoreA(NULL, 0, QUEUE_SLOTS, NULL);
  for (i = 0; i < n; ++i) threads[i] = CreateThread(NULL, 0, queue_worker, NULL, 0, NULL);
  ok = deleting ? delete_tree(src, (int)strlen(src), queue_file, remember_dir)
                : copy_tree(src, (int)strlen(src), dst, (int)strlen(dst), queue_file);
  /* An empty source tells a worker to end, and each takes one, so n are needed. Jobs leave in the
     order they came, so the files queued before are taken first. This runs even when the walk
     failed, or the wait below would not end. */
  for (i = 0; i < n; ++i) queue_push("", NULL);
  WaitForMultipleObjects((DWORD)n, threads, TRUE, INFINITE);
  for (i = 0; i < n; ++i) CloseHandle(threads[i]);
  CloseHandle(g_q_slots);
  CloseHandle(g_q_items);
  DeleteCriticalSection(&g_q_lock);
  /* The workers have finished. The list has children before parents, so a directory whose content
     was deleted is empty when its turn comes; one that cannot be removed makes the result false. */
  for (i = 0; i < g_dir_count; ++i)
    if (!RemoveDirectoryA(g_dirs[i])) ok = 0;
  lua_pushboolean(L, ok && g_q_failures == 0);
  return 1;
}

static int l_queue_copy(lua_State *L) { return queue_run(L, 0); }
static int l_queue_delete(lua_State *L) { return queue_run(L, 1); }

/* ---- tree builder: mktree(root, {b1, b2, ...}, files_per_dir, file_size) ---- */
static long make_level(char *path, int len, const int *branch, int levels, int files, const char *data, int size) {
  long made = 0;
  int i;
  for (i = 0; i < files; ++i) {
    char name[32];
    HANDLE h;
    DWORD w;
    int il;
    snprintf(name, sizeof name, "file%03d.dat", i);
    il = append(path, len, name);
    if (il < 0) return -1;
    h = CreateFileA(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (h == INVALID_HANDLE_VALUE) return -1;
    WriteFile(h, data, (DWORD)size, &w, NULL);
    CloseHandle(h);
    path[len] = 0;
    ++made;
  }
  /* levels is what remains of branch. At 0 the pointer is past the values given, so branch[0] must
     not be read. */
  if (levels == 0) return made;
  for (i = 0; i < branch[0]; ++i) {
    char name[32];
    int il;
    long inner;
    snprintf(name, sizeof name, "dir%02d", i);
    il = append(path, len, name);
    if (il < 0 || !CreateDirectoryA(path, NULL)) return -1;
    inner = make_level(path, il, branch + 1, levels - 1, files, data, size);
    path[len] = 0;
    if (inner < 0) return -1;
    /* The extra 1 is the directory itself. Branches {3, 2} with 10 files each make 10 + 3 * (1 +
       10 + 2 * 11) = 109 entries. */
    made += inner + 1;
  }
  return made;
}

/* The same shape with names of another script: "<stem>dir00", "<stem>file000.dat". */
static long make_level_w(wchar_t *path, int len, const int *branch, int levels, int files, const char *data, int size,
                         const wchar_t *stem) {
  long made = 0;
  int i;
  for (i = 0; i < files; ++i) {
    wchar_t name[128];
    HANDLE h;
    DWORD w;
    _snwprintf(name, 128, L"%lsfile%03d.dat", stem, i);
    name[127] = 0;
    if (wappend(path, len, name) < 0) return -1;
    h = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (h == INVALID_HANDLE_VALUE) return -1;
    WriteFile(h, data, (DWORD)size, &w, NULL);
    CloseHandle(h);
    path[len] = 0;
    ++made;
  }
  if (levels == 0) return made;
  for (i = 0; i < branch[0]; ++i) {
    wchar_t name[128];
    int il;
    long inner;
    _snwprintf(name, 128, L"%lsdir%02d", stem, i);
    name[127] = 0;
    il = wappend(path, len, name);
    if (il < 0 || !CreateDirectoryW(path, NULL)) return -1;
    inner = make_level_w(path, il, branch + 1, levels - 1, files, data, size, stem);
    path[len] = 0;
    if (inner < 0) return -1;
    made += inner + 1;
  }
  return made;
}

/* mktree_w(root UTF-8, branches, files per directory, size, stem UTF-8) -> entries made */
static int l_mktree_w(lua_State *L) {
  wchar_t path[WPATH_CAP], stem[64];
  int branch[64];
  int levels, files, size, i, n;
  char data[4096];
  n = MultiByteToWideChar(CP_UTF8, 0, luaL_checkstring(L, 1), -1, path, WPATH_CAP);
  if (n <= 0) return luaL_error(L, "bad root");
  luaL_checktype(L, 2, LUA_TTABLE);
  levels = (int)lua_objlen(L, 2);
  if (levels > 64) levels = 64;
  for (i = 0; i < levels; ++i) {
    lua_rawgeti(L, 2, i + 1);
    branch[i] = (int)lua_tointeger(L, -1);
    lua_pop(L, 1);
  }
  files = (int)luaL_checkinteger(L, 3);
  size = (int)luaL_optinteger(L, 4, 100);
  if (size > (int)sizeof data) size = (int)sizeof data;
  if (MultiByteToWideChar(CP_UTF8, 0, luaL_checkstring(L, 5), -1, stem, 64) <= 0) return luaL_error(L, "bad stem");
  memset(data, 'k', sizeof data);
  if (!CreateDirectoryW(path, NULL)) return luaL_error(L, "cannot create the root");
  lua_pushnumber(L, (lua_Number)make_level_w(path, n - 1, branch, levels, files, data, size, stem));
  return 1;
}

static int l_mktree(lua_State *L) {
  char path[PATH_CAP];
  int branch[64];
  int levels, files, size, i;
  char data[4096];
  strncpy(path, luaL_checkstring(L, 1), PATH_CAP - 1);
  path[PATH_CAP - 1] = 0;
  luaL_checktype(L, 2, LUA_TTABLE);
  levels = (int)lua_objlen(L, 2);
  if (levels > 64) levels = 64;
  for (i = 0; i < levels; ++i) {
    lua_rawgeti(L, 2, i + 1);
    branch[i] = (int)lua_tointeger(L, -1);
    lua_pop(L, 1);
  }
  files = (int)luaL_checkinteger(L, 3);
  size = (int)luaL_optinteger(L, 4, 100);
  if (size > (int)sizeof data) size = (int)sizeof data;
  memset(data, 'k', sizeof data);
  if (!CreateDirectoryA(path, NULL)) return luaL_error(L, "cannot create %s", path);
  lua_pushnumber(L, (lua_Number)make_level(path, (int)strlen(path), branch, levels, files, data, size));
  return 1;
}

/* ---- clock and memory ---- */
static int l_now(lua_State *L) {
  LARGE_INTEGER c, f;
  QueryPerformanceCounter(&c);
  QueryPerformanceFrequency(&f);
  lua_pushnumber(L, (lua_Number)c.QuadPart / (lua_Number)f.QuadPart);
  return 1;
}

static int l_private_bytes(lua_State *L) {
  PROCESS_MEMORY_COUNTERS pmc;
  memset(&pmc, 0, sizeof pmc);
  pmc.cb = sizeof pmc;
  /* On failure no value is returned, which Lua sees as nil. */
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc)) return 0;
  lua_pushnumber(L, (lua_Number)pmc.PagefileUsage);
  return 1;
}

static const luaL_Reg functions[] = {
    {"walk", l_walk},   {"walk_pcall", l_walk_pcall}, {"tree", l_tree}, {"copy", l_copy},
    {"delete", l_delete}, {"mktree", l_mktree},       {"now", l_now},   {"private_bytes", l_private_bytes},
    {"queue_copy", l_queue_copy}, {"queue_delete", l_queue_delete},
    {"walk_pcall_w", l_walk_pcall_w}, {"mktree_w", l_mktree_w},
    {NULL, NULL},
};

/* require finds this function by its name. luaL_register fills a table, also stored as the global
   filesbench, and leaves it on the stack as the result. */
__declspec(dllexport) int luaopen_filesbench(lua_State *L) {
  luaL_register(L, "filesbench", functions);
  return 1;
}
