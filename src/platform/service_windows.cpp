#include <windows.h>
#include <tlhelp32.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/service.hpp"
#include "platform/wide.hpp"

namespace velora::platform {

namespace {

std::string lastErrorText(const char* call) { return std::string(call) + ": error " + std::to_string(::GetLastError()); }

}  // namespace

// The service control manager starts a service's process itself, so the
// parent of a service is services.exe. Asking the dispatcher instead would
// cost a console program a long wait for its refusal.
Result<bool> isService() {
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return Error(lastErrorText("CreateToolhelp32Snapshot"));
  struct Entry {
    DWORD parent;
    std::wstring exe;
  };
  std::vector<std::pair<DWORD, Entry>> processes;
  PROCESSENTRY32W pe{};
  pe.dwSize = sizeof pe;
  for (BOOL more = ::Process32FirstW(snap, &pe); more; more = ::Process32NextW(snap, &pe)) {
    processes.push_back({pe.th32ProcessID, Entry{pe.th32ParentProcessID, pe.szExeFile}});
  }
  DWORD err = ::GetLastError();
  ::CloseHandle(snap);
  if (processes.empty()) return Error("Process32First: error " + std::to_string(err));

  auto find = [&](DWORD pid) -> const Entry* {
    for (const auto& [id, entry] : processes) {
      if (id == pid) return &entry;
    }
    return nullptr;
  };
  const Entry* self = find(::GetCurrentProcessId());
  if (self == nullptr) return Error("process snapshot: this process is missing");
  const Entry* parent = find(self->parent);
  if (parent == nullptr) return false;  // the parent has ended: not the service manager
  std::wstring exe = parent->exe;
  size_t cut = exe.find_last_of(L"\\/");
  if (cut != std::wstring::npos) exe = exe.substr(cut + 1);
  return ::CompareStringOrdinal(exe.c_str(), -1, L"services.exe", -1, TRUE) == CSTR_EQUAL;
}

namespace {

// The dispatcher's callbacks carry no context of ours: what they need lives
// here for the one service a process runs.
struct Dispatch {
  std::wstring name;
  ServiceHandler* handler = nullptr;
  SERVICE_STATUS_HANDLE statusHandle = nullptr;
  ChangeRequests requests;
  std::mutex mu;
  ServiceStatus current;
};
Dispatch* g_dispatch = nullptr;

void report(SERVICE_STATUS_HANDLE handle, const ServiceStatus& s, DWORD win32Exit, DWORD specificExit) {
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = static_cast<DWORD>(s.state);
  st.dwControlsAccepted = s.accepts;
  st.dwWin32ExitCode = win32Exit;
  st.dwServiceSpecificExitCode = specificExit;
  st.dwCheckPoint = s.checkPoint;
  st.dwWaitHint = s.waitHint;
  ::SetServiceStatus(handle, &st);
}

DWORD WINAPI controlHandler(DWORD control, DWORD, void*, void*) {
  Dispatch& d = *g_dispatch;
  std::lock_guard lock(d.mu);
  d.requests.push({control, d.current});
  return NO_ERROR;
}

void WINAPI serviceMain(DWORD argc, wchar_t** argv) {
  Dispatch& d = *g_dispatch;
  d.statusHandle = ::RegisterServiceCtrlHandlerExW(d.name.c_str(), controlHandler, nullptr);
  if (d.statusHandle == nullptr) return;  // the manager times the start out and reports it

  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) args.push_back(narrow(argv[i]));

  // The stopped record is held back and sent once, with the exit code, after
  // Execute returns: once a service reports stopped the manager may let the
  // process end, and a later report carrying the exit code could be lost.
  StatusSink changes = [&d](const ServiceStatus& s) {
    std::lock_guard lock(d.mu);
    d.current = s;
    if (s.state != ServiceState::Stopped) report(d.statusHandle, s, NO_ERROR, 0);
  };
  ServiceExit exit = d.handler->Execute(args, d.requests, changes);

  ServiceStatus stopped;
  stopped.state = ServiceState::Stopped;
  std::lock_guard lock(d.mu);
  d.current = stopped;
  if (exit.serviceSpecific) {
    report(d.statusHandle, stopped, ERROR_SERVICE_SPECIFIC_ERROR, exit.code);
  } else {
    report(d.statusHandle, stopped, exit.code, 0);
  }
}

}  // namespace

Result<int> runServiceDispatcher(const std::string& name, ServiceHandler& handler) {
  static Dispatch dispatch;  // the control handler may run until the process ends
  dispatch.name = widen(name);
  dispatch.handler = &handler;
  g_dispatch = &dispatch;

  SERVICE_TABLE_ENTRYW table[] = {{dispatch.name.data(), serviceMain}, {nullptr, nullptr}};
  if (!::StartServiceCtrlDispatcherW(table)) return Error(lastErrorText("StartServiceCtrlDispatcher"));
  return 0;
}

}  // namespace velora::platform
