// The PC/SC watch over the fake SCard: it answers the first wait at once,
// then each change once (a card in or out, a reader plugged in or out, the
// service gone and back), hints at a card exchanged between two waits, and
// ends on stop().
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "pcsc/fake_scard.hpp"
#include "pcsc/watcher.hpp"

namespace velora::pcsc {
namespace {

using fakescard::fake;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

constexpr unsigned kBoundMs = 20000;

class PcscWatch : public ::testing::Test {
 protected:
  void SetUp() override { fake().reset(); }
  void TearDown() override {
    watcher.reset();
    EXPECT_EQ(fake().contexts, 0) << "the watch's context is released";
  }

  // A wait on another thread, started once the watch is blocked in it.
  std::future<Result<card::ChangeHint>> blockedWait() {
    auto f = std::async(std::launch::async, [this] { return watcher->wait(); });
    EXPECT_TRUE(fake().waitForWaiter(kBoundMs)) << "the wait does not block";
    return f;
  }
  static Result<card::ChangeHint> get(std::future<Result<card::ChangeHint>>& f) {
    if (f.wait_for(std::chrono::milliseconds(kBoundMs)) != std::future_status::ready) {
      ADD_FAILURE() << "the wait did not return";
      std::abort();  // the thread would outlive the test
    }
    return f.get();
  }

  std::unique_ptr<Watcher> watcher = std::make_unique<Watcher>();
};

TEST_F(PcscWatch, TheFirstWaitAnswersAtOnceThenEachChangeOnce) {
  ASSERT_TRUE(watcher->wait());
  const fakescard::Card other{};
  struct Step {
    const char* what;
    std::function<void()> change;
  } steps[] = {
      {"card taken out", [] { fake().remove(); }},
      {"card put in", [&] { fake().insert(other); }},
      {"reader plugged in", [] { fake().addReader("Fake Reader 1"); }},
      {"reader unplugged", [] { fake().removeReader("Fake Reader 1"); }},
      {"the last reader unplugged, with its card", [] { fake().removeReader("Fake Reader 0"); }},
      {"a reader plugged into a machine without one", [] { fake().addReader("Fake Reader 0"); }},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    auto w = blockedWait();
    s.change();
    auto hint = get(w);
    ASSERT_TRUE(hint) << hint.error().message();
    EXPECT_TRUE(hint->swapped.empty());
  }
  // Nothing more changed: the next wait blocks (blockedWait checks), and stop() ends it.
  auto w = blockedWait();
  watcher->stop();
  auto end = get(w);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().is(card::ErrClosed()));
  EXPECT_TRUE(watcher->wait().error().is(card::ErrClosed())) << "and every later one";
}

TEST_F(PcscWatch, ACardExchangedBetweenTwoWaitsIsHinted) {
  ASSERT_TRUE(watcher->wait());
  // Out and another in while nobody waited: present before and after, and
  // the same ATR, but the reader counted two card events.
  fake().insert(fakescard::Card{});
  auto hint = watcher->wait();
  ASSERT_TRUE(hint);
  EXPECT_THAT(hint->swapped, ElementsAre("Fake Reader 0"));
}

TEST_F(PcscWatch, TheServiceGoneIsAChangeAndSoIsItsReturn) {
  ASSERT_TRUE(watcher->wait());
  auto w = blockedWait();
  fake().setService(false);
  ASSERT_TRUE(get(w));
  EXPECT_EQ(fake().contexts, 0) << "the dead context is let go";
  fake().setService(true);
  ASSERT_TRUE(watcher->wait()) << "the service is back: a new context, and a change";
  EXPECT_EQ(fake().contexts, 1);
  auto next = blockedWait();
  fake().remove();
  ASSERT_TRUE(get(next));
}

TEST_F(PcscWatch, WithoutAServiceTheFirstWaitStillAnswers) {
  fake().setService(false);
  ASSERT_TRUE(watcher->wait());
  EXPECT_EQ(fake().contexts, 0);
}

}  // namespace
}  // namespace velora::pcsc
