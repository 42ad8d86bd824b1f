#include "app/card_watcher.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>

#include "app/guarded.hpp"
#include "logging/logging.hpp"
#include "platform/thread.hpp"

namespace velora::app {

using Clock = std::chrono::steady_clock;

namespace {

// What a follower sees of a status: /status's fields, and whether a reader is
// there (the tray's icon).
bool sameStatus(const Result<card::CardStatus>& a, const Result<card::CardStatus>& b) {
  if (a.ok() != b.ok()) return false;
  if (!a) return a.error().message() == b.error().message();
  auto slot = [](const card::CardStatus& s) {
    return s.slot ? std::make_pair(s.slot->description, s.slot->manufacturerID)
                  : std::make_pair(std::string(), std::string());
  };
  auto token = [](const card::CardStatus& s) {
    return s.token ? std::make_tuple(s.token->label, s.token->model, s.token->manufacturerID)
                   : std::make_tuple(std::string(), std::string(), std::string());
  };
  return a->readerPresent == b->readerPresent && a->tokenPresent == b->tokenPresent && slot(*a) == slot(*b) &&
         token(*a) == token(*b);
}

// The reader a busy card is in, for its card-busy and card-free events.
card::CardEvent busyEvent(card::EventKind kind, const Result<card::CardStatus>& status) {
  card::CardEvent e{kind, "", std::nullopt, std::nullopt};
  if (status && status->tokenPresent && status->slot) {
    e.reader = status->slot->description;
    e.slot = status->slot;
    e.token = status->token;
  }
  return e;
}

}  // namespace

struct CardWatcher::State : std::enable_shared_from_this<CardWatcher::State> {
  State(std::shared_ptr<card::CardClient> c, Settings s) : client(std::move(c)), settings(std::move(s)) {}

  const std::shared_ptr<card::CardClient> client;
  const Settings settings;

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  bool stopped = false;
  // The waiting side: its source (a watch, or a ticker when there is none),
  // and its wakes, each handled before it waits again.
  std::unique_ptr<card::ChangeWatch> watch;
  std::unique_ptr<Ticker> ticker;
  std::uint64_t wakesAsked = 0, wakesDone = 0;
  card::ChangeHint hint;
  bool watchEnded = false;
  // The card operations, as the held listener tells them.
  bool held = false;
  Clock::time_point heldSince;
  bool busyTold = false;
  bool readWhenFree = false;  // a read found the card busy
  // What the followers were last told.
  std::vector<card::ReaderView> readers;
  card::CardUpdate current;

  // Held while an update is told, and while a follower joins: lock order
  // listenersMu, then mu. Never held by a card operation.
  std::mutex listenersMu;
  std::map<std::uint64_t, Listener> listeners;
  std::uint64_t nextListener = 0;

  platform::Thread waitThread, readThread;

  void onHeld(bool h) {
    {
      std::lock_guard lock(mu);
      held = h;
      if (h) heldSince = Clock::now();
    }
    cv.notify_all();
  }

  // Under listenersMu, mu not held.
  void tell(const card::CardUpdate& u) {
    for (auto& [id, listener] : listeners) guarded("card events: follower", [&] { listener(u); });
  }

  // What the readers are now: the update to tell, if anything changed.
  std::optional<card::CardUpdate> takeView(const Result<card::ReadersView>& v, const card::ChangeHint& h) {
    card::CardUpdate u;
    if (!v && v.error().is(card::ErrCardBusy())) {
      readWhenFree = true;
      if (busyTold) return std::nullopt;  // as told
      busyTold = true;
      u.events.push_back(busyEvent(card::EventKind::CardBusy, current.status));
      u.status = current.status;
      u.busy = current.busy = true;
      return u;
    }
    // The read had the card: a busy card told of is free.
    if (busyTold) {
      busyTold = false;
      u.events.push_back(busyEvent(card::EventKind::CardFree, current.status));
    }
    if (!v) {
      u.status = v.error();
    } else {
      auto changes = card::changesBetween(readers, v->readers, h);
      u.events.insert(u.events.end(), changes.begin(), changes.end());
      readers = v->readers;
      u.status = v->status;
    }
    const bool changed = !u.events.empty() || current.busy || !sameStatus(u.status, current.status);
    current.status = u.status;
    current.busy = false;
    if (!changed) return std::nullopt;
    return u;
  }

  void readLoop() {
    std::unique_lock lk(mu);
    for (;;) {
      const auto due = [&] {
        return stopping || wakesAsked > wakesDone || (busyTold && !held) || (readWhenFree && !held) ||
               (held && !busyTold && Clock::now() >= heldSince + settings.busyAfter);
      };
      if (held && !busyTold) {
        cv.wait_until(lk, heldSince + settings.busyAfter, due);
      } else {
        cv.wait(lk, [&] { return due() || (held && !busyTold); });
      }
      if (stopping) return;
      if (!due()) continue;

      if (held && !busyTold && wakesAsked == wakesDone) {
        // Held for the status wait by now: busy, as /status says.
        lk.unlock();
        std::lock_guard pl(listenersMu);
        lk.lock();
        if (!held || busyTold) continue;
        busyTold = true;
        card::CardUpdate u;
        u.status = current.status;
        u.busy = current.busy = true;
        u.events.push_back(busyEvent(card::EventKind::CardBusy, current.status));
        lk.unlock();
        tell(u);
        lk.lock();
        continue;
      }

      const std::uint64_t asked = wakesAsked;
      const card::ChangeHint h = std::exchange(hint, {});
      readWhenFree = false;
      lk.unlock();
      auto v = client->Readers(Clock::now() + settings.busyAfter);
      {
        std::lock_guard pl(listenersMu);
        lk.lock();
        auto u = takeView(v, h);
        lk.unlock();
        if (u) tell(*u);
      }
      lk.lock();
      wakesDone = asked;
      cv.notify_all();
    }
  }

  void waitLoop() {
    for (;;) {
      Result<card::ChangeHint> w = card::ErrClosed();
      card::ChangeWatch* source = nullptr;
      Ticker* tick = nullptr;
      {
        std::lock_guard lock(mu);
        if (stopping) break;
        source = watch.get();
        tick = ticker.get();
      }
      if (source) {
        w = source->wait();
      } else if (tick->wait()) {
        w = card::ChangeHint{};
      }
      std::unique_lock lock(mu);
      if (stopping) break;
      if (!w && !w.error().is(card::ErrClosed())) {
        // The source cannot watch after all: polled from now on.
        logging::Errorf("card events: {}: {}; polling every {} ms instead", source->how(), w.error().message(),
                        settings.pollPeriod.count());
        ticker = settings.newTicker(settings.pollPeriod);
        watch.reset();
        continue;
      }
      // A change, or the client closed (read once more: its status says so).
      if (w) {
        for (auto& name : w->swapped) hint.swapped.push_back(std::move(name));
      }
      const std::uint64_t mine = ++wakesAsked;
      cv.notify_all();
      cv.wait(lock, [&] { return stopping || wakesDone >= mine; });
      if (!w) break;
    }
    std::lock_guard lock(mu);
    watchEnded = true;
    cv.notify_all();
  }
};

Result<std::shared_ptr<CardWatcher>> CardWatcher::start(std::shared_ptr<card::CardClient> client, Settings settings) {
  auto s = std::make_shared<State>(std::move(client), std::move(settings));
  std::weak_ptr<State> weak = s;
  s->client->SetHeldListener([weak](bool held) {
    if (auto state = weak.lock()) state->onHeld(held);
  });
  s->watch = s->client->WatchChanges();
  std::string how;
  if (s->watch) {
    // From here on no change is missed: the read below sees what came before.
    if (auto first = s->watch->wait(); !first) s->watch.reset();
  }
  if (s->watch) {
    how = s->watch->how();
  } else {
    s->ticker = s->settings.newTicker(s->settings.pollPeriod);
    how = fmt::format("polled every {} ms (the card source cannot tell its changes)", s->settings.pollPeriod.count());
  }
  logging::Infof("card events: {}", how);
  auto v = s->client->Readers(Clock::now() + s->settings.busyAfter);
  (void)s->takeView(v, {});
  std::shared_ptr<CardWatcher> w(new CardWatcher(s));
  auto reading = platform::Thread::start(platform::kWaitingThreadStack,
                                         [s] { guarded("card events: reader", [&] { s->readLoop(); }); });
  if (!reading) {
    {
      std::lock_guard lock(s->mu);
      s->watchEnded = true;  // never started
    }
    w->stop();
    return reading.error();
  }
  s->readThread = std::move(*reading);
  auto waiting = platform::Thread::start(platform::kWaitingThreadStack,
                                         [s] { guarded("card events: watch", [&] { s->waitLoop(); }); });
  if (!waiting) {
    {
      std::lock_guard lock(s->mu);
      s->watchEnded = true;
    }
    w->stop();
    return waiting.error();
  }
  s->waitThread = std::move(*waiting);
  return w;
}

CardWatcher::~CardWatcher() { stop(false); }

card::EventFeed::Subscription CardWatcher::subscribe(Listener listener) {
  std::lock_guard pl(s_->listenersMu);
  card::CardUpdate now;
  {
    std::lock_guard lock(s_->mu);
    now.status = s_->current.status;
    now.busy = s_->current.busy;
  }
  guarded("card events: follower", [&] { listener(now); });
  const std::uint64_t id = s_->nextListener++;
  s_->listeners.emplace(id, std::move(listener));
  return Subscription([weak = std::weak_ptr<State>(s_), id] {
    if (auto s = weak.lock()) {
      std::lock_guard pl(s->listenersMu);
      s->listeners.erase(id);
    }
  });
}

void CardWatcher::stop(bool waitForWatch) {
  State& s = *s_;
  {
    std::lock_guard lock(s.mu);
    if (s.stopped) return;
    s.stopped = s.stopping = true;
  }
  s.cv.notify_all();
  s.client->SetHeldListener({});
  if (s.readThread.joinable()) s.readThread.join();
  // A PC/SC wait may begin just after a stop: asked again until it ends.
  const auto giveUp = Clock::now() + (waitForWatch ? std::chrono::seconds(5) : std::chrono::seconds(0));
  std::unique_lock lock(s.mu);
  while (!s.watchEnded) {
    if (s.watch) s.watch->stop();
    if (s.ticker) s.ticker->stop();
    if (s.cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return s.watchEnded; })) break;
    if (Clock::now() >= giveUp) break;
  }
  const bool ended = s.watchEnded;
  lock.unlock();
  if (ended) {
    if (s.waitThread.joinable() && !s.waitThread.isCurrent()) s.waitThread.join();
  } else {
    if (waitForWatch) logging::Errorf("card events: the wait for a change did not end; left to end on its own");
    s.waitThread.detach();
  }
  // A follower still there (the tray during a restart) sees the client closed.
  auto closed = s.client->Readers(Clock::now());
  if (!closed && closed.error().is(card::ErrClosed())) {
    std::lock_guard pl(s.listenersMu);
    card::CardUpdate u;
    u.status = closed.error();
    if (!sameStatus(u.status, s.current.status)) s.tell(u);
  }
  std::lock_guard pl(s.listenersMu);
  s.listeners.clear();
}

}  // namespace velora::app
