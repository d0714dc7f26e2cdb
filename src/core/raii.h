// Owners of operating-system resources: one move-only template, one alias per kind.
// Closing keeps the calling thread's last error, so a failure can still be reported
// after the resources of the failed operation have been released.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <lm.h>

#include <cstdlib>
#include <utility>

#include "core/lua.hpp"

namespace karvo {

template <class Traits>
class unique_resource {
 public:
  using type = typename Traits::type;

  unique_resource() noexcept = default;
  explicit unique_resource(type value) noexcept : value_(value) {}
  ~unique_resource() { reset(); }

  unique_resource(const unique_resource&) = delete;
  unique_resource& operator=(const unique_resource&) = delete;
  unique_resource(unique_resource&& other) noexcept : value_(other.release()) {}
  unique_resource& operator=(unique_resource&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  [[nodiscard]] type get() const noexcept { return value_; }
  [[nodiscard]] bool valid() const noexcept { return value_ != Traits::invalid(); }
  explicit operator bool() const noexcept { return valid(); }

  // For out-parameters: releases what is held and hands out the slot.
  [[nodiscard]] type* put() noexcept {
    reset();
    return &value_;
  }

  [[nodiscard]] type release() noexcept {
    type value = value_;
    value_ = Traits::invalid();
    return value;
  }

  void reset(type value = Traits::invalid()) noexcept {
    if (valid()) {
      const DWORD saved = GetLastError();
      Traits::close(value_);
      SetLastError(saved);
    }
    value_ = value;
  }

 private:
  type value_ = Traits::invalid();
};

namespace traits {
struct find {
  using type = HANDLE;
  static type invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static void close(type h) noexcept { FindClose(h); }
};
struct handle {  // process, thread and token handles: null when absent
  using type = HANDLE;
  static type invalid() noexcept { return nullptr; }
  static void close(type h) noexcept { CloseHandle(h); }
};
struct file {  // CreateFile answers INVALID_HANDLE_VALUE
  using type = HANDLE;
  static type invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static void close(type h) noexcept { CloseHandle(h); }
};
struct hkey {
  using type = HKEY;
  static type invalid() noexcept { return nullptr; }
  static void close(type h) noexcept { RegCloseKey(h); }
};
struct local_mem {
  using type = HLOCAL;
  static type invalid() noexcept { return nullptr; }
  static void close(type h) noexcept { LocalFree(h); }
};
template <class T>
struct local_block {  // a LocalAlloc'd block seen as what it holds (an ACL, a wide string)
  using type = T*;
  static type invalid() noexcept { return nullptr; }
  static void close(type p) noexcept { LocalFree(p); }
};
struct net_buffer {
  using type = LPVOID;
  static type invalid() noexcept { return nullptr; }
  static void close(type p) noexcept { NetApiBufferFree(p); }
};
struct event_source {
  using type = HANDLE;
  static type invalid() noexcept { return nullptr; }
  static void close(type h) noexcept { DeregisterEventSource(h); }
};
struct library {
  using type = HMODULE;
  static type invalid() noexcept { return nullptr; }
  static void close(type h) noexcept { FreeLibrary(h); }
};
struct env_block {  // GetEnvironmentStringsW's copy of the process environment
  using type = wchar_t*;
  static type invalid() noexcept { return nullptr; }
  static void close(type p) noexcept { FreeEnvironmentStringsW(p); }
};
struct heap_string {  // strings of dup_string, join_strings and last_error_text
  using type = char*;
  static type invalid() noexcept { return nullptr; }
  static void close(type p) noexcept { std::free(p); }
};
}  // namespace traits

using unique_find = unique_resource<traits::find>;
using unique_handle = unique_resource<traits::handle>;
using unique_file = unique_resource<traits::file>;
using unique_hkey = unique_resource<traits::hkey>;
using unique_local = unique_resource<traits::local_mem>;
template <class T>
using unique_local_of = unique_resource<traits::local_block<T>>;
using unique_netbuf = unique_resource<traits::net_buffer>;
using unique_event_source = unique_resource<traits::event_source>;
using unique_library = unique_resource<traits::library>;
using unique_cstr = unique_resource<traits::heap_string>;
using unique_env_block = unique_resource<traits::env_block>;

// A reference to a Lua value in the registry, released with the owner.
class registry_ref {
 public:
  registry_ref() noexcept = default;
  // Takes a reference to the value at the top of the stack and pops it.
  explicit registry_ref(lua_State* L) noexcept : L_(L), ref_(luaL_ref(L, LUA_REGISTRYINDEX)) {}
  ~registry_ref() { reset(); }
  registry_ref(const registry_ref&) = delete;
  registry_ref& operator=(const registry_ref&) = delete;
  registry_ref(registry_ref&& o) noexcept : L_(o.L_), ref_(std::exchange(o.ref_, LUA_NOREF)) {}
  registry_ref& operator=(registry_ref&& o) noexcept {
    if (this != &o) {
      reset();
      L_ = o.L_;
      ref_ = std::exchange(o.ref_, LUA_NOREF);
    }
    return *this;
  }
  [[nodiscard]] int get() const noexcept { return ref_; }
  [[nodiscard]] lua_State* state() const noexcept { return L_; }
  void reset() noexcept {
    if (L_ && ref_ != LUA_NOREF && ref_ != LUA_REFNIL) luaL_unref(L_, LUA_REGISTRYINDEX, ref_);
    ref_ = LUA_NOREF;
  }

 private:
  lua_State* L_ = nullptr;
  int ref_ = LUA_NOREF;
};

// Windows Sockets 1.1 start-up for the length of one call.
class sockets_startup {
 public:
  sockets_startup() noexcept { ok_ = WSAStartup(MAKEWORD(1, 1), &data_) == 0; }
  ~sockets_startup() {
    if (ok_) {
      const DWORD saved = GetLastError();
      WSACleanup();
      SetLastError(saved);
    }
  }
  sockets_startup(const sockets_startup&) = delete;
  sockets_startup& operator=(const sockets_startup&) = delete;
  [[nodiscard]] bool ok() const noexcept { return ok_; }

 private:
  WSADATA data_{};
  bool ok_ = false;
};

// Wipes a buffer that held a secret before it is released.
inline void wipe(void* p, SIZE_T n) noexcept {
  if (p && n) SecureZeroMemory(p, n);
}

}  // namespace karvo
