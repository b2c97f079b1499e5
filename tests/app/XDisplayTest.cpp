// The X displays that tests start for themselves: several started at the same moment, as the
// tests that run side by side start theirs, are each a server of their own.
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/ChildProgram.h"

namespace {

TEST(XDisplayTest, DisplaysStartedAtTheSameMomentAreEachTheirOwn) {
  constexpr int kDisplays = 6;
  std::vector<std::unique_ptr<test::XDisplay>> displays(kDisplays);
  std::vector<std::string> why(kDisplays);
  std::vector<std::thread> starters;
  for (int i = 0; i < kDisplays; ++i)
    starters.emplace_back([&, i] { displays[static_cast<std::size_t>(i)] = test::XDisplay::start(&why[static_cast<std::size_t>(i)]); });
  for (auto& starter : starters) starter.join();

  std::set<std::string> names;
  for (int i = 0; i < kDisplays; ++i) {
    const auto& display = displays[static_cast<std::size_t>(i)];
    ASSERT_TRUE(display) << why[static_cast<std::size_t>(i)];
    names.insert(display->name());
    xcb_connection_t* connection = xcb_connect(display->name().c_str(), nullptr);
    EXPECT_FALSE(xcb_connection_has_error(connection)) << display->name();
    xcb_disconnect(connection);
  }
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kDisplays)) << "two tests would share one screen";
}

}  // namespace
