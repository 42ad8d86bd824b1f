// The tray's menu as the desktop reads it, without a bus: what each item
// shows and which events click what.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "platform/tray_menu.hpp"

namespace velora::platform {
namespace {

// Every property of a menu id as "name=value".
std::vector<std::string> properties(const MenuModel& m, int id) {
  std::vector<std::string> out;
  m.visitProperties(id, [&](const char* key, const char* type, auto value) {
    if constexpr (std::is_same_v<decltype(value), int>) {
      out.push_back(std::string(key) + "=" + type + ":" + std::to_string(value));
    } else {
      out.push_back(std::string(key) + "=" + type + ":" + value);
    }
  });
  return out;
}

class MenuModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    status_ = m_.add("Status: Card_present", MenuCommand::None);
    m_.disable(status_);
    m_.addSeparator();
    restart_ = m_.add("Restart", MenuCommand::Restart);
    quit_ = m_.add("Quit", MenuCommand::Quit);
  }
  MenuModel m_;
  MenuModel::ItemId status_ = -1, restart_ = -1, quit_ = -1;
};

TEST_F(MenuModelTest, WhatEachItemShows) {
  using V = std::vector<std::string>;
  EXPECT_EQ(properties(m_, 0), V{"children-display=s:submenu"});
  // A literal underscore is doubled, or hosts would take it for an access key.
  EXPECT_EQ(properties(m_, status_ + 1), (V{"label=s:Status: Card__present", "enabled=b:0", "visible=b:1"}));
  EXPECT_EQ(properties(m_, 2), V{"type=s:separator"});
  EXPECT_EQ(properties(m_, quit_ + 1), (V{"label=s:Quit", "enabled=b:1", "visible=b:1"}));
  EXPECT_TRUE(m_.hasMenuId(0));
  EXPECT_TRUE(m_.hasMenuId(4));
  EXPECT_FALSE(m_.hasMenuId(5));
  EXPECT_FALSE(m_.hasMenuId(-1));
  EXPECT_FALSE(m_.hasItem(0)) << "the root is no item";
}

TEST_F(MenuModelTest, WhatAnEventClicks) {
  struct Case {
    int id;
    const char* event;
    std::optional<MenuModel::ItemId> item;
  } cases[] = {
      {4, "clicked", 3},            // Quit
      {3, "clicked", 2},            // Restart
      {4, "hovered", std::nullopt},  // only clicks count
      {1, "clicked", std::nullopt},  // the greyed status line
      {2, "clicked", std::nullopt},  // the separator
      {0, "clicked", std::nullopt},  // the root
      {5, "clicked", std::nullopt},  // beyond the last item
  };
  for (const auto& c : cases) EXPECT_EQ(m_.clickTarget(c.id, c.event), c.item) << c.id << " " << c.event;
}

TEST_F(MenuModelTest, ChangesAndCommands) {
  // Only a real change is reported, so that the hosts are told only then.
  EXPECT_FALSE(m_.disable(status_));
  EXPECT_FALSE(m_.disable(99));
  EXPECT_TRUE(m_.setTitle(status_, "Status: No reader"));
  EXPECT_FALSE(m_.setTitle(status_, "Status: No reader"));
  EXPECT_FALSE(m_.setTitle(-1, "x"));
  EXPECT_EQ(m_.itemFor(MenuCommand::Restart), restart_);
  EXPECT_EQ(m_.itemFor(MenuCommand::About), std::nullopt);
  const auto before = m_.revision();
  m_.nextRevision();
  EXPECT_EQ(m_.revision(), before + 1);
}

}  // namespace
}  // namespace velora::platform
