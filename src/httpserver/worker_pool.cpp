#include "httpserver/worker_pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace velora::httpserver {

struct WorkerPool::State {
  explicit State(Settings s) : settings(s) {}

  const Settings settings;
  std::mutex mu;
  std::condition_variable work;  // a task arrived, or the pool stops
  std::condition_variable ended;  // a worker ended
  std::deque<std::function<void()>> queue;
  std::vector<std::thread> threads;        // workers not yet joined
  std::vector<std::thread::id> finished;   // ended, waiting to be joined
  std::size_t live = 0;
  std::size_t idle = 0;
  bool stopping = false;

  // Joins the workers that have ended. Under mu: an ended worker no longer
  // needs it.
  void reap() {
    for (auto id : finished) {
      auto it = std::find_if(threads.begin(), threads.end(), [id](const std::thread& t) { return t.get_id() == id; });
      if (it == threads.end()) continue;
      if (it->joinable()) it->join();
      threads.erase(it);
    }
    finished.clear();
  }

  static void run(const std::shared_ptr<State>& s) {
    std::unique_lock lk(s->mu);
    for (;;) {
      if (!s->queue.empty()) {
        auto task = std::move(s->queue.front());
        s->queue.pop_front();
        lk.unlock();
        try {
          task();
        } catch (...) {
          // Tasks catch their own failures; one that slips through must not
          // end the process from this thread.
        }
        task = nullptr;  // its captures go before the lock is taken again
        lk.lock();
        continue;
      }
      if (s->stopping) break;
      ++s->idle;
      const bool woken =
          s->work.wait_for(lk, s->settings.idleRetire, [&] { return !s->queue.empty() || s->stopping; });
      --s->idle;
      if (!woken) break;  // idle long enough: retire
    }
    --s->live;
    s->finished.push_back(std::this_thread::get_id());
    s->ended.notify_all();
  }
};

WorkerPool::WorkerPool(Settings settings) : s_(std::make_shared<State>(settings)) {}

WorkerPool::~WorkerPool() { (void)stop(std::chrono::steady_clock::now()); }

bool WorkerPool::submit(std::function<void()> task) {
  std::lock_guard lk(s_->mu);
  if (s_->stopping) return false;
  s_->reap();
  if (s_->idle > s_->queue.size()) {
    s_->queue.push_back(std::move(task));
    s_->work.notify_one();
    return true;
  }
  if (s_->live < s_->settings.maxWorkers) {
    try {
      s_->threads.emplace_back([s = s_] { State::run(s); });
    } catch (const std::exception&) {
      // Out of threads: the queue may still take it if a worker is alive.
      if (s_->live == 0 || s_->queue.size() >= s_->settings.maxQueued) return false;
      s_->queue.push_back(std::move(task));
      return true;
    }
    ++s_->live;
    s_->queue.push_back(std::move(task));
    return true;
  }
  if (s_->queue.size() >= s_->settings.maxQueued) return false;
  s_->queue.push_back(std::move(task));
  return true;
}

bool WorkerPool::stop(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(s_->mu);
  s_->stopping = true;
  s_->work.notify_all();
  const bool all = s_->ended.wait_until(lk, deadline, [&] { return s_->live == 0; });
  s_->reap();
  // Those still busy end on their own; the state lives as long as they do.
  // A worker that stops its own pool (the last owner let go inside a task)
  // is detached here too.
  for (auto& t : s_->threads) {
    if (t.joinable()) t.detach();
  }
  s_->threads.clear();
  return all;
}

std::size_t WorkerPool::workers() const {
  std::lock_guard lk(s_->mu);
  return s_->live;
}

}  // namespace velora::httpserver
