/*
 * Hands bytes from sending threads to the one connection that writes them, through a string
 * guarded by a mutex. The transport attaches a wake, then takes until a take comes back empty;
 * only then does the next send or close wake it.
 */
#include "httpserver/transport.hpp"

namespace velora::httpserver {

StreamBody::StreamBody(std::size_t maxQueued, std::string heartbeat, std::chrono::milliseconds heartbeatEvery)
    : maxQueued_(maxQueued), heartbeat_(std::move(heartbeat)), heartbeatEvery_(heartbeatEvery) {}

bool StreamBody::send(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (closed_ || dropped_ || detached_) return false;
  // With a limit of 10 and 8 bytes queued, 3 more drop the reader and discard all 11.
  if (queued_.size() + bytes.size() > maxQueued_) {
    dropped_ = true;
    queued_.clear();
    queued_.shrink_to_fit();
  } else {
    queued_.append(bytes);
  }
  // The wake runs with mu_ held, so calling take() from inside it would deadlock.
  if ((wakeOwed_ || dropped_) && wake_) {
    wakeOwed_ = false;
    wake_();
  }
  return !dropped_;
}

void StreamBody::close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  if (wakeOwed_ && wake_) {
    wakeOwed_ = false;
    wake_();
  }
}

bool StreamBody::ended() const {
  std::lock_guard lock(mu_);
  return closed_ || dropped_ || detached_;
}

void StreamBody::attach(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
  wakeOwed_ = false;
}

StreamBody::Taken StreamBody::take() {
  std::lock_guard lock(mu_);
  Taken t;
  t.bytes.swap(queued_);
  t.closing = closed_ || dropped_;
  wakeOwed_ = t.bytes.empty() && !t.closing;
  return t;
}

bool StreamBody::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void StreamBody::detach() {
  std::lock_guard lock(mu_);
  detached_ = true;
  wake_ = nullptr;
  queued_.clear();
}

}  // namespace velora::httpserver
