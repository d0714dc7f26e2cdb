// The test queries of the simulated network, exported from our netapi32.dll as the one
// extra entry NetSimQuery: a text request in, a text answer out (fields split by tabs,
// records by line feeds). The Lua probe netsim.dll and the tests parse the answers.
#include <windows.h>

#include <cwchar>
#include <string>
#include <vector>

#include "world.h"

using namespace netsim;

namespace {

// Empty fields are kept, so positions hold and there is at least one part: "a,,b" split at commas
// gives "a", "" and "b", and an empty string gives one empty part. answer() counts on this when it
// reads req[0] unchecked.
std::vector<std::wstring> split(const std::wstring& s, wchar_t sep) {
  std::vector<std::wstring> parts;
  size_t start = 0;
  for (;;) {
    const size_t cut = s.find(sep, start);
    parts.push_back(s.substr(start, cut == std::wstring::npos ? std::wstring::npos : cut - start));
    if (cut == std::wstring::npos) return parts;
    start = cut + 1;
  }
}

// A separator left inside a value would shift the fields that the parser reads after it.
std::wstring clean(const std::wstring& s) {
  std::wstring out = s;
  for (auto& c : out)
    if (c == L'\t' || c == L'\n') c = L' ';
  return out;
}

// An empty name picks the first server, and unnamed entries never match. The pointer goes into w
// itself, so a change made through it is lost unless store_world(w) follows.
Server* find_server(World& w, const std::wstring& name) {
  if (name.empty()) return &w.servers[0];
  for (auto& s : w.servers)
    if (!s.name.empty() && same_name(s.name, name)) return &s;
  return nullptr;
}

std::wstring field(const wchar_t* k, const std::wstring& v) { return std::wstring(k) + L"\t" + clean(v) + L"\n"; }
std::wstring field(const wchar_t* k, uint32_t v) { return std::wstring(k) + L"\t" + std::to_wstring(v) + L"\n"; }

constexpr DWORD kNotFound = 2;

// Answers the request into out; the status is 0 or kNotFound.
DWORD answer(const std::vector<std::wstring>& req, std::wstring& out) {
  const std::wstring& what = req[0];
  // A field left off the request reads as empty, which counts as 0 where wcstoul parses it.
  auto arg = [&](size_t i) { return i < req.size() ? req[i] : std::wstring(); };
  // Held until the function returns, so a request's load_world, its change and its store_world all
  // fall within one lock.
  Lock lock;
  if (what == L"reset") {
    reset_partition();
    return 0;
  }
  if (what == L"counter") {
    out = std::to_wstring(read_counter(arg(1).c_str()));
    return 0;
  }
  if (what == L"calls") {
    out = std::to_wstring(read_call_count(arg(1).c_str()));
    return 0;
  }
  if (what == L"record") {
    out = read_record();
    return 0;
  }
  if (what == L"computer") {
    out = computer_name();
    return 0;
  }
  // The requests above have returned by now, so they answer even when load_world fails.
  World w;
  if (!load_world(w)) return kNotFound;
  if (what == L"messages") {
    for (const auto& m : w.messages)
      out += clean(m.server) + L"\t" + clean(m.to) + L"\t" + clean(m.from) + L"\t" + clean(m.text) + L"\t" +
             std::to_wstring(m.length) + L"\n";
    return 0;
  }
  if (what == L"connections") {
    for (const auto& c : w.connections)
      out += clean(c.local) + L"\t" + clean(c.remote) + L"\t" + std::to_wstring(c.open_files) + L"\n";
    return 0;
  }
  if (what == L"open_files") {
    bool found = false;
    for (auto& c : w.connections)
      if (same_name(c.local, arg(1)) || same_name(c.remote, arg(1))) {
        c.open_files = static_cast<uint32_t>(wcstoul(arg(2).c_str(), nullptr, 10));
        found = true;
      }
    // With no match the world is not stored; a failed store answers kNotFound too.
    return found && store_world(w) ? 0 : kNotFound;
  }
  if (what == L"contains") {
    const std::wstring& text = req.size() > 1 ? req[1] : L"";
    if (text.empty()) return kNotFound;
    const std::vector<uint8_t> blob = serialize(w);
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    const size_t n = text.size() * sizeof(wchar_t);
    bool found = false;
    // Compares raw bytes at every offset, odd ones too. Adding n to i, rather than subtracting it
    // from the size, keeps a text longer than the blob from wrapping round: 6 bytes in a 10-byte
    // blob are tried at offsets 0 to 4.
    for (size_t i = 0; i + n <= blob.size() && !found; ++i) found = memcmp(&blob[i], p, n) == 0;
    found = found || read_record().find(text) != std::wstring::npos;
    out = found ? L"1" : L"0";
    return 0;
  }
  // The server is looked up before the request word is known to be valid, so an unknown word with
  // an unknown server answers kNotFound, not ERROR_INVALID_PARAMETER.
  Server* s = find_server(w, arg(1));
  if (!s) return kNotFound;
  if (what == L"add_users") {
    const unsigned long count = wcstoul(arg(2).c_str(), nullptr, 10);
    s->accounts.reserve(s->accounts.size() + count);
    for (unsigned long i = 1; i <= count; ++i) {
      Account a;
      // Numbers start at 1: the prefix "u" with a count of 3 adds u1, u2 and u3.
      a.name = arg(3) + std::to_wstring(i);
      a.user_id = s->next_rid++;
      s->accounts.push_back(std::move(a));
    }
    return store_world(w) ? 0 : kNotFound;
  }
  if (what == L"user" || what == L"password") {
    for (const auto& a : s->accounts) {
      if (!same_name(a.name, arg(2))) continue;
      if (what == L"password") {
        // A wrong password is an answer of 0 with status 0; kNotFound means that the account is
        // absent.
        out = password_matches(a, req.size() > 3 ? req[3].c_str() : L"") ? L"1" : L"0";
        return 0;
      }
      out = field(L"name", a.name) + field(L"fullname", a.full_name) + field(L"comment", a.comment) +
            field(L"profilepath", a.profile) + field(L"scriptpath", a.script_path) +
            field(L"homedrive", a.home_drive) + field(L"homepath", a.home_dir) + field(L"priv", a.priv) +
            field(L"flags", a.flags) + field(L"primary_group_id", a.primary_group_id) +
            field(L"password_expired", a.password_expired) + field(L"password_set", a.password_set);
      return 0;
    }
    return kNotFound;
  }
  if (what == L"members") {
    const bool local = wcstol(arg(2).c_str(), nullptr, 10) != 0;
    for (const auto& g : local ? s->local_groups : s->global_groups) {
      if (!same_name(g.name, arg(3))) continue;
      // A group without members gives status 0 and empty text, unlike an unknown group.
      for (const auto& m : g.members) out += clean(m) + L"\n";
      return 0;
    }
    return kNotFound;
  }
  return ERROR_INVALID_PARAMETER;
}

}  // namespace

// NetSimQuery(request, out, chars, needed): 0 with the answer in out when it fits (needed
// holds its length with the terminator), kNotFound when the thing asked for is absent.
extern "C" DWORD WINAPI NetSimQuery(LPCWSTR request, LPWSTR out, DWORD chars, LPDWORD needed) {
  if (!request || !needed) return ERROR_INVALID_PARAMETER;
  std::wstring req(request);
  std::wstring text;
  const DWORD status = answer(split(req, L'\t'), text);
  SecureZeroMemory(&req[0], req.size() * sizeof(wchar_t));  // a password check carries one
  *needed = static_cast<DWORD>(text.size() + 1);
  // A null or short buffer stays untouched while the status is still 0, so the caller must compare
  // needed with chars: the answer "12" needs 3. Calling again runs the whole request again.
  if (status == 0 && out && chars >= text.size() + 1) wmemcpy(out, text.c_str(), text.size() + 1);
  return status;
}
