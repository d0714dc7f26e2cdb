// The call layer against the simulated network, without Lua: probe levels, walk results,
// visitors stopping, and every buffer of the service given back on every path.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "net/net_layer.h"
#include "net/net_ops.h"
#include "world.h"

using namespace karvo;
using namespace karvo::net;

namespace {

// Gives the tests a fresh simulated network and audits its buffers afterwards. A test deriving
// from this fixture need not check for leaks itself, but it must free whatever it gets directly
// from the service, even on a path where the call fails.
class NetSim : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each case has its own partition: the cases run in parallel processes.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string("gtest-") + info->test_suite_name() + "-" + info->name();
    // The variable selects the partition, so it has to be set before the reset; otherwise the
    // reset would clear the state of another name. Suite and test name together make the partition
    // unique to the test.
    SetEnvironmentVariableA("KARVO_NETSIM_STATE", name.c_str());
    netsim::reset_partition();
  }
  void TearDown() override {
    // The counters are compared before the reset below. Equal totals mean that no buffer was kept,
    // and the separate count of bad frees catches a free that would otherwise balance a leak.
    EXPECT_EQ(netsim::read_counter(L"Allocated"), netsim::read_counter(L"Freed"));
    EXPECT_EQ(netsim::read_counter(L"BadFrees"), 0u);
    netsim::reset_partition();
  }
};

// The context for the two visitors below. It records the names in the order of the visits and can
// end the walk early: with stop_after set to 2, the second visit is recorded and then returns 0.
struct Collect {
  std::vector<std::string> names;
  size_t stop_after = 0;  // 0: never stop
};

// A visitor returns 1 to go on and 0 to stop. It is noexcept, so a failed allocation ends the
// process instead of unwinding through the walk that called it.
int collect(const char* name, void* context) noexcept {
  auto* c = static_cast<Collect*>(context);
  c->names.push_back(name ? name : "(null)");
  return c->stop_after && c->names.size() >= c->stop_after ? 0 : 1;
}

int collect_share(const char* name, const char* path, const char* type, void* context) noexcept {
  auto* c = static_cast<Collect*>(context);
  // A null name or path is written out as "(null)", so a test can tell it from an empty one. The
  // type is appended unchecked and therefore must not be null.
  c->names.push_back(std::string(name ? name : "(null)") + "|" + (path ? path : "(null)") + "|" + type);
  return c->stop_after && c->names.size() >= c->stop_after ? 0 : 1;
}

}  // namespace

TEST_F(NetSim, ProbeTellsServerClassFromTheTypeBits) {
  struct Case {
    const char* server;
    bool server_class;
  } cases[] = {{nullptr, false}, {"DC1", true}, {"SRV1", true}, {"", false}};
  for (const auto& c : cases) {
    server_arg s(c.server);
    // The flag starts at the opposite of the expected answer, so a probe that succeeds without
    // writing it fails the check below.
    bool cls = !c.server_class;
    ASSERT_TRUE(probe_server(s.get(), cls)) << (c.server ? c.server : "(local)");
    EXPECT_EQ(cls, c.server_class) << (c.server ? c.server : "(local)");
  }
  server_arg offline("OFFLINE");
  bool cls = false;
  // An unreachable server is a failed probe, not a workstation: the return value tells the two
  // apart, and the flag means something only when it is true.
  EXPECT_FALSE(probe_server(offline.get(), cls));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_NETPATH));
}

TEST_F(NetSim, WalkVisitsAllStopsOrFails) {
  Collect all;
  // A walk has three outcomes, and a stop asked for by the visitor is kept apart from reaching the
  // end. A caller that stops once it has found its name must not treat kWalkStopped as an error.
  EXPECT_EQ(walk_groups("DC1", 0, &collect, &all), kWalkDone);
  EXPECT_EQ(all.names, (std::vector<std::string>{"Domain Users", "Domain Admins"}));
  Collect one;
  one.stop_after = 1;
  EXPECT_EQ(walk_users(nullptr, &collect, &one), kWalkStopped);
  EXPECT_EQ(one.names.size(), 1u);
  Collect none;
  // The failure comes before any visit, so the names stay empty, and the reason is left in the
  // last error. It has to be read before another call overwrites it.
  EXPECT_EQ(walk_users("OFFLINE", &collect, &none), kWalkFailed);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_NETPATH));
  EXPECT_TRUE(none.names.empty());
}

TEST_F(NetSim, EmptyEnumerationSucceedsWithoutVisits) {
  // The new user is in no group, so the service has nothing to list for it. Zero entries is a
  // finished walk, and a caller that needs to know must notice the lack of visits.
  ASSERT_TRUE(net_user_add(nullptr, "loner", nullptr, UserFields{}));
  Collect c;
  EXPECT_EQ(walk_user_groups(nullptr, "loner", 1, &collect, &c), kWalkDone);
  EXPECT_TRUE(c.names.empty());
}

TEST_F(NetSim, ShareWalkNamesBaseTypes) {
  Collect c;
  EXPECT_EQ(walk_shares(nullptr, &collect_share, &c), kWalkDone);
  // The types come out without their special flag, so the administrative shares read as plain
  // FOLDER and IPC. The path of IPC$ is an empty string and not null, or it would show as
  // "(null)".
  EXPECT_EQ(c.names, (std::vector<std::string>{"ADMIN$|C:\\windows|FOLDER", "C$|C:\\|FOLDER", "IPC$||IPC"}));
  Collect stop;
  stop.stop_after = 2;
  EXPECT_EQ(walk_shares("SRV1", &collect_share, &stop), kWalkStopped);
}

TEST_F(NetSim, OperationsLeaveTheStatusAsLastError) {
  // The operations return only true or false and leave the status code in the last error. The
  // steps below build on each other: the group added here is the one found as a duplicate and read
  // back later.
  EXPECT_FALSE(net_user_delete(nullptr, "ghost"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NERR_UserNotFound));
  EXPECT_TRUE(net_group_add("DC1", 0, "Ops", "operators"));
  // Success writes 0 over the code of the failed deletion above, so a stale error cannot be taken
  // for the result of this call.
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_FALSE(net_group_add("DC1", 0, "Ops", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NERR_GroupExists));
  unique_cstr comment;
  // The lookup ignores case: "ops" finds "Ops".
  EXPECT_TRUE(net_group_get_comment("DC1", 0, "ops", comment));
  EXPECT_STREQ(comment.get(), "operators");
  // The second argument selects the kind of group. The same name is not found under kind 1,
  // because the two kinds are separate lists with their own error codes.
  EXPECT_FALSE(net_group_get_comment("DC1", 1, "Ops", comment));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SUCH_ALIAS));
  EXPECT_FALSE(net_share_delete(nullptr, "nope"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NERR_NetNameNotFound));
}

// Identical fields are stored on both machines, so a difference on reading comes from the level
// that was asked for. On the workstation, indexes 2 and 4 stay empty although they were set, which
// a caller must read as not available and not as blank.
TEST_F(NetSim, UserInfoLevelFollowsTheProbe) {
  UserFields f;
  f.value[0] = "Full";
  f.value[2] = "\\\\p";
  f.value[4] = "H:";
  ASSERT_TRUE(net_user_add(nullptr, "w", nullptr, f));
  ASSERT_TRUE(net_user_add("SRV1", "s", nullptr, f));
  UserInfo ws, srv;
  ASSERT_TRUE(net_user_get_info(nullptr, "w", ws));
  ASSERT_TRUE(net_user_get_info("SRV1", "s", srv));
  EXPECT_STREQ(ws.value[0].get(), "Full");
  EXPECT_FALSE(ws.value[2]);
  EXPECT_FALSE(ws.value[4]);
  EXPECT_STREQ(srv.value[2].get(), "\\\\p");
  EXPECT_STREQ(srv.value[4].get(), "H:");
}

TEST_F(NetSim, DomainControllerNameLosesItsBackslashes) {
  unique_cstr pdc(net_get_dc_name(nullptr, "KARVO"));
  // The test expects the bare name, ready to be passed back in as a server; with the backslashes
  // kept, the conversion would add two more.
  EXPECT_STREQ(pdc.get(), "DC1");
  unique_cstr none(net_get_dc_name(nullptr, nullptr));
  // A failed lookup gives a null pointer with the reason in the last error, so the result must be
  // checked before it is used as a name.
  EXPECT_FALSE(none);
  EXPECT_EQ(GetLastError(), 2453u);
}

// ---- paging ------------------------------------------------------------------------------

namespace {

// Adds count accounts named prefix1..prefixN to a server of the partition's world.
void add_accounts(const wchar_t* server, size_t count, const wchar_t* prefix) {
  // The lock is held from the load to the store, because the world is changed in a local copy and
  // written back whole. Released in between, a change made by another process would be lost.
  netsim::Lock lock;
  netsim::World w;
  // ASSERT macros return from the function they stand in, which is why this helper is void. The
  // calling test is not stopped by such a failure and carries on.
  ASSERT_TRUE(netsim::load_world(w));
  for (auto& s : w.servers) {
    if (!netsim::same_name(s.name, server)) continue;
    s.accounts.reserve(s.accounts.size() + count);
    for (size_t i = 1; i <= count; ++i) {
      netsim::Account a;
      a.name = prefix + std::to_wstring(i);
      // The id is taken from the server's own counter, which moves on with each account, so the
      // new accounts do not share one and later additions continue after them.
      a.user_id = s.next_rid++;
      s.accounts.push_back(std::move(a));
    }
  }
  ASSERT_TRUE(netsim::store_world(w));
}

// One enumeration call of the service, by name, with a resume handle or without.
using EnumCall = NET_API_STATUS (*)(const wchar_t* server, DWORD prefmax, DWORD* read, DWORD* total,
                                    DWORD_PTR* resume, std::vector<std::wstring>& names);

// The pointer to member picks the name field, so one loop serves the different record types. T
// must match the level the buffer was asked for, since it sets the step from one record to the
// next. The names are copied because the strings live in the buffer that the caller is about to
// free.
template <class T>
void names_of(LPBYTE buf, DWORD read, std::vector<std::wstring>& names, LPWSTR T::*member) {
  for (DWORD i = 0; i < read; ++i) names.push_back(reinterpret_cast<T*>(buf)[i].*member);
}

// Adapts NetUserEnum to the common signature. Its resume handle is a DWORD while the common one is
// pointer-sized, so the value is copied into a local and back. Passing the wide variable's address
// instead would update only half of it in a 64-bit build.
NET_API_STATUS users_call(const wchar_t* server, DWORD prefmax, DWORD* read, DWORD* total, DWORD_PTR* resume,
                          std::vector<std::wstring>& names) {
  LPBYTE buf = nullptr;
  DWORD handle = resume ? static_cast<DWORD>(*resume) : 0;
  const NET_API_STATUS st = NetUserEnum(server, 20, FILTER_NORMAL_ACCOUNT, &buf, prefmax, read, total,
                                        resume ? &handle : nullptr);
  if (resume) *resume = handle;
  // The buffer is tested, not the status: a page that ends with ERROR_MORE_DATA also carries
  // entries, and ignoring them would lose names.
  if (buf) names_of(buf, *read, names, &USER_INFO_20::usri20_name);
  NetApiBufferFree(buf);
  return st;
}

NET_API_STATUS local_groups_call(const wchar_t* server, DWORD prefmax, DWORD* read, DWORD* total, DWORD_PTR* resume,
                                 std::vector<std::wstring>& names) {
  LPBYTE buf = nullptr;
  // This call takes a pointer-sized resume handle itself, so the caller's pointer, null included,
  // is passed on directly.
  const NET_API_STATUS st = NetLocalGroupEnum(server, 1, &buf, prefmax, read, total, resume);
  if (buf) names_of(buf, *read, names, &LOCALGROUP_INFO_1::lgrpi1_name);
  NetApiBufferFree(buf);
  return st;
}

NET_API_STATUS global_groups_call(const wchar_t* server, DWORD prefmax, DWORD* read, DWORD* total, DWORD_PTR* resume,
                                  std::vector<std::wstring>& names) {
  LPBYTE buf = nullptr;
  // Level 0 holds just the name, the smallest record this call can return, which affects how many
  // entries fit in a page of a given preferred length.
  const NET_API_STATUS st = NetGroupEnum(server, 0, &buf, prefmax, read, total, resume);
  if (buf) names_of(buf, *read, names, &GROUP_INFO_0::grpi0_name);
  NetApiBufferFree(buf);
  return st;
}

NET_API_STATUS shares_call(const wchar_t* server, DWORD prefmax, DWORD* read, DWORD* total, DWORD_PTR* resume,
                           std::vector<std::wstring>& names) {
  LPBYTE buf = nullptr;
  DWORD handle = resume ? static_cast<DWORD>(*resume) : 0;
  // The declaration takes a non-const server name, so the const is cast away. As with the users,
  // the DWORD handle needs a local copy.
  const NET_API_STATUS st = NetShareEnum(const_cast<LPWSTR>(server), 1, &buf, prefmax, read, total,
                                         resume ? &handle : nullptr);
  if (resume) *resume = handle;
  if (buf) names_of(buf, *read, names, &SHARE_INFO_1::shi1_netname);
  NetApiBufferFree(buf);
  return st;
}

NET_API_STATUS global_members_call(const wchar_t* server, DWORD prefmax, DWORD* read, DWORD* total,
                                   DWORD_PTR* resume, std::vector<std::wstring>& names) {
  LPBYTE buf = nullptr;
  // The group is fixed so that the members fit the common signature. grow_lists adds its names to
  // the first global group of a controller, and the paging tests need that to be this one.
  const NET_API_STATUS st = NetGroupGetUsers(server, L"Domain Users", 0, &buf, prefmax, read, total, resume);
  if (buf) names_of(buf, *read, names, &GROUP_USERS_INFO_0::grui0_name);
  NetApiBufferFree(buf);
  return st;
}

NET_API_STATUS local_members_call(const wchar_t* server, DWORD prefmax, DWORD* read, DWORD* total,
                                  DWORD_PTR* resume, std::vector<std::wstring>& names) {
  LPBYTE buf = nullptr;
  // Level 3 returns domain and name as one text, so the entries added by grow_lists appear here
  // with their domain in front. That function fills the first local group, which has to be this
  // one.
  const NET_API_STATUS st = NetLocalGroupGetMembers(server, L"Administrators", 3, &buf, prefmax, read, total, resume);
  if (buf) names_of(buf, *read, names, &LOCALGROUP_MEMBERS_INFO_3::lgrmi3_domainandname);
  NetApiBufferFree(buf);
  return st;
}

struct PagedCase {
  const char* what;
  EnumCall call;
  const wchar_t* server;
};

// The resume handle, the record type and the level differ between these calls, but the paging
// rules under test do not. A new enumeration needs an adapter, a line here and enough entries from
// grow_lists.
const PagedCase kPaged[] = {
    {"NetUserEnum", &users_call, L"DC1"},
    {"NetLocalGroupEnum", &local_groups_call, L"DC1"},
    {"NetGroupEnum", &global_groups_call, L"DC1"},
    {"NetShareEnum", &shares_call, L"SRV1"},
    {"NetGroupGetUsers", &global_members_call, L"DC1"},
    {"NetLocalGroupGetMembers", &local_members_call, L"DC1"},
};

// Fills the lists so that every enumeration of the cases has a few pages to give.
void grow_lists() {
  netsim::Lock lock;
  netsim::World w;
  ASSERT_TRUE(netsim::load_world(w));
  for (auto& s : w.servers) {
    // Twelve additions per list make the minimum of 12 that the paging test asserts, whatever the
    // list held before.
    for (int i = 0; i < 12; ++i) {
      const std::wstring n = L"extra" + std::to_wstring(i);
      netsim::Account a;
      a.name = n;
      s.accounts.push_back(a);
      s.local_groups.push_back(netsim::Group{n + L"-lg", L"", {}});
      netsim::Share sh;
      sh.name = n + L"-share";
      sh.path = L"D:\\" + n;
      s.shares.push_back(sh);
      if (s.is_dc) {
        s.global_groups.push_back(netsim::Group{n + L"-gg", L"", {}});
        // The first group is reached by index each time, because the push_back above can move the
        // elements and would leave a saved reference dangling.
        s.global_groups[0].members.push_back(n);
        s.local_groups[0].members.push_back(L"KARVO\\" + n);
      }
    }
  }
  ASSERT_TRUE(netsim::store_world(w));
}

}  // namespace

TEST_F(NetSim, EnumerationsPageByPreferredLengthAndResumeHandle) {
  grow_lists();
  for (const auto& c : kPaged) {
    // Everything at once: the reference list.
    std::vector<std::wstring> all;
    DWORD read = 0, total = 0;
    // Without a handle and with no length limit the list comes in one call. It serves as the
    // reference for the paged runs, which must give the same names in the same order.
    ASSERT_EQ(c.call(c.server, MAX_PREFERRED_LENGTH, &read, &total, nullptr, all), 0u) << c.what;
    ASSERT_GE(all.size(), 12u) << c.what;
    EXPECT_EQ(total, all.size()) << c.what;
    // The three lengths cover a page too small for any entry, a small one and one that holds
    // several entries.
    for (DWORD preferred : {1u, 64u, 200u}) {
      std::vector<std::wstring> paged;
      DWORD_PTR resume = 0;
      NET_API_STATUS st = ERROR_MORE_DATA;
      int calls = 0;
      size_t remaining_before = all.size();
      // The status starts as ERROR_MORE_DATA so that the loop is entered. The limit of 1000 calls
      // turns a handle that does not advance into a failed check instead of an endless test.
      while (st == ERROR_MORE_DATA && calls < 1000) {
        const size_t had = paged.size();
        st = c.call(c.server, preferred, &read, &total, &resume, paged);
        ++calls;
        EXPECT_EQ(read, paged.size() - had) << c.what;
        EXPECT_GE(read, 1u) << c.what << ": every page holds an entry";
        EXPECT_EQ(total, remaining_before) << c.what << ": total counts from the resume position";
        // The total counts what is still to come, this page included, so the expected value falls
        // by the entries just read. With 14 entries and one per page it would be 14, then 13, and
        // so on down to 1.
        remaining_before -= read;
        if (st == ERROR_MORE_DATA) {
          // While more is to come the handle must differ from 0, because 0 means the start and the
          // next call would repeat the first page.
          EXPECT_NE(resume, 0u) << c.what;
        }
      }
      EXPECT_EQ(st, 0u) << c.what << " with " << preferred;
      EXPECT_EQ(paged, all) << c.what << " with " << preferred << ": every entry once, in order";
      EXPECT_EQ(resume, 0u) << c.what << ": the handle is back at the start";
      if (preferred == 1u) {
        // A length of 1 byte is less than any record, yet one entry is given per call, so the
        // number of calls equals the number of entries. A service that returned nothing here would
        // never finish.
        EXPECT_EQ(static_cast<size_t>(calls), all.size()) << c.what;
      }
      if (preferred == 200u) {
        EXPECT_LT(static_cast<size_t>(calls), all.size()) << c.what;
      }
    }
  }
}

TEST_F(NetSim, WithoutResumeHandleEveryCallAnswersTheFirstPage) {
  grow_lists();
  for (const auto& c : kPaged) {
    std::vector<std::wstring> first, again;
    DWORD read = 0, total = 0;
    // The handle is null, so the service has nowhere to keep a position. Two equal calls give the
    // same page, and a caller that wants the rest must pass a handle.
    EXPECT_EQ(c.call(c.server, 64, &read, &total, nullptr, first), static_cast<DWORD>(ERROR_MORE_DATA)) << c.what;
    EXPECT_EQ(c.call(c.server, 64, &read, &total, nullptr, again), static_cast<DWORD>(ERROR_MORE_DATA)) << c.what;
    EXPECT_EQ(first, again) << c.what;
    EXPECT_FALSE(first.empty()) << c.what;
  }
}

namespace {

// Gathers what the page visitor sees. Pages and entries are counted apart, so a test can tell how
// the list was split as well as what it held.
struct Count {
  size_t pages = 0, entries = 0;
  std::vector<std::wstring> names;
};

// Receives a whole page at a time, unlike the visitors above, and returns true to ask for the next
// one. The cast is right only for level 20, so the walk must be started with that level. The names
// are copied here, so they do not depend on how long the page lives.
bool count_users20(const void* entries, DWORD count, DWORD, void* context) noexcept {
  auto* c = static_cast<Count*>(context);
  ++c->pages;
  c->entries += count;
  for (DWORD i = 0; i < count; ++i) c->names.push_back(static_cast<const USER_INFO_20*>(entries)[i].usri20_name);
  return true;
}

}  // namespace

TEST_F(NetSim, HundredThousandAccountsPageToTheEndEachOnce) {
  add_accounts(L"DC1", 100000, L"member");
  Count c;
  // A controller answers at most part of a large list even to MAX_PREFERRED_LENGTH.
  ASSERT_EQ(page_users("DC1", 20, FILTER_NORMAL_ACCOUNT, kToTheEnd, &count_users20, &c), kWalkDone);
  // More than ten pages proves that the walk really resumed, which a list answered in one piece
  // would not show.
  EXPECT_GT(c.pages, 10u);
  EXPECT_EQ(c.entries, 100002u);  // Administrator, Guest and the new ones; not the trust account
  // Duplicates are searched in a sorted copy, because std::unique only compares neighbours. The
  // unsorted names are kept for the order checks that follow.
  std::vector<std::wstring> sorted = c.names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end()) << "no account twice";
  EXPECT_EQ(c.names.front(), L"Administrator");
  EXPECT_EQ(c.names.back(), L"member100000");
  // The classic walk makes its one call and fails with the controller's answer.
  Collect one;
  // The visitor is not called even though the service did return a first part: a walk that cannot
  // be completed reports no names, so a caller cannot take part of the list for all of it.
  EXPECT_EQ(walk_users("DC1", &collect, &one), kWalkFailed);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_TRUE(one.names.empty());
  // Buffers: TearDown checks that every one handed out was freed.
}

TEST_F(NetSim, PagedWalkOfTheClassicKindMakesOneCall) {
  Count c;
  // With kOneCall the walk does not resume, so a list that is not complete after the first answer
  // counts as a failure.
  EXPECT_EQ(page_users("PARTIAL", 20, FILTER_NORMAL_ACCOUNT, kOneCall, &count_users20, &c), kWalkFailed);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  // The count is read before the second walk, which uses the same service function and would add
  // its own calls.
  EXPECT_EQ(netsim::read_call_count(L"NetUserEnum"), 1u);
  Count all;
  EXPECT_EQ(page_users("PARTIAL", 20, FILTER_NORMAL_ACCOUNT, kToTheEnd, &count_users20, &all), kWalkDone);
  EXPECT_EQ(all.names, (std::vector<std::wstring>{L"Administrator", L"Guest"}));
  // This server hands out its two accounts one per page even when asked for everything, so the
  // complete walk needs two calls.
  EXPECT_EQ(all.pages, 2u);
}

// ---- levels and calls Windows has ----------------------------------------------------------

TEST_F(NetSim, LevelsWindowsAnswersAreAnswered) {
  LPBYTE buf = nullptr;
  struct Case {
    const char* what;
    NET_API_STATUS status;
  };
  std::vector<Case> cases;
  // Records a status and releases the buffer in one step. The service call is written as an
  // argument, so it has finished and set buf before the body runs. Clearing buf afterwards keeps
  // the next call from starting with a freed pointer.
  auto got = [&](const char* what, NET_API_STATUS st) {
    cases.push_back({what, st});
    NetApiBufferFree(buf);
    buf = nullptr;
  };
  for (DWORD level : {0u, 1u, 2u, 3u, 10u, 20u})
    got("NetUserGetInfo", NetUserGetInfo(L"\\\\DC1", L"Administrator", level, &buf));
  DWORD read = 0, total = 0;
  for (DWORD level : {0u, 1u, 2u, 502u}) {
    got("NetShareEnum", NetShareEnum(const_cast<LPWSTR>(L"\\\\SRV1"), level, &buf, MAX_PREFERRED_LENGTH, &read,
                                     &total, nullptr));
    got("NetShareGetInfo", NetShareGetInfo(const_cast<LPWSTR>(L"\\\\SRV1"), const_cast<LPWSTR>(L"public"), level, &buf));
  }
  for (DWORD level : {100u, 101u, 102u}) got("NetServerGetInfo", NetServerGetInfo(nullptr, level, &buf));
  got("NetGetAnyDCName", NetGetAnyDCName(L"\\\\SRV1", nullptr, &buf));
  // The statuses are judged only here, after the buffers have been released, so a wrong one does
  // not disturb the calls that follow it.
  for (const auto& c : cases) EXPECT_EQ(c.status, 0u) << c.what;

  // The record is zeroed first, so the members not set below reach the service as null or 0 and
  // not as stray memory.
  USER_INFO_1 u1{};
  u1.usri1_name = const_cast<LPWSTR>(L"level1");
  u1.usri1_priv = USER_PRIV_USER;
  u1.usri1_flags = UF_SCRIPT;
  u1.usri1_comment = const_cast<LPWSTR>(L"added at level 1");
  DWORD parm = 0;
  ASSERT_EQ(NetUserAdd(nullptr, 1, reinterpret_cast<LPBYTE>(&u1), &parm), 0u);
  USER_INFO_1008 flags{UF_SCRIPT | UF_ACCOUNTDISABLE};
  ASSERT_EQ(NetUserSetInfo(nullptr, L"level1", 1008, reinterpret_cast<LPBYTE>(&flags), &parm), 0u);
  ASSERT_EQ(NetUserGetInfo(nullptr, L"level1", 20, &buf), 0u);
  const auto* u20 = reinterpret_cast<const USER_INFO_20*>(buf);
  EXPECT_STREQ(u20->usri20_comment, L"added at level 1");
  // Level 1008 replaces the flags, and the value passed does not contain UF_NORMAL_ACCOUNT. The
  // account type comes back all the same, so 0x1 and 0x2 are read as 0x203: code that compares
  // flags for equality has to allow for it.
  EXPECT_EQ(u20->usri20_flags, static_cast<DWORD>(UF_SCRIPT | UF_ACCOUNTDISABLE | UF_NORMAL_ACCOUNT));
  NetApiBufferFree(buf);
  buf = nullptr;

  ASSERT_EQ(NetServerGetInfo(const_cast<LPWSTR>(L"\\\\DC1"), 102, &buf), 0u);
  const auto* s102 = reinterpret_cast<const SERVER_INFO_102*>(buf);
  // The server was addressed with two leading backslashes, but the record holds the bare name.
  EXPECT_STREQ(s102->sv102_name, L"DC1");
  EXPECT_EQ(s102->sv102_type, 0x100Bu);
  EXPECT_NE(s102->sv102_userpath, nullptr);
  NetApiBufferFree(buf);
  buf = nullptr;
}

TEST_F(NetSim, NewCallsKeepTheSystemsStatusCodes) {
  LPBYTE buf = nullptr;
  DWORD read = 0, total = 0;
  struct Case {
    const char* what;
    // The calls run while the table is being filled, in the order written, and share one buffer
    // variable.
    NET_API_STATUS status, expected;
  } cases[] = {
      {"NetShareGetInfo missing", NetShareGetInfo(nullptr, const_cast<LPWSTR>(L"nope"), 2, &buf),
       static_cast<DWORD>(NERR_NetNameNotFound)},
      {"NetShareGetInfo level", NetShareGetInfo(nullptr, const_cast<LPWSTR>(L"C$"), 7, &buf),
       static_cast<DWORD>(ERROR_INVALID_LEVEL)},
      {"NetGroupGetUsers missing", NetGroupGetUsers(L"\\\\DC1", L"nope", 0, &buf, MAX_PREFERRED_LENGTH, &read,
                                                    &total, nullptr),
       static_cast<DWORD>(NERR_GroupNotFound)},
      {"NetGroupGetUsers workstation", NetGroupGetUsers(nullptr, L"None", 0, &buf, MAX_PREFERRED_LENGTH, &read,
                                                        &total, nullptr),
       static_cast<DWORD>(NERR_NotPrimary)},
      {"NetLocalGroupGetMembers missing", NetLocalGroupGetMembers(nullptr, L"nope", 3, &buf, MAX_PREFERRED_LENGTH,
                                                                  &read, &total, nullptr),
       static_cast<DWORD>(ERROR_NO_SUCH_ALIAS)},
      {"NetLocalGroupGetMembers offline", NetLocalGroupGetMembers(L"\\\\OFFLINE", L"Users", 3, &buf,
                                                                  MAX_PREFERRED_LENGTH, &read, &total, nullptr),
       static_cast<DWORD>(ERROR_BAD_NETPATH)},
      {"NetGetAnyDCName outside a domain", NetGetAnyDCName(nullptr, nullptr, &buf),
       static_cast<DWORD>(ERROR_NO_SUCH_DOMAIN)},
      {"NetGetAnyDCName untrusted", NetGetAnyDCName(L"\\\\SRV1", L"ELSEWHERE", &buf),
       static_cast<DWORD>(ERROR_NO_SUCH_DOMAIN)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.status, c.expected) << c.what;
  // None of the failing calls may leave a pointer behind, since a caller that sees an error would
  // not free it. One check after the last call is enough, because nothing here resets the
  // variable.
  EXPECT_EQ(buf, nullptr);
}

// A service that ignores the resume handle (as the simulation once did) repeats its first
// page forever: the walk stops after that page with ERROR_MORE_DATA instead of looping.
TEST_F(NetSim, AResumeHandleThatDoesNotMoveEndsTheWalk) {
  auto ignores_the_handle = [](DWORD_PTR*, LPBYTE* buf, DWORD preferred, DWORD* read, DWORD* total) {
    // The handle offered by run_pages is dropped and null is passed on, so each call would answer
    // the first page and say that more is to come. The buffer still belongs to the service, and
    // run_pages has to release it.
    return NetUserEnum(L"\\\\PARTIAL", 20, FILTER_NORMAL_ACCOUNT, buf, preferred, read, total, nullptr);
  };
  Count c;
  EXPECT_EQ(run_pages(kToTheEnd, ignores_the_handle, &count_users20, &c), kWalkFailed);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  // The first page is delivered before the missing progress is noticed, so the visitor has already
  // seen one name when the walk fails. A page visitor must therefore not take its pages for a
  // complete list until the walk returns kWalkDone.
  EXPECT_EQ(c.pages, 1u);
  EXPECT_EQ(c.names, (std::vector<std::wstring>{L"Administrator"}));
}
