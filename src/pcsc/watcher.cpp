#include "pcsc/watcher.hpp"

#include <algorithm>
#include <utility>

namespace velora::pcsc {

namespace {

// Card events a reader's state counts in its upper 16 bits.
unsigned cardEvents(std::uint32_t state) { return state >> 16; }

}  // namespace

void Watcher::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  if (ctx_) (void)scard::cancel(ctx_->handle());
  cv_.notify_all();
}

bool Watcher::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [&] { return stopped_; });
}

void Watcher::dropContext() {
  std::lock_guard lock(mu_);
  ctx_.reset();
  readers_.clear();
  relist_ = fresh_ = true;
}

bool Watcher::listReaders() {
  std::vector<std::string> names;
  if (scard::listReaders(ctx_->handle(), names) != scard::kSuccess) return false;
  std::vector<scard::WatchedReader> next;
  for (const auto& name : names) {
    auto known = std::find_if(readers_.begin(), readers_.end(), [&](const auto& r) { return r.name == name; });
    scard::WatchedReader fresh;
    fresh.name = name;
    next.push_back(known != readers_.end() ? *known : fresh);
  }
  // The PnP reader's state counts the readers: it changes when they do.
  scard::WatchedReader pnp;
  pnp.name = scard::kPnPNotification;
  pnp.known = static_cast<std::uint32_t>(names.size()) << 16;
  next.push_back(std::move(pnp));
  readers_ = std::move(next);
  relist_ = false;
  return true;
}

void Watcher::settle() {
  for (auto& r : readers_) {
    if (r.name == scard::kPnPNotification) continue;  // its count is set by listReaders
    r.known = r.found & ~scard::kStateChanged;
  }
}

Result<card::ChangeHint> Watcher::wait() {
  const bool first = std::exchange(first_, false);
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return card::ErrClosed();
    }
    if (!ctx_) {
      auto c = Context::establish();
      if (!c) {
        // No service, so no readers: the first call's answer, and that of a
        // service just gone. Looked for again until it is back.
        if (first) return card::ChangeHint{};
        if (!pause(kServiceRetry)) return card::ErrClosed();
        continue;
      }
      std::lock_guard lock(mu_);
      if (stopped_) return card::ErrClosed();
      ctx_ = std::move(*c);
    }
    if (relist_ && !listReaders()) {
      dropContext();
      if (!first && !pause(kServiceRetry)) return card::ErrClosed();
      continue;
    }
    if (fresh_) {
      // What the readers hold now, so that only what follows is a change.
      // With a context just made the readers may differ from before: the
      // caller looks again either way.
      const auto rc = scard::waitForChange(ctx_->handle(), readers_, 0);
      if (rc != scard::kSuccess && rc != scard::kTimeout) {
        dropContext();
        continue;
      }
      if (rc == scard::kSuccess) settle();
      fresh_ = false;
      return card::ChangeHint{};
    }
    const auto rc = scard::waitForChange(ctx_->handle(), readers_, scard::kInfinite);
    if (rc == scard::kCancelled) continue;  // stop(), seen at the top
    if (rc == scard::kUnknownReader) {
      // A reader went between the list and the wait.
      relist_ = true;
      return card::ChangeHint{};
    }
    if (rc != scard::kSuccess) {
      // The service went away (or took the context with it): no readers
      // now, and a new context once it is back.
      dropContext();
      return card::ChangeHint{};
    }
    card::ChangeHint hint;
    for (const auto& r : readers_) {
      if (r.name == scard::kPnPNotification) {
        if (r.found & scard::kStateChanged) relist_ = true;
        continue;
      }
      if (r.found & (scard::kStateUnknown | scard::kStateUnavailable)) relist_ = true;
      // Present before and after, with a card taken out and another put in
      // between: another card even if its ATR is the same.
      const unsigned events = (cardEvents(r.found) - cardEvents(r.known)) & 0xFFFF;
      if ((r.known & scard::kStatePresent) && (r.found & scard::kStatePresent) && events >= 2) {
        hint.swapped.push_back(r.name);
      }
    }
    settle();
    // A reader came or went: the readers there now are learnt before the
    // caller looks, so that what follows its look is a change of theirs.
    if (relist_) {
      if (!listReaders()) {
        dropContext();
      } else if (const auto now = scard::waitForChange(ctx_->handle(), readers_, 0); now == scard::kSuccess) {
        settle();
      } else if (now != scard::kTimeout) {
        dropContext();
      }
    }
    return hint;
  }
}

}  // namespace velora::pcsc
