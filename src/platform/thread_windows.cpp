/*
 * Implements Thread on Win32 threads: start() passes a heap copy of the function to run() through
 * CreateThread and keeps the handle and id, and join() or detach() later closes that handle
 * exactly once.
 */
#include <windows.h>

#include <memory>

#include "platform/thread.hpp"

namespace velora::platform {

namespace {

DWORD WINAPI run(LPVOID arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return 0;
}

HANDLE handleOf(std::uintptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

Result<Thread> Thread::start(std::size_t stackBytes, std::function<void()> fn) {
  auto* arg = new std::function<void()>(std::move(fn));
  DWORD id = 0;
  // The size reserved, not committed: the stack grows into it as it is used.
  HANDLE handle = CreateThread(nullptr, stackBytes, run, arg, STACK_SIZE_PARAM_IS_A_RESERVATION, &id);
  if (handle == nullptr) {
    // Read before the delete, which could overwrite the thread's last-error value.
    const DWORD err = GetLastError();
    delete arg;
    return Error("cannot start a thread: error " + std::to_string(err));
  }
  Thread t;
  t.handle_ = reinterpret_cast<std::uintptr_t>(handle);
  t.id_ = id;
  t.joinable_ = true;
  return t;
}

// Ids are compared because GetCurrentThread() returns a pseudo-handle, which would not equal the
// stored one.
bool Thread::isCurrent() const { return joinable_ && id_ == GetCurrentThreadId(); }

void Thread::join() {
  if (!joinable_) return;
  WaitForSingleObject(handleOf(handle_), INFINITE);
  CloseHandle(handleOf(handle_));
  joinable_ = false;
}

void Thread::detach() {
  if (!joinable_) return;
  // Closing the handle does not end the thread; it only gives up the means to wait for it.
  CloseHandle(handleOf(handle_));
  joinable_ = false;
}

}  // namespace velora::platform
