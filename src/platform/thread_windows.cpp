#include <windows.h>

#include "platform/thread.hpp"

namespace velora::platform {

struct Thread::Impl {
  HANDLE handle = nullptr;
  DWORD id = 0;
};

namespace {

DWORD WINAPI run(LPVOID arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return 0;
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
  auto impl = std::make_unique<Impl>();
  auto* arg = new std::function<void()>(std::move(fn));
  // The size reserved, not committed: the stack grows into it as it is used.
  impl->handle = CreateThread(nullptr, stackBytes, run, arg, STACK_SIZE_PARAM_IS_A_RESERVATION, &impl->id);
  if (impl->handle == nullptr) {
    const DWORD err = GetLastError();
    delete arg;
    return Error("cannot start a thread: error " + std::to_string(err));
  }
  return Thread(std::move(impl));
}

bool Thread::isCurrent() const { return impl_ && impl_->id == GetCurrentThreadId(); }

void Thread::join() {
  if (!impl_) return;
  WaitForSingleObject(impl_->handle, INFINITE);
  CloseHandle(impl_->handle);
  impl_.reset();
}

void Thread::detach() {
  if (!impl_) return;
  CloseHandle(impl_->handle);
  impl_.reset();
}

}  // namespace velora::platform
