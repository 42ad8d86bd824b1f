#include <pthread.h>

#include <cstring>

#include "platform/thread.hpp"

namespace velora::platform {

struct Thread::Impl {
  pthread_t handle{};
};

namespace {

void* run(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

}  // namespace

Thread::Thread() = default;
Thread::Thread(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Thread::Thread(Thread&& other) noexcept = default;
Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    if (joinable()) join();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
Thread::~Thread() {
  if (joinable()) join();
}

Result<Thread> Thread::start(std::size_t stackBytes, std::function<void()> fn) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) {
    return Error(std::string("cannot start a thread: ") + std::strerror(rc));
  }
  // Below the system's minimum the request fails; the minimum is then used.
  if (pthread_attr_setstacksize(&attr, stackBytes) != 0) (void)pthread_attr_setstacksize(&attr, PTHREAD_STACK_MIN);
  auto impl = std::make_unique<Impl>();
  auto* arg = new std::function<void()>(std::move(fn));
  const int rc = pthread_create(&impl->handle, &attr, run, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;
    return Error(std::string("cannot start a thread: ") + std::strerror(rc));
  }
  return Thread(std::move(impl));
}

bool Thread::isCurrent() const { return impl_ && pthread_equal(impl_->handle, pthread_self()); }

void Thread::join() {
  if (!impl_) return;
  (void)pthread_join(impl_->handle, nullptr);
  impl_.reset();
}

void Thread::detach() {
  if (!impl_) return;
  (void)pthread_detach(impl_->handle);
  impl_.reset();
}

}  // namespace velora::platform
