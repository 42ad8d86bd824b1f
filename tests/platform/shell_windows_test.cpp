// The Windows process-shell facilities in this process: the single-instance
// mutexes, the host facts from the registry and version resources, and the
// notification-area facility with its menu (which needs a display: the test
// lane runs Wine on a virtual X server).
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/hostinfo.hpp"
#include "platform/platform.hpp"
#include "platform/tray.hpp"
#include "platform/tray_driver_windows.hpp"
#include "platform/wide.hpp"

namespace velora::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using Clock = std::chrono::steady_clock;


TEST(SingleInstance, SecondClaimSeesTheFirst) {
  std::string name = "velora-test-singleton-" + std::to_string(::GetCurrentProcessId());
  EXPECT_FALSE(alreadyRunning(name)) << "nobody holds the name yet";
  EXPECT_TRUE(alreadyRunning(name)) << "this process holds it now";

  // The global name taken by someone else leaves the local one unused: the
  // answer is still "running".
  std::string other = name + "-other";
  HANDLE held = ::CreateMutexW(nullptr, FALSE, widen("Global\\" + other).c_str());
  ASSERT_NE(held, nullptr);
  EXPECT_TRUE(alreadyRunning(other));
  ::CloseHandle(held);
}

std::string systemDir() {
  wchar_t dir[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  return narrow(std::wstring_view(dir, n));
}

TEST(HostInfoWindows, SmartCardLibraryVersionFromItsResource) {
  std::string scard = smartCardLibraryPath();
  EXPECT_EQ(scard, systemDir() + "\\winscard.dll");
  std::string version = fileVersion(scard);
  ASSERT_THAT(version, MatchesRegex("\\d+\\.\\d+\\.\\d+\\.\\d+"));

  // Spelled differently, the same file; the version is read from the
  // cleaned path only.
  std::string dir = systemDir();
  std::string slashed = dir;
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  for (const std::string& path : {slashed + "/winscard.dll", dir + "\\.\\winscard.dll",
                                  dir + "\\..\\" + dir.substr(dir.find_last_of('\\') + 1) + "\\\\winscard.dll"}) {
    EXPECT_EQ(fileVersion(path), version) << path;
  }
}

TEST(HostInfoWindows, FilesWithoutVersionAreUnknown) {
  wchar_t tmp[MAX_PATH];
  ::GetTempPathW(MAX_PATH, tmp);
  std::string text = narrow(tmp) + "velora-no-version-" + std::to_string(::GetCurrentProcessId()) + ".dll";
  std::ofstream(widen(text).c_str()) << "not a module";
  for (const std::string& path : {text, text + ".missing", std::string("C:\\no\\such\\folder\\x.dll")}) {
    EXPECT_EQ(fileVersion(path), "unknown") << path;
  }
  ::DeleteFileW(widen(text).c_str());
}

// The display version is set, then removed again, in this test prefix's
// registry; the product name and build number are Wine's own.
TEST(HostInfoWindows, OsVersionFromTheRegistry) {
  HKEY key = nullptr;
  ASSERT_EQ(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0,
                            KEY_QUERY_VALUE | KEY_SET_VALUE, &key),
            ERROR_SUCCESS);
  const wchar_t value[] = L"22H2";
  ASSERT_EQ(::RegSetValueExW(key, L"DisplayVersion", 0, REG_SZ, reinterpret_cast<const BYTE*>(value), sizeof value),
            ERROR_SUCCESS);
  auto withDisplay = osVersionParts();
  ::RegDeleteValueW(key, L"DisplayVersion");
  auto without = osVersionParts();
  // A value of another type counts as missing.
  DWORD number = 22;
  ::RegSetValueExW(key, L"DisplayVersion", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
  auto notText = osVersionParts();
  ::RegDeleteValueW(key, L"DisplayVersion");
  ::RegCloseKey(key);

  ASSERT_EQ(withDisplay.size(), 3u);
  EXPECT_THAT(withDisplay[0], HasSubstr("Windows"));
  EXPECT_EQ(withDisplay[1], "Version 22H2");
  EXPECT_THAT(withDisplay[2], MatchesRegex("Build \\d+"));
  EXPECT_THAT(without, ElementsAre(withDisplay[0], "", withDisplay[2]));
  EXPECT_EQ(notText, without);
}

// ---- The notification-area facility ---------------------------------------------

bool haveDisplay() { return getEnv("DISPLAY").has_value(); }

class TrayFacilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveDisplay()) GTEST_SKIP() << "no display for the notification area";
  }
};

TEST_F(TrayFacilityTest, MenuShowsItemsAndDeliversClicks) {
  auto tray = newTrayFacility();
  std::vector<MenuLine> first, second;
  std::optional<TrayFacility::ItemId> chosen, afterEscape;
  TrayFacility::ItemId restart = -1;
  int exits = 0;
  TrayDriver driver(::GetCurrentThreadId());

  tray->run(
      [&] {
        auto status = tray->addItem("Status: No reader", "", MenuCommand::None);
        tray->disableItem(status);
        tray->addSeparator();
        tray->addItem("Open log", "", MenuCommand::OpenLog);
        restart = tray->addItem("Restart", "", MenuCommand::Restart);
        tray->addItem("Quit", "", MenuCommand::Quit);
        tray->setTooltip("Velora Helper");
        // Bytes that are no ICO file, or one whose image lies past its end,
        // change nothing.
        const unsigned char notIco[] = {1, 2, 3};
        unsigned char lying[22] = {0, 0, 1, 0, 1, 0, 64, 64, 0, 0, 1, 0, 32, 0, 0xFF, 0xFF, 0, 0, 22, 0, 0, 0};
        tray->setIcon(notIco);
        tray->setIcon(lying);

        // A click with nobody waiting is dropped: Escape first, then a
        // waiter, then the real choice.
        first = driver.openMenu();
        driver.choose(0);
        auto waiter = std::async(std::launch::async, [&] { return tray->waitClick(); });
        EXPECT_TRUE(tray->waitForClickWaiter(kBound));
        driver.openMenu();
        // The keys pass the grayed status line (it can be highlighted, not
        // chosen); the separator is skipped.
        driver.choose(3);
        if (waiter.wait_for(kBound) != std::future_status::ready) tray->quit();  // a lost click
        chosen = waiter.get();

        tray->setItemTitle(status, "Status: Card present");
        second = driver.openMenu();
        driver.choose(0);
        tray->quit();
        afterEscape = tray->waitClick();
      },
      [&] { ++exits; });

  EXPECT_THAT(first, ElementsAre(MenuLine{"Status: No reader", true, false}, MenuLine{"", false, true},
                                 MenuLine{"Open log"}, MenuLine{"Restart"}, MenuLine{"Quit"}));
  EXPECT_EQ(chosen, restart);
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second[0], (MenuLine{"Status: Card present", true, false}));
  EXPECT_EQ(afterEscape, std::nullopt) << "waitClick ends with the facility";
  EXPECT_EQ(exits, 1);
}

TEST_F(TrayFacilityTest, EndOfSessionRunsTheExitHookOnce) {
  auto tray = newTrayFacility();
  std::vector<std::string> events;
  TrayDriver driver(::GetCurrentThreadId());
  tray->run(
      [&] {
        HWND w = driver.window();
        // Log-off: the system asks, then ends the session; the hook must
        // have run by the time WM_ENDSESSION returns.
        EXPECT_EQ(::SendMessageW(w, WM_QUERYENDSESSION, 0, 0), TRUE);
        ::SendMessageW(w, WM_ENDSESSION, TRUE, 0);
        events.push_back("ended");
        EXPECT_EQ(tray->waitClick(), std::nullopt);
        tray->quit();
      },
      [&] { events.push_back("exit hook"); });
  EXPECT_THAT(events, ElementsAre("exit hook", "ended"));
}

}  // namespace
}  // namespace velora::platform
