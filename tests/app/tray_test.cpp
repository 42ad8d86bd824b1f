// The tray on a fake facility, hand-driven tickers and the fake PKCS#11
// module: what it shows, what it logs, and how the menu drives the server.
// The fake module tells no slot events unless asked, so the card events come
// from the poll, tick by tick.
#include "app/tray.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>

#include "httpserver/server.hpp"
#include "httpserver/test_client.hpp"
#include "httpserver/transport.hpp"
#include "p11/client.hpp"
#include "platform/platform.hpp"
#include "logging/logging.hpp"
#include "support/fakep11_fixture.hpp"
#include "tray_fakes.hpp"

namespace velora::app {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::FakeTray;
using testing::Gate;
using testing::kBound;
using testing::TickControl;

// The log lines without their date and time, and each message box as
// "box: <text>", in one sequence so that their order shows.
class TrayTest : public velora::testing::FakeP11Test {
 protected:
  // The sink lambda captures this and may be called from the tray's threads, so it goes through
  // the locked record(). substr(20) cuts the date and time: a stamped line comes out as "[info]
  // version: 0.4.0" with its newline still on the end. The expected texts of this fixture rely on
  // that fixed width of 20.
  void SetUp() override {
    FakeP11Test::SetUp();
    logging::setSinkForTesting([this](std::string_view line) { record(std::string(line.substr(20))); });
  }
  void TearDown() override {
    if (runner_.joinable()) {  // a test that failed half-way
      // A box callback may still be blocked on this gate. It has to open before quit and join, or
      // the join would wait for a dismissal that no longer comes. Leaving the thread unjoined is
      // no option either: destroying a joinable std::thread ends the whole process.
      boxDismissed_.open();
      tray_.quit();
      runner_.join();
    }
    // Only after the join, since the loop logs through a sink that points into this fixture. The
    // level is process-wide and the log file tests change it, so it is put back for the tests that
    // follow.
    logging::setSinkForTesting(nullptr);
    logging::SetLevel("info");
    FakeP11Test::TearDown();
  }

  // In English whatever the machine's language: these tests read the texts.
  config::Config cfg(std::string addr = "127.0.0.1:0") {
    config::Config c{std::move(addr), velora::testing::fakeModulePath(), "info"};
    c.Language = "en";
    return c;
  }

  // The callbacks keep a pointer to the fixture and may run on the tray's threads while the test
  // thread reads the results. Tests copy this environment and replace single callbacks before they
  // call start().
  TrayEnv env() {
    TrayEnv e;
    e.facility = &tray_;
    e.messageBox = [this](const std::string& title, const std::string& text) {
      EXPECT_EQ(title, "Velora Helper");
      record("box: " + text);
      // rfind with position 0 is a prefix test. The empty check comes first because an empty
      // prefix matches every text and would hold every box.
      if (!holdBoxStartingWith_.empty() && text.rfind(holdBoxStartingWith_, 0) == 0) {
        // The text was recorded above, before this gate opens, so a test that has passed
        // boxShown_.wait() finds the box in events().
        boxShown_.open();
        EXPECT_TRUE(boxDismissed_.wait());
      }
    };
    e.openInEditor = [this](const std::string& path) { record("edit: " + path); };
    e.newTicker = [this](std::chrono::milliseconds period) { return ticks_.make(period); };
    e.logPath = "logs/velora-helper.log";
    e.configPath = "velora-helper/config.json";
    return e;
  }

  // The configuration is stored in the fixture because the loop runs on after this call has
  // returned. The environment moves into the lambda, which is mutable so that it can be moved on
  // into the loop.
  void start(config::Config c, TrayEnv e) {
    config_ = std::move(c);
    runner_ = std::thread([this, e = std::move(e)]() mutable { result_ = runTrayLoop(config_, std::move(e)); });
  }
  // The join is what makes result_ readable here: the runner thread writes it as its last act. To
  // be called once per start(), after something has ended the loop; TearDown then finds nothing
  // left to join.
  Result<void> finish() {
    runner_.join();
    return *result_;
  }
  // The ready hook has set everything up and the menu task listens.
  void waitReady() {
    ASSERT_TRUE(tray_.waitForClickWaiter(kBound));
    ASSERT_TRUE(ticks_.waitPolling());
  }

  // The lock ends with the inner block, before the notification, so a woken waiter does not run
  // straight into a mutex that is still held.
  void record(std::string event) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(event));
    }
    cv_.notify_all();
  }
  // Returns a copy, so a test can search it at leisure while other threads go on recording.
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The predicate looks through everything recorded so far before it sleeps, so an event that came
  // before the call counts as well. False means that kBound passed without a match.
  bool waitEvent(const std::string& part) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kBound, [&] {
      for (const auto& e : events_) {
        if (e.find(part) != std::string::npos) return true;
      }
      return false;
    });
  }
  // Counts the events that contain the text, not its occurrences: each comparison adds 0 or 1.
  int count(const std::string& part) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& e : events_) n += e.find(part) != std::string::npos;
    return n;
  }

  FakeTray tray_;
  TickControl ticks_;
  // Read by the box callback without a lock, so a test sets it before it triggers the box it wants
  // to hold. While it is empty, no box blocks.
  std::string holdBoxStartingWith_;
  Gate boxShown_, boxDismissed_;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  config::Config config_;
  std::thread runner_;
  std::optional<Result<void>> result_;
};

// Without a card this is an empty reader. The id 1 is the one that insertToken(1, ...) and
// removeToken(1) refer to.
fakep11::Slot reader(std::optional<fakep11::Token> card = std::nullopt) {
  fakep11::Slot s;
  s.id = 1;
  s.description = "Reader";
  s.token = std::move(card);
  return s;
}

TEST_F(TrayTest, ReadySetsUpTheMenuAndTheStatusFollowsTheCardEvents) {
  fake().setSlots({});
  start(cfg(), env());
  waitReady();
  const TrayIcons icons = loadIcons();

  std::vector<std::string> titles;
  for (const auto& item : tray_.items()) {
    titles.push_back(item.title);
    EXPECT_EQ(item.tooltip, "");
    EXPECT_EQ(item.enabled, item.title.rfind("Status:", 0) != 0) << item.title;
  }
  EXPECT_THAT(titles, ElementsAre("Status: No reader", "-", "Open log", "Open config", "Restart", "About", "Quit"));
  EXPECT_EQ(tray_.tooltip(), "Velora Helper\nStatus: No reader");
  EXPECT_EQ(tray_.icon(), icons.noReader.data());
  // The status of the start is shown (and logged) at once; the module tells
  // no slot events, so changes come from the poll, two seconds apart.
  EXPECT_EQ(ticks_.period(), std::chrono::seconds(2));
  EXPECT_EQ(count("status changed"), 1);
  EXPECT_THAT(events(), Contains("[info] status changed: No reader\n"));

  struct Step {
    const char* what;
    std::function<void()> change;
    std::string title;
    const unsigned char* icon;
    bool shown;  // icon, title and tooltip set again, and a line logged
  } steps[] = {
      {"unchanged: nothing set again, no line", [] {}, "Status: No reader", icons.noReader.data(), false},
      {"reader plugged in", [&] { fake().setSlots({reader()}); }, "Status: Reader, no card", icons.noCard.data(),
       true},
      {"card inserted", [&] { fake().insertToken(1, fakep11::belgianCard("1")); }, "Status: Card present",
       icons.cardReady.data(), true},
      {"card taken out", [&] { fake().removeToken(1); }, "Status: Reader, no card", icons.noCard.data(), true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.change();
    int iconSets = tray_.iconSets(), titleSets = tray_.titleSets(), lines = count("status changed");
    ASSERT_TRUE(ticks_.tick());
    EXPECT_EQ(tray_.title(0), s.title);
    EXPECT_EQ(tray_.icon(), s.icon);
    EXPECT_EQ(tray_.tooltip(), "Velora Helper\n" + s.title);
    EXPECT_EQ(tray_.iconSets(), iconSets + (s.shown ? 1 : 0));
    EXPECT_EQ(tray_.titleSets(), titleSets + (s.shown ? 1 : 0));
    EXPECT_EQ(count("status changed"), lines + (s.shown ? 1 : 0));
    // Other tasks (the listen task) log too: no order between them is assumed.
    if (s.shown) {
      EXPECT_THAT(events(), Contains("[info] status changed: " + s.title.substr(8) + "\n"));
    }
  }

  tray_.clickWhenListening("Quit");
  EXPECT_TRUE(finish());
  EXPECT_TRUE(tray_.exitRan());
  EXPECT_FALSE(fake().initialized()) << "the server's client is closed";
}

// A module that tells its slot events: the tray follows them with no tick.
TEST_F(TrayTest, WithSlotEventsTheIconFollowsTheCardWithoutPolling) {
  fake().setSlots({reader()});
  fake().setSlotEvents(fakep11::SlotEvents::Blocking);
  start(cfg(), env());
  ASSERT_TRUE(tray_.waitForClickWaiter(kBound));
  ASSERT_TRUE(fake().waitSlotEventWaiter(kBound));
  EXPECT_EQ(tray_.title(0), "Status: Reader, no card");
  fake().insertToken(1, fakep11::belgianCard("1"));
  ASSERT_TRUE(tray_.waitTitle(0, "Status: Card present"));
  EXPECT_EQ(tray_.icon(), loadIcons().cardReady.data());
  fake().removeToken(1);
  ASSERT_TRUE(tray_.waitTitle(0, "Status: Reader, no card"));
  EXPECT_EQ(ticks_.period(), std::chrono::milliseconds(0)) << "no poll was started";
  tray_.clickWhenListening("Quit");
  EXPECT_TRUE(finish());
}

// Without a key, the menu says what to provide, greyed, under the status line.
TEST_F(TrayTest, AWarningIsAGreyedLineUnderTheStatus) {
  fake().setSlots({});
  TrayEnv e = env();
  e.statusWarning = "No key: provision /k/key-shares.json or set VELORA_HELPER_AES_KEY_B64";
  start(cfg(), e);
  waitReady();
  auto items = tray_.items();
  // Stops the test before items[1] and items[2] are indexed. Without a warning the separator sits
  // at index 1; the warning takes that place and pushes it to 2.
  ASSERT_GE(items.size(), 3u);
  EXPECT_EQ(items[1].title, e.statusWarning);
  EXPECT_FALSE(items[1].enabled);
  EXPECT_EQ(items[2].title, "-");
  tray_.clickWhenListening("Quit");
  EXPECT_TRUE(finish());
}

// The loop ends by itself when the first start fails, so there is no waitReady() and no Quit: the
// menu never appears and finish() just joins.
TEST_F(TrayTest, FirstStartFailureIsShownLoggedAndReturned) {
  config::Config c = cfg();
  c.ModulePath = "/nonexistent/module.so";
  start(c, env());
  auto r = finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "pkcs11: pkcs11: failed to load module");
  // The box first; the line once it is dismissed.
  // With what the person can do about it: the path, the reason, the way out.
  const std::string advice =
      "Could not load the PKCS#11 module \"/nonexistent/module.so\": no such file. Install the eID middleware, or "
      "pass -module-path.";
  // ElementsAre fixes the whole sequence, so an extra line fails the test too. The box carries the
  // error and the advice in one text, while the log gets them as two separate lines.
  EXPECT_THAT(events(), ElementsAre("[info] version: 0.4.0\n",
                                    "box: Startup failed: pkcs11: pkcs11: failed to load module\n" + advice,
                                    "[error] startup failed: pkcs11: pkcs11: failed to load module\n",
                                    "[error] " + advice + "\n"));
  // The menu, the icon and the tooltip are still untouched, which shows that the set-up for a
  // ready tray did not run. The exit hook below runs all the same.
  EXPECT_TRUE(tray_.items().empty());
  EXPECT_EQ(tray_.icon(), nullptr);
  EXPECT_EQ(tray_.tooltip(), "");
  EXPECT_TRUE(tray_.exitRan());
}

TEST_F(TrayTest, RestartShowsTheClosedClientUntilTheNewServerRuns) {
  fake().setSlots({reader(fakep11::belgianCard("1"))});
  Gate oldStopped, resume;
  std::atomic<int> starts{0};
  TrayEnv e = env();
  e.startServer = [&](const config::Config& c, const TickerFactory& t) {
    if (++starts == 2) {
      oldStopped.open();
      EXPECT_TRUE(resume.wait());
    }
    return startServer(c, {}, t);
  };
  start(cfg(), e);
  waitReady();
  ASSERT_EQ(tray_.title(0), "Status: Card present");

  tray_.clickWhenListening("Restart");
  ASSERT_TRUE(oldStopped.wait());
  // The old server's card events end with its closed client: no reader, and
  // no error, since that is what a restart does.
  EXPECT_EQ(tray_.title(0), "Status: No reader");
  EXPECT_THAT(events(), Contains("[info] status changed: No reader\n"));
  EXPECT_EQ(count("status check"), 0);

  resume.open();
  ASSERT_TRUE(tray_.waitForClickWaiter(kBound));  // the restart is over
  EXPECT_EQ(tray_.title(0), "Status: Card present");
  EXPECT_EQ(count("box:"), 0);

  tray_.clickWhenListening("Quit");
  EXPECT_TRUE(finish());
  EXPECT_FALSE(fake().initialized());
}

TEST_F(TrayTest, FailedRestartLeavesNoServerAndQuitStopsNothing) {
  fake().setSlots({reader(fakep11::belgianCard("1"))});
  std::atomic<int> stops{0};
  TrayEnv e = env();
  e.stopServer = [&](const std::shared_ptr<ServerHandle>& h, std::chrono::milliseconds t) {
    if (h) stops++;
    return stopServer(h, t);
  };
  start(cfg(), e);
  waitReady();
  ASSERT_TRUE(ticks_.tick());

  fake().failCall("C_Initialize", 1, CKR_GENERAL_ERROR);
  tray_.clickWhenListening("Restart");
  ASSERT_TRUE(tray_.waitForClickWaiter(kBound));
  EXPECT_THAT(events(), Contains(HasSubstr("box: Restart failed: pkcs11: pkcs11 initialize: ")));
  EXPECT_EQ(count("[error]"), 0) << "the failure is not logged";
  EXPECT_EQ(stops, 1);

  // No server, so nothing follows the card and nothing is asked of it.
  EXPECT_EQ(tray_.title(0), "Status: No reader");
  EXPECT_EQ(count("status check"), 0);

  tray_.clickWhenListening("Quit");
  EXPECT_TRUE(finish());
  EXPECT_EQ(stops, 1) << "nothing left to stop";
}

TEST_F(TrayTest, ServerFailureIsReportedAndTheTrayKeepsPolling) {
  // A real server takes a port of the system's choice. The tray is then given that same address,
  // so its own listen fails while the rest of its start succeeds.
  httpserver::HttpServer occupant("127.0.0.1:0", [](const httpserver::Request&, httpserver::Response&) {});
  // ListenAndServe blocks until Shutdown, so it needs a thread of its own, and the join at the end
  // has to come after the Shutdown.
  std::thread serving([&] { (void)occupant.ListenAndServe(); });
  auto port = occupant.WaitListening();
  ASSERT_TRUE(port);
  std::string addr = "127.0.0.1:" + std::to_string(*port);

  fake().setSlots({reader()});
  // The box stays open until the tray closes it: Quit must not wait for the
  // user to dismiss it.
  holdBoxStartingWith_ = "HTTP server failed: ";
  TrayEnv e = env();
  e.closeMessageBoxes = [this] {
    record("boxes closed");
    boxDismissed_.open();
  };
  start(cfg(addr), std::move(e));
  ASSERT_TRUE(boxShown_.wait());
  ASSERT_TRUE(waitEvent("box: HTTP server failed: "));
  // One snapshot, taken while the box is still held open. Both searches run over the same vector,
  // so comparing the two iterators compares positions: the error line must come before the box.
  auto all = events();
  auto line = std::find_if(all.begin(), all.end(), [](auto& e) { return e.rfind("[error] http server error: ", 0) == 0; });
  auto box = std::find_if(all.begin(), all.end(), [](auto& e) { return e.rfind("box: HTTP server failed: ", 0) == 0; });
  ASSERT_NE(line, all.end());
  EXPECT_LT(line, box);
  EXPECT_THAT(*box, HasSubstr("listen tcp " + addr));

  // The card client stays open: the reader still shows.
  waitReady();
  ASSERT_TRUE(ticks_.tick());
  EXPECT_EQ(tray_.title(0), "Status: Reader, no card");

  tray_.clickWhenListening("Quit");
  EXPECT_TRUE(finish());
  // Quit closed the held box through closeMessageBoxes, which opened the gate; nothing else in
  // this test opens it.
  EXPECT_EQ(count("boxes closed"), 1);
  EXPECT_TRUE(occupant.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  serving.join();
}

TEST_F(TrayTest, MenuActionsAndClicksDroppedWhileBusy) {
  start(cfg(), env());
  waitReady();

  tray_.clickWhenListening("Open log");
  ASSERT_TRUE(waitEvent("edit: logs/velora-helper.log"));
  tray_.clickWhenListening("Open config");
  ASSERT_TRUE(waitEvent("edit: velora-helper/config.json"));

  // The about text starts with the line "Velora Helper", so the prefix including the newline picks
  // out this box alone.
  holdBoxStartingWith_ = "Velora Helper\n";
  tray_.clickWhenListening("About");
  ASSERT_TRUE(boxShown_.wait());
  // The menu task waits for the box: these clicks are lost, not queued.
  EXPECT_FALSE(tray_.click("Quit"));
  EXPECT_FALSE(tray_.click("Restart"));
  boxDismissed_.open();

  tray_.clickWhenListening("Quit");
  EXPECT_TRUE(finish());
  EXPECT_THAT(events(), Contains("box: " + aboutText("0.4.0")));
  // The version line is written once for each server start, which makes its count a measure of how
  // many starts there were.
  EXPECT_EQ(count("[info] version:"), 1) << "the lost Restart did not run";
}

// Keeps the handle of every server the tray starts, so a test can reach its
// port and card client.
TrayEnv keepHandles(TrayEnv e, std::mutex& mu, std::vector<std::shared_ptr<ServerHandle>>& handles) {
  e.startServer = [&mu, &handles](const config::Config& c, const TickerFactory& t) {
    auto h = startServer(c, {}, t);
    if (h) {
      std::lock_guard lock(mu);
      handles.push_back(*h);
    }
    return h;
  };
  return e;
}

TEST_F(TrayTest, RestartsLeaveNoThreadsBehind) {
  fake().setSlots({reader(fakep11::belgianCard("1"))});
  start(cfg(), env());
  waitReady();
  auto restart = [&] {
    tray_.clickWhenListening("Restart");
    ASSERT_TRUE(tray_.waitForClickWaiter(kBound));  // the restart is over
  };
  restart();
  // Measured after one full restart, so threads that appear once and then stay are part of the
  // baseline. One leaked thread per restart would then give settled + 5 and fail, while two stray
  // system threads give settled + 2 and pass.
  const std::size_t settled = platform::threadCount();
  for (int i = 0; i < 5; ++i) restart();
  // Fewer than one more per restart: the system's own threads (Wine's) may
  // come and go, a watcher or worker left behind by each restart may not.
  EXPECT_LT(platform::threadCount(), settled + 5);
  // One first start, one restart to settle and five in the loop make 7.
  EXPECT_EQ(count("[info] version:"), 7);
  tray_.clickWhenListening("Quit");
  EXPECT_TRUE(finish());
}

// A signature waits for its PIN: the card lock is held until the user
// answers. A restart waits for it while the old server keeps answering;
// Quit does not wait.
TEST_F(TrayTest, RestartWaitsForTheCardWhileHealthAnswersAndQuitDoesNot) {
  fake().setSlots({reader(fakep11::belgianCard("1"))});
  std::mutex mu;
  std::vector<std::shared_ptr<ServerHandle>> handles;
  start(cfg(), keepHandles(env(), mu, handles));
  waitReady();
  std::shared_ptr<ServerHandle> first;
  {
    std::lock_guard lock(mu);
    first = handles.at(0);
  }
  auto port = first->httpSrv->WaitListening();
  ASSERT_TRUE(port);

  auto sign = [&](std::shared_ptr<card::CardClient> client) {
    fake().blockNextSign();
    std::thread t([client] {
      const std::vector<unsigned char> msg = {'h', 'i'};
      (void)client->Sign(p11::AuthKeyID, msg, "SHA256", false);
    });
    EXPECT_TRUE(fake().waitSignEntered(kBound));
    return t;
  };

  std::thread signing = sign(first->p11c);
  tray_.clickWhenListening("Restart");
  // The menu task now waits for the card; the old server still serves.
  httpserver::testing::TestClient c(*port);
  c.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(c.read().status, 200);
  EXPECT_EQ(count("[info] version:"), 1);
  fake().releaseSign();
  signing.join();
  ASSERT_TRUE(tray_.waitForClickWaiter(kBound));
  EXPECT_EQ(count("[info] version:"), 2) << "restarted once the card was free";

  std::shared_ptr<ServerHandle> second;
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(handles.size(), 2u);
    second = handles[1];
  }
  signing = sign(second->p11c);
  tray_.clickWhenListening("Quit");
  auto done = std::async(std::launch::async, [&] { return finish(); });
  // Bounded by the stop timeout, not by the PIN prompt.
  ASSERT_EQ(done.wait_for(kStopTimeout * 3), std::future_status::ready);
  EXPECT_TRUE(done.get());
  EXPECT_TRUE(cardCallLeftRunning());
  EXPECT_EQ(count("stop: a card call is still running"), 1);
  fake().releaseSign();
  signing.join();
}

TEST(TrayParts, AboutTextHasNineLines) {
  std::string text = aboutText("0.4.0");
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // getline yields the same number of lines with or without a newline at the very end, so the
  // count cannot show one. The last check of this test covers that.
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], "Velora Helper");
  EXPECT_EQ(lines[1], "Version: 0.4.0");
  EXPECT_THAT(lines[3], HasSubstr("\"AS IS\""));
  EXPECT_NE(text.back(), '\n');
}

TEST(TrayParts, MessageWithNulShowsNoBox) {
  // The lengths 8 and 7 are given explicitly to keep the NUL in the string; built from the bare
  // literal, "bad\0text" would end after "bad" and be an ordinary text. A NUL in either the title
  // or the text is enough to suppress the box.
  struct Case {
    std::string title, text;
    bool shown;
  } cases[] = {
      {"Velora Helper", "Restart failed: x", true},
      {"Velora Helper", std::string("bad\0text", 8), false},
      {std::string("Velora\0", 7), "text", false},
  };
  for (const auto& c : cases) {
    bool shown = false;
    showAboutMessage([&](const std::string&, const std::string&) { shown = true; }, c.title, c.text);
    EXPECT_EQ(shown, c.shown) << c.text;
  }
}

TEST(TrayParts, IconOnlyForAKnownStatusWithAPicture) {
  FakeTray tray;
  const unsigned char pic[] = {1};
  // The middle picture is empty on purpose. "Reader, no card" is a known status without a picture,
  // "card present" has the wrong case and "No reader " a trailing space; all three must leave the
  // icon alone.
  TrayIcons icons{{pic, 1}, {}, {pic, 1}};
  for (const char* status : {"Reader, no card", "card present", "No reader "}) {
    setTrayIcon(tray, icons, status);
    EXPECT_EQ(tray.iconSets(), 0) << status;
  }
  setTrayIcon(tray, icons, "Card present");
  EXPECT_EQ(tray.icon(), pic);
}

// The start-up lines go to the log file, which holds the current run only.
TEST_F(TrayTest, StartLinesGoToTheTruncatedLogFile) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("velora-tray-log-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir / "logs");
  fs::path log = dir / "logs" / "velora-helper.log";
  // The temporary stream is closed at the end of this statement, so the old line is on disk before
  // the tray opens the file.
  std::ofstream(log) << "a line of the previous run\n";

  config::Config c = cfg();
  // A module that cannot be loaded makes runTray return instead of looping, so it can be called on
  // the test's own thread.
  c.ModulePath = "/nonexistent/module.so";
  c.LogLevel = "Debug";
  TrayEnv e = env();
  e.logPath = log.string();
  bool hookRan = false;
  e.afterStartLines = [&] {
    hookRan = true;
    return std::string();
  };
  // Takes out the sink that SetUp installed, so that the lines reach the file and not events_.
  logging::setSinkForTesting(nullptr);
  EXPECT_FALSE(runTray(c, e));
  EXPECT_TRUE(hookRan);
  EXPECT_EQ(logging::CurrentLevel(), logging::Level::Debug);

  std::vector<std::string> lines;
  std::ifstream in(log);
  // getline removes the newline, which is why the texts expected here have none, unlike those
  // taken from events().
  for (std::string l; std::getline(in, l);) lines.push_back(l.substr(20));
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "[info] Velora helper starting (tray)");
  EXPECT_EQ(lines[1], "[info] log level: Debug");
  EXPECT_THAT(lines[2], ::testing::StartsWith("[info] os: "));
  EXPECT_EQ(lines[3], "[info] pkcs11 module: /nonexistent/module.so (version unknown)");
  EXPECT_THAT(lines[4], ::testing::StartsWith("[info] winscard: "));
  EXPECT_THAT(lines[4], HasSubstr(" (version "));
  EXPECT_THAT(lines, Not(Contains(HasSubstr("previous run"))));
  EXPECT_THAT(lines, Contains("[error] startup failed: pkcs11: pkcs11: failed to load module"));
  // Windows does not delete a file that is open, so the reader is closed before the folder is
  // removed.
  in.close();
  std::error_code ignored;  // Windows keeps the open log file
  fs::remove_all(dir, ignored);
}

TEST_F(TrayTest, LogFileFailureLeavesLinesOnTheOldTargetAtTheConfiguredLevel) {
  namespace fs = std::filesystem;
  // A plain file stands where the log path needs a folder, so the log file cannot be created under
  // it. The sink from SetUp stays in place here and plays the old target.
  fs::path blocker = fs::temp_directory_path() / ("velora-tray-blocker-" + std::to_string(std::random_device{}()));
  std::ofstream(blocker) << "a file where a folder should be\n";

  config::Config c = cfg();
  c.ModulePath = "/nonexistent/module.so";
  c.LogLevel = "debug";
  TrayEnv e = env();
  e.logPath = (blocker / "logs" / "velora-helper.log").string();
  EXPECT_FALSE(runTray(c, e));
  // The configured level applies although the log file could not be opened.
  EXPECT_EQ(logging::CurrentLevel(), logging::Level::Debug);
  auto all = events();
  ASSERT_GE(all.size(), 2u);
  EXPECT_THAT(all[0], ::testing::StartsWith("[error] log init failed, continuing without file logging: "));
  EXPECT_EQ(all[1], "[info] Velora helper starting (tray)\n");
  fs::remove(blocker);
}

}  // namespace
}  // namespace velora::app
