// The simulated network's state: servers with their accounts, groups and shares, the
// messages sent, the drive connections. One World is kept per partition in the Wine
// registry (HKCU\Software\KarvoNetSim\<partition>) so every process of a test sees it.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace netsim {

struct Account {
  std::wstring name;
  std::vector<uint8_t> salt;  // the password is kept only as a salted hash
  std::vector<uint8_t> hash;
  uint32_t password_set = 0;
  uint32_t priv = 1;
  uint32_t flags = 0x201;  // UF_SCRIPT | UF_NORMAL_ACCOUNT
  std::wstring full_name, comment, profile, script_path, home_drive, home_dir;
  uint32_t primary_group_id = 513;
  uint32_t password_expired = 0;
  uint32_t acct_expires = 0xFFFFFFFF;
  uint32_t max_storage = 0xFFFFFFFF;
  uint32_t user_id = 0;
  // Logons as the account database counts them: seconds since 1970 (0: never), how many,
  // wrong passwords since the last good one, and when the password was last set.
  uint32_t last_logon = 0;
  uint32_t num_logons = 0;
  uint32_t bad_pw_count = 0;
  uint32_t password_time = 0;
};

struct Group {
  std::wstring name, comment;
  std::vector<std::wstring> members;  // local groups: qualified "DOMAIN\name"; global: account names
  uint32_t rid = 0;                   // 0 until assign_group_rids gives it one
};

struct Share {
  std::wstring name, remark, path;
  uint32_t type = 0;
  uint32_t permissions = 0;
  uint32_t max_uses = 0xFFFFFFFF;
  std::vector<uint8_t> security;  // a self-relative descriptor; empty: none (everyone is let in)
};

struct Server {
  std::wstring name;    // empty for the local workstation
  std::wstring domain;  // empty outside a domain
  uint32_t type = 0;
  uint32_t is_dc = 0;
  uint32_t min_password_length = 0;
  uint32_t next_rid = 1000;
  std::vector<Account> accounts;
  std::vector<Group> local_groups;
  std::vector<Group> global_groups;  // only on a domain controller
  std::vector<Share> shares;
};

struct Message {
  std::wstring server, to, from, text;
  uint32_t length = 0;
};

struct Connection {
  std::wstring local, remote;
  uint32_t open_files = 0;
};

struct World {
  std::vector<Server> servers;  // servers[0] is the local workstation
  std::vector<Message> messages;
  std::vector<Connection> connections;
};

constexpr const wchar_t* kDomain = L"KARVO";
constexpr const wchar_t* kDcName = L"DC1";
constexpr const wchar_t* kMemberName = L"SRV1";
constexpr const wchar_t* kPartialName = L"PARTIAL";

// The world a partition starts with.
World seed_world();

// The relative ID of a group the system names itself (a local group of the built-in
// domain, such as Administrators 544, or a global group such as Domain Users 513), else 0.
uint32_t well_known_group_rid(const std::wstring& name, bool local);
// Gives every group without one its RID: the well-known one, else the server's next.
void assign_group_rids(Server& s);

std::vector<uint8_t> serialize(const World& w);
bool deserialize(const std::vector<uint8_t>& data, World& w);

// The fields of a request or record line, split at each `sep`.
std::vector<std::wstring> split(const std::wstring& s, wchar_t sep);

// Case-insensitive comparison of names, as the account database does it.
bool same_name(const std::wstring& a, const std::wstring& b);
bool same_name(const std::wstring& a, const wchar_t* b);

// The local computer's name, as the workstation answers to it.
std::wstring computer_name();
std::wstring current_user_name();

// Salted SHA-256 of a password; the clear text never leaves the caller.
bool hash_password(const wchar_t* password, const std::vector<uint8_t>& salt, std::vector<uint8_t>& out);
std::vector<uint8_t> new_salt();
void set_password(Account& a, const wchar_t* password);
bool password_matches(const Account& a, const wchar_t* password);
// Seconds since 1970, as the account database keeps times.
uint32_t now_seconds();
// A logon with the account's name and password: counted as a logon when it matches, as a
// bad password when not; answers whether it matched.
bool try_logon(Account& a, const wchar_t* password);

// ---- persistence -------------------------------------------------------------------
// The partition's key name: KARVO_NETSIM_STATE, else the test sandbox's name, else "default".
std::wstring partition_name();

// Holds the partition's lock (a named mutex) for the length of one call.
class Lock {
 public:
  Lock();
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  HANDLE mutex_ = nullptr;
};

bool load_world(World& w);         // seeds the partition on first use
bool store_world(const World& w);

// Counters and the last record live beside the world, small values read and written alone.
void add_counter(const wchar_t* name, long delta);
uint32_t read_counter(const wchar_t* name);
void count_call(const wchar_t* function);
uint32_t read_call_count(const wchar_t* function);
void store_record(const std::wstring& record);
std::wstring read_record();
void reset_partition();
// A subkey of the partition's key, created when missing; the caller closes it.
HKEY open_partition_subkey(const wchar_t* subkey);

// Builds a last record: one "name\tkind\tvalue" line per field, kind s (string),
// n (null pointer), u (number) or h (a secret that was present; its value is never kept).
class Record {
 public:
  explicit Record(const wchar_t* call);
  Record& str(const wchar_t* name, const wchar_t* value);
  Record& num(const wchar_t* name, unsigned long value);
  Record& secret(const wchar_t* name, const void* value);
  void store() const { store_record(text_); }
  const std::wstring& text() const { return text_; }

 private:
  std::wstring text_;
};

}  // namespace netsim
