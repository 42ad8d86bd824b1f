// What the card events ask of the PKCS#11 client: every slot in one view,
// and C_WaitForSlotEvent as the module has it (blocking, only with
// CKF_DONT_BLOCK, or not at all), never under the card lock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "p11_test_util.hpp"

namespace velora::p11 {
namespace {

using namespace std::chrono_literals;
using testing::newClient;

// Fixture for tests that build their own slots on the fake module and wait, with a limit, for a
// watch's answer from another thread.
class P11Watch : public velora::testing::FakeP11Test {
 protected:
  // Without `card` the slot is a reader with nothing in it. `id` is the number insertToken takes
  // later.
  static fakep11::Slot slot(CK_SLOT_ID id, std::string name, std::optional<fakep11::Token> card = std::nullopt) {
    fakep11::Slot s;
    s.id = id;
    s.description = std::move(name);
    s.token = std::move(card);
    return s;
  }
  static Result<card::ChangeHint> get(std::future<Result<card::ChangeHint>>& f) {
    if (f.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the wait did not return";
      // Aborts rather than returns: the destructor of a future from std::async blocks until its
      // thread ends, so a wait that never returns would hang the whole run.
      std::abort();
    }
    return f.get();
  }
};

TEST_F(P11Watch, ReadersListEverySlotAndTheStatusOfTheFirstCard) {
  fakep11::Slot broken = slot(3, "Broken");
  broken.slotInfoRv = CKR_DEVICE_ERROR;
  // The blanks around the names and the serial are deliberate, as the view must give them trimmed.
  // The card sits in the second slot, so the status has to pass over the empty first one.
  fake().setSlots({slot(1, "Reader A  "), slot(2, "Reader B", fakep11::belgianCard(" 592123456789 ")), broken});
  auto client = newClient();
  auto v = client->Readers(std::chrono::steady_clock::now() + 1s);
  ASSERT_TRUE(v) << v.error().message();
  ASSERT_EQ(v->readers.size(), 2u) << "a slot without an answer is no reader";
  EXPECT_EQ(v->readers[0].name, "Reader A");
  EXPECT_FALSE(v->readers[0].cardPresent);
  EXPECT_EQ(v->readers[1].name, "Reader B");
  EXPECT_TRUE(v->readers[1].cardPresent);
  EXPECT_EQ(v->readers[1].cardId, "592123456789") << "the token's serial";
  // The status StatusDetailed gives.
  auto detailed = client->StatusDetailed();
  ASSERT_TRUE(detailed);
  EXPECT_EQ(v->status.readerPresent, detailed->readerPresent);
  EXPECT_EQ(v->status.tokenPresent, detailed->tokenPresent);
  EXPECT_EQ(v->status.slot->description, detailed->slot->description);
  EXPECT_EQ(v->status.token->label, detailed->token->label);
  expectNoLeaks();
}

TEST_F(P11Watch, WithoutC_WaitForSlotEventThereIsNoWatch) {
  fake().setSlots({slot(1, "Reader")});
  auto client = newClient();
  EXPECT_EQ(client->WatchChanges(), nullptr);
}

TEST_F(P11Watch, EachModeWaitsForTheNextEventAndTheCloseEndsIt) {
  struct Case {
    fakep11::SlotEvents mode;
    const char* how;
  } cases[] = {
      {fakep11::SlotEvents::Blocking, "C_WaitForSlotEvent"},
      {fakep11::SlotEvents::DontBlockOnly, "C_WaitForSlotEvent with CKF_DONT_BLOCK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    // Both modes share one fake, so each case starts it afresh before setting its slot and mode.
    fake().reset();
    fake().setSlots({slot(1, "Reader")});
    fake().setSlotEvents(c.mode);
    auto client = newClient();
    auto watch = client->WatchChanges();
    ASSERT_NE(watch, nullptr);
    // This answer needs no event. It has to be used up here, or the wait below would not be
    // waiting for the insertion.
    ASSERT_TRUE(watch->wait()) << "the first at once";
    auto next = std::async(std::launch::async, [&] { return watch->wait(); });
    if (c.mode == fakep11::SlotEvents::Blocking) {
      // Holds the insertion back until the thread is inside the blocking call, so the event meets
      // a wait under way.
      ASSERT_TRUE(fake().waitSlotEventWaiter(20s));
    }
    // The card lock is free meanwhile.
    EXPECT_TRUE(client->Status(10ms));
    fake().insertToken(1, fakep11::belgianCard("1"));
    ASSERT_TRUE(get(next));
    EXPECT_EQ(watch->how(), c.how);

    // get() has already emptied `next`, so assigning to it does not block on the earlier thread.
    next = std::async(std::launch::async, [&] { return watch->wait(); });
    if (c.mode == fakep11::SlotEvents::Blocking) {
      ASSERT_TRUE(fake().waitSlotEventWaiter(20s));
    }
    ASSERT_TRUE(client->Close());  // C_Finalize ends a blocked wait
    auto end = get(next);
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().is(card::ErrClosed()));
  }
}

TEST_F(P11Watch, StopEndsAWaitThatAsksWithoutBlocking) {
  fake().setSlots({slot(1, "Reader")});
  fake().setSlotEvents(fakep11::SlotEvents::DontBlockOnly);
  auto client = newClient();
  auto watch = client->WatchChanges();
  ASSERT_NE(watch, nullptr);
  ASSERT_TRUE(watch->wait());
  auto next = std::async(std::launch::async, [&] { return watch->wait(); });
  // Nothing orders this call against the new thread, so stop() may come before wait() begins;
  // either way the wait must end with ErrClosed. The client stays open here, unlike in the test
  // above.
  watch->stop();
  EXPECT_TRUE(get(next).error().is(card::ErrClosed()));
}

}  // namespace
}  // namespace velora::p11
