// The card events of one server over the fake module: what its followers are
// told, from C_WaitForSlotEvent or from the poll, a busy card and its end,
// a watch that fails, and the end of following.
#include "app/card_watcher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "logging/logging.hpp"
#include "p11/client.hpp"
#include "support/fakep11_fixture.hpp"
#include "tray_fakes.hpp"

namespace velora::app {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::kBound;
using namespace std::chrono_literals;

// Each update as one line: its events, then "status ...".
std::string line(const card::CardUpdate& u) {
  // Every event ends in ", " and the status follows, so an update without events is just "status
  // reader", and one insertion gives "card-inserted Reader 1, status reader card".
  std::string out;
  for (const auto& e : u.events) out += std::string(card::eventName(e.kind)) + " " + e.reader + ", ";
  // A failed status holds no value to read, so the line ends with the error and leaves out the
  // busy mark.
  if (!u.status) return out + "status error: " + u.status.error().message();
  out += "status";
  out += u.status->readerPresent ? " reader" : " no reader";
  out += u.status->tokenPresent ? " card" : "";
  if (u.busy) out += " busy";
  return out;
}

// Collects the lines under a lock, since updates can arrive on another thread while the test waits
// for them.
class Followed {
 public:
  card::EventFeed::Listener listener() {
    // The lambda keeps `this`, so no update may arrive after this object is gone; TearDown stops
    // the watcher while the fixture's members still exist.
    return [this](const card::CardUpdate& u) {
      std::lock_guard lock(mu_);
      lines_.push_back(line(u));
      cv_.notify_all();
    };
  }
  // The first `n` lines, once there are that many.
  std::vector<std::string> first(std::size_t n) {
    std::unique_lock lock(mu_);
    // Gives up after kBound and returns whatever has come, so a missing line shows up as a failed
    // match and not as a hang. Lines beyond `n` are returned too, which lets ElementsAre catch an
    // update too many.
    cv_.wait_for(lock, kBound, [&] { return lines_.size() >= n; });
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

class CardWatcherTest : public velora::testing::FakeP11Test {
 protected:
  void SetUp() override {
    FakeP11Test::SetUp();
    // Set before any watcher starts, so that the lines logged during the start are caught as well.
    logging::setSinkForTesting([this](std::string_view l) {
      std::lock_guard lock(logMu_);
      // Drops the first 20 characters, so that the kept text begins at the level, as in "[info]
      // card events: ...".
      log_.emplace_back(l.substr(20));
    });
  }
  void TearDown() override {
    // As a server stops: the client closed first ends a wait inside the module.
    if (client) (void)client->Close();
    if (watcher) watcher->stop();
    // The sink captures the fixture, so it is taken away before the fixture goes, but after the
    // watcher has stopped, so that its last lines still have somewhere to go.
    logging::setSinkForTesting(nullptr);
    FakeP11Test::TearDown();
  }
  static fakep11::Slot reader(CK_SLOT_ID id, std::optional<fakep11::Token> card = std::nullopt) {
    fakep11::Slot s;
    s.id = id;
    s.description = "Reader " + std::to_string(id);
    s.token = std::move(card);
    return s;
  }
  void startWatching(std::chrono::milliseconds busyAfter = 1s) {
    auto c = p11::Client::New(velora::testing::fakeModulePath());
    ASSERT_TRUE(c);
    client = *c;
    CardWatcher::Settings s;
    s.busyAfter = busyAfter;
    // The poll runs on the test's own ticks: nothing is polled until a test calls tick(), and the
    // period asked for can be checked.
    s.newTicker = [this](std::chrono::milliseconds period) { return ticks.make(period); };
    auto w = CardWatcher::start(client, s);
    ASSERT_TRUE(w) << w.error().message();
    watcher = *w;
    sub = watcher->subscribe(followed.listener());
  }
  std::vector<std::string> log() {
    std::lock_guard lock(logMu_);
    return log_;
  }

  std::shared_ptr<p11::Client> client;
  std::shared_ptr<CardWatcher> watcher;
  card::EventFeed::Subscription sub;
  Followed followed;
  testing::TickControl ticks;

 private:
  std::mutex logMu_;
  std::vector<std::string> log_;
};

TEST_F(CardWatcherTest, SlotEventsAreToldAsTheyComeEachOnce) {
  fake().setSlots({reader(1)});
  fake().setSlotEvents(fakep11::SlotEvents::Blocking);
  startWatching();
  EXPECT_THAT(log(), ::testing::Contains("[info] card events: C_WaitForSlotEvent\n"));
  // The change must come while the watcher is already waiting inside the module, so that the event
  // itself wakes it.
  ASSERT_TRUE(fake().waitSlotEventWaiter(kBound));
  fake().insertToken(1, fakep11::belgianCard("1"));
  // Each change waits for the line of the one before; made back to back, two changes could be told
  // in a single update.
  followed.first(2);
  // setSlots gives the whole list, so Reader 1 is repeated with the same card; only Reader 2
  // counts as new.
  fake().setSlots({reader(1, fakep11::belgianCard("1")), reader(2)});
  followed.first(3);
  // Another card in an occupied reader is told as one card-changed, not as a removal and an
  // insertion.
  fake().insertToken(1, fakep11::belgianCard("2"));
  followed.first(4);
  fake().setSlots({});
  EXPECT_THAT(followed.first(5), ElementsAre("status reader",  // at once: the status of now
                                             "card-inserted Reader 1, status reader card",
                                             "reader-added Reader 2, status reader card",
                                             "card-changed Reader 1, status reader card",
                                             "card-removed Reader 1, reader-removed Reader 1, "
                                             "reader-removed Reader 2, status no reader"));
  EXPECT_EQ(ticks.period(), 0ms) << "nothing polled";
}

TEST_F(CardWatcherTest, ABusyCardIsToldAfterTheStatusWaitAndItsEndWithWhatChangedMeanwhile) {
  fake().setSlots({reader(1, fakep11::belgianCard("1")), reader(2)});
  fake().setSlotEvents(fakep11::SlotEvents::Blocking);
  // A short wait, so that the held signature soon counts as busy.
  startWatching(50ms);
  ASSERT_TRUE(fake().waitSlotEventWaiter(kBound));
  fake().blockNextSign();
  // Signs on a thread of its own, because the call stays blocked in the fake until releaseSign().
  auto signing = std::async(std::launch::async, [&] {
    return client->Sign(p11::AuthKeyID, std::vector<unsigned char>{1}, "SHA384", false);
  });
  ASSERT_TRUE(fake().waitSignEntered(kBound));
  // Both lines must be in before the second reader changes, so that the insertion can only be told
  // with the card-free line.
  EXPECT_THAT(followed.first(2), ElementsAre("status reader card", "card-busy Reader 1, status reader card busy"));
  // A change while the card is held: read once it is free.
  fake().insertToken(2, fakep11::belgianCard("2"));
  fake().releaseSign();
  ASSERT_TRUE(signing.get());
  EXPECT_THAT(followed.first(3),
              ElementsAre("status reader card", "card-busy Reader 1, status reader card busy",
                          "card-free Reader 1, card-inserted Reader 2, status reader card"));
}

TEST_F(CardWatcherTest, WithoutSlotEventsThePollTells) {
  fake().setSlots({reader(1)});
  startWatching();
  EXPECT_EQ(ticks.period(), 2000ms);
  ASSERT_TRUE(ticks.waitPolling());
  // A first tick with nothing changed. Had it told anything, an extra line would stand between the
  // two expected below.
  ASSERT_TRUE(ticks.tick());
  fake().insertToken(1, fakep11::belgianCard("1"));
  ASSERT_TRUE(ticks.tick());
  EXPECT_THAT(followed.first(2), ElementsAre("status reader", "card-inserted Reader 1, status reader card"))
      << "an unchanged poll tells nothing";
}

TEST_F(CardWatcherTest, AWatchThatFailsGivesWayToThePoll) {
  fake().setSlots({reader(1)});
  fake().setSlotEvents(fakep11::SlotEvents::Blocking);
  // The probe succeeds, so the watcher chooses slot events, and its first real wait then fails.
  fake().failCall("C_WaitForSlotEvent", 2, CKR_DEVICE_ERROR);  // the first is the probe
  startWatching();
  ASSERT_TRUE(ticks.waitPolling());
  EXPECT_THAT(log(), ::testing::Contains("[error] card events: C_WaitForSlotEvent: C_WaitForSlotEvent: pkcs11: 0x30: "
                                         "CKR_DEVICE_ERROR; polling every 2000 ms instead\n"));
  // No slot event can report this card any more; the tick has to find it.
  fake().insertToken(1, fakep11::belgianCard("1"));
  ASSERT_TRUE(ticks.tick());
  EXPECT_THAT(followed.first(2), ElementsAre("status reader", "card-inserted Reader 1, status reader card"));
}

TEST_F(CardWatcherTest, TheEndOfAClosedClientIsToldAndTheThreadsEnd) {
  fake().setSlots({reader(1)});
  fake().setSlotEvents(fakep11::SlotEvents::Blocking);
  startWatching();
  ASSERT_TRUE(fake().waitSlotEventWaiter(kBound));
  ASSERT_TRUE(client->Close());  // a blocked C_WaitForSlotEvent returns
  watcher->stop();
  EXPECT_THAT(followed.first(2), ElementsAre("status reader", "status error: pkcs11: client closed"));
  watcher->stop();  // harmless
  // The threads have ended by now and first() returns every line, so a second report of the end
  // would show as a third line.
  EXPECT_THAT(followed.first(2), ::testing::SizeIs(2)) << "told once";
}

}  // namespace
}  // namespace velora::app
