// Fakes for driving the tray: a facility that records what the tray shows
// and lets a test click, tickers that tick by hand, and message boxes that
// can be held open. Every wait is bounded so that a broken tray fails the
// test instead of hanging it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/ticker.hpp"
#include "support/gate.hpp"
#include "platform/tray.hpp"

namespace velora::app::testing {

inline constexpr std::chrono::seconds kBound{20};

class FakeTray final : public platform::TrayFacility {
 public:
  struct Item {
    std::string title;  // "-" for a separator
    std::string tooltip;
    bool enabled = true;
  };

  void run(std::function<void()> onReady, std::function<void()> onExit) override {
    std::thread ready(onReady);
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return quit_; });
    }
    onExit();
    ready.join();
    std::lock_guard lock(mu_);
    exitRan_ = true;
  }

  void setIcon(std::span<const unsigned char> ico) override {
    std::lock_guard lock(mu_);
    icon_ = ico.data();
    iconSets_++;
  }
  void setTooltip(const std::string& text) override {
    std::lock_guard lock(mu_);
    tooltip_ = text;
  }
  ItemId addItem(const std::string& title, const std::string& tooltip, platform::MenuCommand) override {
    std::lock_guard lock(mu_);
    items_.push_back({title, tooltip, true});
    return static_cast<ItemId>(items_.size() - 1);
  }
  void addSeparator() override {
    std::lock_guard lock(mu_);
    items_.push_back({"-", "", true});
  }
  void disableItem(ItemId item) override {
    std::lock_guard lock(mu_);
    items_.at(item).enabled = false;
  }
  void setItemTitle(ItemId item, const std::string& title) override {
    {
      std::lock_guard lock(mu_);
      items_.at(item).title = title;
      titleSets_++;
    }
    cv_.notify_all();
  }
  void quit() override {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    endClicks();
  }

  // A click on the item with this title; false when nobody waited for it.
  bool click(const std::string& title) {
    ItemId id = -1;
    {
      std::lock_guard lock(mu_);
      for (size_t i = 0; i < items_.size(); ++i) {
        if (items_[i].title == title) id = static_cast<ItemId>(i);
      }
    }
    EXPECT_GE(id, 0) << "no item " << title;
    return id >= 0 && deliverClick(id);
  }
  // Waits for the menu task to listen, then clicks.
  void clickWhenListening(const std::string& title) {
    ASSERT_TRUE(waitForClickWaiter(kBound)) << "the menu task does not listen";
    ASSERT_TRUE(click(title));
  }

  std::vector<Item> items() {
    std::lock_guard lock(mu_);
    return items_;
  }
  std::string title(size_t index) {
    std::lock_guard lock(mu_);
    return index < items_.size() ? items_[index].title : "";
  }
  // Waits for the item's title to become `want`.
  bool waitTitle(size_t index, const std::string& want) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kBound, [&] { return index < items_.size() && items_[index].title == want; });
  }
  const unsigned char* icon() {
    std::lock_guard lock(mu_);
    return icon_;
  }
  int iconSets() {
    std::lock_guard lock(mu_);
    return iconSets_;
  }
  int titleSets() {
    std::lock_guard lock(mu_);
    return titleSets_;
  }
  std::string tooltip() {
    std::lock_guard lock(mu_);
    return tooltip_;
  }
  bool exitRan() {
    std::lock_guard lock(mu_);
    return exitRan_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
  bool exitRan_ = false;
  std::vector<Item> items_;
  const unsigned char* icon_ = nullptr;
  int iconSets_ = 0;
  int titleSets_ = 0;
  std::string tooltip_;
};

// The ticks of hand-driven tickers, one alive at a time (each server's
// poll has its own). tick() returns once the poll has handled the tick and
// waits for the next one, so a test reads the result right after.
class TickControl {
 public:
  std::unique_ptr<Ticker> make(std::chrono::milliseconds period);

  bool tick() {
    std::unique_lock lock(mu_);
    issued_++;
    cv_.notify_all();
    return cv_.wait_for(lock, kBound, [&] { return consumed_ == issued_ && entered_ > issued_; });
  }
  // True once a poll waits for its first tick.
  bool waitPolling() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kBound, [&] { return entered_ > 0; });
  }
  std::chrono::milliseconds period() {
    std::lock_guard lock(mu_);
    return period_;
  }

 private:
  friend class HandTicker;
  bool wait(const bool& stopped) {
    std::unique_lock lock(mu_);
    entered_++;
    cv_.notify_all();
    cv_.wait(lock, [&] { return stopped || consumed_ < issued_; });
    if (stopped) {
      entered_--;  // it waits no more
      return false;
    }
    consumed_++;
    return true;
  }
  void stop(bool& stopped) {
    std::lock_guard lock(mu_);
    stopped = true;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  unsigned issued_ = 0, consumed_ = 0, entered_ = 0;
  std::chrono::milliseconds period_{0};
};

class HandTicker final : public Ticker {
 public:
  explicit HandTicker(TickControl& c) : c_(c) {}
  bool wait() override { return c_.wait(stopped_); }
  void stop() override { c_.stop(stopped_); }

 private:
  TickControl& c_;
  bool stopped_ = false;  // under the control's lock
};

inline std::unique_ptr<Ticker> TickControl::make(std::chrono::milliseconds period) {
  {
    std::lock_guard lock(mu_);
    period_ = period;
  }
  return std::make_unique<HandTicker>(*this);
}

using Gate = velora::testing::Gate;

}  // namespace velora::app::testing
