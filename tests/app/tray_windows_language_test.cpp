// The tray's menu on the Windows notification area in the user's language,
// as Wine gives it to GetUserDefaultUILanguage (from LC_ALL): the real
// facility and the real server on the fake module, in this process, where
// Wine lets the menu be read. ctest runs it with nl_BE.UTF-8 and with
// fr_BE.UTF-8 (tests/app/CMakeLists.txt); in any other language it is skipped.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/tray.hpp"
#include "i18n/i18n.hpp"
#include "platform/tray_driver_windows.hpp"
#include "platform/ui_language.hpp"
#include "support/fakep11_fixture.hpp"

namespace velora::app {
namespace {

using platform::MenuLine;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;

TEST(TrayWindows, MenuAndAboutInTheUsersLanguage) {
  struct Case {
    const char* language;
    std::vector<MenuLine> menu;
    const char* about;
  } cases[] = {
      {"nl",
       {{"Status: geen kaartlezer", true}, {"", false, true}, {"Logboek openen"}, {"Configuratie openen"},
        {"Opnieuw starten"}, {"Over"}, {"Afsluiten"}},
       "Velora Helper\nVersie: "},
      {"fr",
       {{"État\u00a0: aucun lecteur", true}, {"", false, true}, {"Ouvrir le journal"}, {"Ouvrir la configuration"},
        {"Redémarrer"}, {"À propos"}, {"Quitter"}},
       "Velora Helper\nVersion\u00a0: "},
  };
  if (!platform::getEnv("DISPLAY")) GTEST_SKIP() << "no display for the notification area";
  const i18n::Choice choice = i18n::use(platform::userLanguage());
  const Case* c = nullptr;
  for (const auto& row : cases) {
    if (choice.language == row.language) c = &row;
  }
  if (c == nullptr) GTEST_SKIP() << "the user's language is " << platform::userLanguage();

  // No card reader: the status line stays as it starts.
  ASSERT_TRUE(platform::setEnv("FAKEP11_PRESET", "none"));
  config::Config cfg{"127.0.0.1:0", velora::testing::fakeModulePath(), "info"};
  auto facility = platform::newTrayFacility();
  TrayEnv env = defaultTrayEnv(*facility);
  std::promise<std::pair<std::string, std::string>> box;
  std::shared_future<std::pair<std::string, std::string>> shown = box.get_future().share();
  std::once_flag once;
  env.messageBox = [&](const std::string& title, const std::string& text) {
    std::call_once(once, [&] { box.set_value({title, text}); });
  };

  std::vector<MenuLine> menu;
  std::thread desktop([&, loop = ::GetCurrentThreadId()] {
    platform::TrayDriver driver(loop);
    // The ready hook starts the menu task once every item is in.
    if (facility->waitForClickWaiter(platform::kBound)) {
      menu = driver.openMenu();
      // About: the keys pass the greyed status line too.
      driver.choose(5);
    }
    shown.wait_for(platform::kBound);
    facility->quit();
  });
  auto r = runTrayLoop(cfg, env);
  desktop.join();
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_THAT(menu, ElementsAreArray(c->menu));
  ASSERT_EQ(shown.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "no About box";
  EXPECT_EQ(shown.get().first, "Velora Helper");
  EXPECT_THAT(shown.get().second, StartsWith(c->about));
  ASSERT_TRUE(platform::unsetEnv("FAKEP11_PRESET"));
}

}  // namespace
}  // namespace velora::app
