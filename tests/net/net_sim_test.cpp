// The call layer against the simulated network, without Lua: probe levels, walk results,
// visitors stopping, and every buffer of the service given back on every path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/net_layer.h"
#include "net/net_ops.h"
#include "world.h"

using namespace karvo;
using namespace karvo::net;

namespace {

class NetSim : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each case has its own partition: the cases run in parallel processes.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string("gtest-") + info->test_suite_name() + "-" + info->name();
    SetEnvironmentVariableA("KARVO_NETSIM_STATE", name.c_str());
    netsim::reset_partition();
  }
  void TearDown() override {
    EXPECT_EQ(netsim::read_counter(L"Allocated"), netsim::read_counter(L"Freed"));
    EXPECT_EQ(netsim::read_counter(L"BadFrees"), 0u);
    netsim::reset_partition();
  }
};

struct Collect {
  std::vector<std::string> names;
  size_t stop_after = 0;  // 0: never stop
};

int collect(const char* name, void* context) noexcept {
  auto* c = static_cast<Collect*>(context);
  c->names.push_back(name ? name : "(null)");
  return c->stop_after && c->names.size() >= c->stop_after ? 0 : 1;
}

int collect_share(const char* name, const char* path, const char* type, void* context) noexcept {
  auto* c = static_cast<Collect*>(context);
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
    bool cls = !c.server_class;
    ASSERT_TRUE(probe_server(s.get(), cls)) << (c.server ? c.server : "(local)");
    EXPECT_EQ(cls, c.server_class) << (c.server ? c.server : "(local)");
  }
  server_arg offline("OFFLINE");
  bool cls = false;
  EXPECT_FALSE(probe_server(offline.get(), cls));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_NETPATH));
}

TEST_F(NetSim, WalkVisitsAllStopsOrFails) {
  Collect all;
  EXPECT_EQ(walk_groups("DC1", 0, &collect, &all), kWalkDone);
  EXPECT_EQ(all.names, (std::vector<std::string>{"Domain Users", "Domain Admins"}));
  Collect one;
  one.stop_after = 1;
  EXPECT_EQ(walk_users(nullptr, &collect, &one), kWalkStopped);
  EXPECT_EQ(one.names.size(), 1u);
  Collect none;
  EXPECT_EQ(walk_users("OFFLINE", &collect, &none), kWalkFailed);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_NETPATH));
  EXPECT_TRUE(none.names.empty());
}

TEST_F(NetSim, EmptyEnumerationSucceedsWithoutVisits) {
  ASSERT_TRUE(net_user_add(nullptr, "loner", nullptr, UserFields{}));
  Collect c;
  EXPECT_EQ(walk_user_groups(nullptr, "loner", 1, &collect, &c), kWalkDone);
  EXPECT_TRUE(c.names.empty());
}

TEST_F(NetSim, ShareWalkNamesBaseTypes) {
  Collect c;
  EXPECT_EQ(walk_shares(nullptr, &collect_share, &c), kWalkDone);
  EXPECT_EQ(c.names, (std::vector<std::string>{"ADMIN$|C:\\windows|FOLDER", "C$|C:\\|FOLDER", "IPC$||IPC"}));
  Collect stop;
  stop.stop_after = 2;
  EXPECT_EQ(walk_shares("SRV1", &collect_share, &stop), kWalkStopped);
}

TEST_F(NetSim, OperationsLeaveTheStatusAsLastError) {
  EXPECT_FALSE(net_user_delete(nullptr, "ghost"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NERR_UserNotFound));
  EXPECT_TRUE(net_group_add("DC1", 0, "Ops", "operators"));
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_FALSE(net_group_add("DC1", 0, "Ops", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NERR_GroupExists));
  unique_cstr comment;
  EXPECT_TRUE(net_group_get_comment("DC1", 0, "ops", comment));
  EXPECT_STREQ(comment.get(), "operators");
  EXPECT_FALSE(net_group_get_comment("DC1", 1, "Ops", comment));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SUCH_ALIAS));
  EXPECT_FALSE(net_share_delete(nullptr, "nope"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NERR_NetNameNotFound));
}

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
  EXPECT_STREQ(pdc.get(), "DC1");
  unique_cstr none(net_get_dc_name(nullptr, nullptr));
  EXPECT_FALSE(none);
  EXPECT_EQ(GetLastError(), 2453u);
}
