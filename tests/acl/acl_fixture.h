// The GoogleTest fixtures of the ACL tool's programs: the accounts the tests name, and a
// temporary tree with the in-memory descriptor store behind the tool's seam.
#pragma once

#include <gtest/gtest.h>

#include "acl_support.h"

namespace acltest {

constexpr ACCESS_MASK kF = 0x1F01FF;
constexpr ACCESS_MASK kR = 0x1200A9;
constexpr BYTE OICI = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;

class Accounts : public ::testing::Test {
 protected:
  void SetUp() override {
    system_ = sid_of(L"SYSTEM");
    users_ = sid_of(L"Users");
    everyone_ = sid_of(L"Everyone");
    admins_ = sid_of(L"Administrators");
    me_ = sid_of(user_name().c_str());
    ASSERT_FALSE(system_.empty());
    ASSERT_FALSE(users_.empty());
    ASSERT_FALSE(everyone_.empty());
    ASSERT_FALSE(admins_.empty());
    ASSERT_FALSE(me_.empty());
  }
  Bytes system_, users_, everyone_, admins_, me_;
};

class StoreTest : public Accounts {
 protected:
  TempTree tree_;
  MemoryStore store_;
};

}  // namespace acltest
