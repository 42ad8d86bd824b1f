// A pool of reusable threads for request handlers. Workers start on demand up
// to a cap and retire after a while without work; past the cap, tasks wait in
// a bounded queue, and past that they are refused.
//
//   WorkerPool pool({.maxWorkers = 32, .maxQueued = 256, .idleRetire = 30s});
//   if (!pool.submit([] { serve(); })) refuseBusy();
//   pool.stop(deadline);   // queued tasks still run; idle workers end
//
// Tasks should not throw (an exception from one is swallowed). A worker
// still busy when stop's deadline passes (a card call waiting for its PIN) is
// left to finish on its own: it keeps the pool's state alive, never the pool
// object.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace velora::httpserver {

class WorkerPool {
 public:
  struct Settings {
    std::size_t maxWorkers = 32;
    std::size_t maxQueued = 256;
    std::chrono::milliseconds idleRetire{std::chrono::seconds(30)};
  };

  explicit WorkerPool(Settings settings);
  // stop() without waiting.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Hands the task to an idle worker, a new one, or the queue. False when
  // all of them are full, a worker cannot be started, or the pool stopped.
  bool submit(std::function<void()> task);

  // Takes no more tasks and waits until `deadline` for the workers to run
  // what is queued and end. True when every worker has ended.
  bool stop(std::chrono::steady_clock::time_point deadline);

  // Workers alive now.
  std::size_t workers() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace velora::httpserver
