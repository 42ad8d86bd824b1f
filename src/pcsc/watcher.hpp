// The PC/SC card source's change watch: SCardGetStatusChange over every
// reader and the PnP notification reader, on a context of its own (so that
// SCardCancel from stop() touches no card operation), waiting without bound
// and without the card lock.
//
//   pcsc::Watcher w;
//   while (auto hint = w.wait()) readAgain(*hint);   // the first returns at once
//   // elsewhere: w.stop();                           // SCardCancel
//
// A PC/SC service that goes away (pcscd stopped, Windows' own stopped with
// its last reader) is a change (no readers), and so is its return; meanwhile
// it is looked for every kServiceRetry.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "card/card_client.hpp"
#include "pcsc/scard_guards.hpp"
#include "platform/scard_watch.hpp"

namespace velora::pcsc {

inline constexpr std::chrono::seconds kServiceRetry{1};

class Watcher final : public card::ChangeWatch {
 public:
  Watcher() = default;
  Result<card::ChangeHint> wait() override;
  void stop() override;
  std::string how() const override { return "SCardGetStatusChange"; }

 private:
  // The states known now become the ones waited from.
  void settle();
  bool listReaders();
  void dropContext();
  // Waits `d` unless stopped first; false when stopped.
  bool pause(std::chrono::milliseconds d);

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::optional<Context> ctx_;  // set and reset under mu_, so that stop() can cancel its wait

  // The waiting thread's own.
  std::vector<scard::WatchedReader> readers_;  // the readers, then the PnP reader
  bool first_ = true;
  bool fresh_ = true;   // the next wait only learns the states (a new context)
  bool relist_ = true;  // the reader list may have changed
};

}  // namespace velora::pcsc
