// The simulated network's answers to the name lookups and the file DACLs of the processes
// that load our netapi32.dll: the queries of NetSimQuery behind karvo's account lookup
// and its security store (sim_accounts.cpp, sim_dacls.cpp).
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "world.h"

namespace netsim {

constexpr DWORD kNotSimulated = 2;  // the thing asked for is not the simulation's
constexpr DWORD kNoneMapped = 1332;  // a simulated server that holds no such name

// "DOMAIN\name" or a bare name, as seen from `system` (empty: this workstation); out:
// "sid\tdomain\tname\tuse". kNoneMapped when a simulated server or domain has no such
// name; kNotSimulated for a name the simulation leaves to the system.
DWORD lookup_name(World& w, const std::wstring& system, const std::wstring& account, std::wstring& out);
// A SID's text; out: "domain\tname\tuse".
DWORD lookup_sid(World& w, const std::wstring& sid, std::wstring& out);

// The DACL store: requests after "dacl_" (get, put, mark, changes, view); status and out
// as NetSimQuery answers them.
DWORD dacl_request(const std::vector<std::wstring>& req, std::wstring& out);
// Lets go of the files the DACL store holds (when the world is reset).
void release_dacl_links();

}  // namespace netsim
