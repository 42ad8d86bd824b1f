/*
 * Implements Thread on pthreads: start() puts the function on the heap and hands its address
 * through pthread_create to run(), while the pthread_t is kept as raw bytes in handle_ until
 * join() or detach() gives it up.
 */
#include <pthread.h>

#include <cstring>
#include <memory>

#include "platform/thread.hpp"

namespace velora::platform {

namespace {

// The memcpy in start() copies a whole pthread_t into handle_, so a larger type would write past
// the field.
static_assert(sizeof(pthread_t) <= sizeof(std::uintptr_t));

void* run(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

pthread_t handleOf(std::uintptr_t h) {
  pthread_t t{};
  std::memcpy(&t, &h, sizeof t);
  return t;
}

}  // namespace

Result<Thread> Thread::start(std::size_t stackBytes, std::function<void()> fn) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) {
    return Error(std::string("cannot start a thread: ") + std::strerror(rc));
  }
  // Below the system's minimum the request fails; the minimum is then used.
  if (pthread_attr_setstacksize(&attr, stackBytes) != 0) (void)pthread_attr_setstacksize(&attr, PTHREAD_STACK_MIN);
  // On the heap because start() may return before the new thread reads it. Once pthread_create
  // succeeds run() owns and frees it; on failure run() never starts, so it is deleted here.
  auto* arg = new std::function<void()>(std::move(fn));
  pthread_t handle{};
  const int rc = pthread_create(&handle, &attr, run, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;
    return Error(std::string("cannot start a thread: ") + std::strerror(rc));
  }
  Thread t;
  std::memcpy(&t.handle_, &handle, sizeof handle);
  t.joinable_ = true;
  return t;
}

bool Thread::isCurrent() const { return joinable_ && pthread_equal(handleOf(handle_), pthread_self()); }

void Thread::join() {
  if (!joinable_) return;
  (void)pthread_join(handleOf(handle_), nullptr);
  joinable_ = false;
}

void Thread::detach() {
  if (!joinable_) return;
  (void)pthread_detach(handleOf(handle_));
  joinable_ = false;
}

}  // namespace velora::platform
