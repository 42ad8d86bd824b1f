#include <cstdio>
#include <exception>
#include <thread>
#include <vector>

#include "platform/platform.hpp"
#include "platform/tray.hpp"
#include "platform/tray_internal.hpp"

namespace velora::platform {

namespace detail {

void runHook(const char* what, const std::function<void()>& fn) {
  try {
    if (fn) fn();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", what, e.what());
  } catch (...) {
    std::fprintf(stderr, "%s: unknown exception\n", what);
  }
}

}  // namespace detail

std::optional<TrayFacility::ItemId> TrayFacility::waitClick() {
  std::unique_lock lock(clickMu_);
  if (ended_) return std::nullopt;
  waiting_ = true;
  clickCv_.notify_all();
  clickCv_.wait(lock, [&] { return ended_ || clicked_.has_value(); });
  waiting_ = false;
  std::optional<ItemId> out = clicked_;
  clicked_.reset();
  if (ended_) return std::nullopt;
  return out;
}

bool TrayFacility::waitForClickWaiter(std::chrono::milliseconds bound) {
  std::unique_lock lock(clickMu_);
  return clickCv_.wait_for(lock, bound, [&] { return waiting_ && !clicked_.has_value(); });
}

bool TrayFacility::deliverClick(ItemId item) {
  {
    std::lock_guard lock(clickMu_);
    if (!waiting_ || clicked_ || ended_) return false;
    clicked_ = item;
  }
  clickCv_.notify_all();
  return true;
}

void TrayFacility::endClicks() {
  {
    std::lock_guard lock(clickMu_);
    ended_ = true;
  }
  clickCv_.notify_all();
}

namespace {

class SignalTray final : public TrayFacility {
 public:
  void run(std::function<void()> onReady, std::function<void()> onExit) override {
    setProcessSignalHandler([this](ProcessSignal sig) { onSignal(sig); });
    std::thread ready([&] { detail::runHook("tray ready hook", onReady); });
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return quit_; });
    }
    detail::runHook("tray exit hook", onExit);
    ready.join();
    // The handler refers to this object, which may go away after run().
    setProcessSignalHandler(nullptr);
  }

  void setIcon(std::span<const unsigned char>) override {}
  void setTooltip(const std::string&) override {}

  ItemId addItem(const std::string&, const std::string&, MenuCommand command) override {
    std::lock_guard lock(mu_);
    commands_.push_back(command);
    return static_cast<ItemId>(commands_.size() - 1);
  }
  void addSeparator() override {}
  void disableItem(ItemId) override {}
  void setItemTitle(ItemId, const std::string&) override {}

  void quit() override {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    endClicks();
  }

 private:
  void onSignal(ProcessSignal sig) {
    switch (sig) {
      case ProcessSignal::Stop:
        quit();
        break;
      case ProcessSignal::Reload:
        click(MenuCommand::Restart);
        break;
      case ProcessSignal::Info:
        click(MenuCommand::About);
        break;
    }
  }

  void click(MenuCommand command) {
    std::optional<ItemId> item;
    {
      std::lock_guard lock(mu_);
      for (size_t i = 0; i < commands_.size(); ++i) {
        if (commands_[i] == command) item = static_cast<ItemId>(i);
      }
    }
    if (item) deliverClick(*item);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
  std::vector<MenuCommand> commands_;
};

}  // namespace

std::unique_ptr<TrayFacility> newSignalTrayFacility() { return std::make_unique<SignalTray>(); }

}  // namespace velora::platform
