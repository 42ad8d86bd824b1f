// The real velora-helper.exe as Windows starts it: as the service
// "velora-helper" under the service control manager, and as the tray
// application (single instance, message boxes). Message boxes need a
// display: the test lane runs Wine on a virtual X server.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.hpp"
#include "platform/ui_language.hpp"
#include "platform/wide.hpp"
#include "sysinfo/sysinfo.hpp"

namespace velora::app {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;
using platform::narrow;
using platform::widen;

constexpr std::chrono::seconds kBound{60};

// Polls `done` until it holds or the bound passes: the states watched here
// (a service's, another process's windows) announce nothing.
bool eventually(const std::function<bool()>& done) {
  auto deadline = Clock::now() + kBound;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// This test's folder, which also holds the helper and the fake module.
std::string binDir() {
  wchar_t path[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::string p = narrow(std::wstring_view(path, n));
  return p.substr(0, p.find_last_of('\\'));
}
std::string helperExe() { return binDir() + "\\velora-helper.exe"; }
std::string fakeModule() { return binDir() + "\\fakep11.dll"; }

struct Winsock {
  Winsock() {
    WSADATA d;
    ::WSAStartup(MAKEWORD(2, 2), &d);
  }
  ~Winsock() { ::WSACleanup(); }
};

// A listening socket on a free port of 127.0.0.1, held until closed.
class Listener {
 public:
  Listener() {
    s_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(s_, 1);
    int len = sizeof a;
    ::getsockname(s_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { close(); }
  void close() {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
    s_ = INVALID_SOCKET;
  }
  int port() const { return port_; }

 private:
  SOCKET s_ = INVALID_SOCKET;
  int port_ = 0;
};

int freePort() { return Listener().port(); }

// The status line of GET `path`, or "" when nothing answers.
std::string httpStatusLine(int port, const std::string& path) {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<u_short>(port));
  std::string reply;
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ::send(s, req.data(), static_cast<int>(req.size()), 0);
    char buf[1024];
    int n;
    while ((n = ::recv(s, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
  }
  ::closesocket(s);
  return reply.substr(0, reply.find("\r\n"));
}

bool serving(int port) { return httpStatusLine(port, "/health") == "HTTP/1.1 200 OK"; }

// Every program carries the product's version resource: the host lines
// read the helper's, and the installer's file versions are the same.
TEST(HelperExe, VersionResource) {
  for (const char* name : {"velora-helper.exe", "velora-keys.exe", "velora-call.exe"}) {
    EXPECT_EQ(sysinfo::FileVersion(binDir() + "\\" + name), VELORA_FILE_VERSION) << name;
  }
}

// ---- The service ------------------------------------------------------------------

struct ServiceState {
  DWORD state = 0, accepted = 0, exitCode = 0;
};

class ServiceManager {
 public:
  ServiceManager() { scm_ = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS); }
  ~ServiceManager() {
    if (svc_ != nullptr) ::CloseServiceHandle(svc_);
    if (scm_ != nullptr) ::CloseServiceHandle(scm_);
  }
  bool ok() const { return scm_ != nullptr; }

  // Installs the service anew with `args` after the program.
  bool install(const std::string& args) {
    remove();
    std::wstring bin = L"\"" + widen(helperExe()) + L"\" " + widen(args);
    svc_ = ::CreateServiceW(scm_, L"velora-helper", L"Velora Helper", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                            SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, bin.c_str(), nullptr, nullptr, nullptr,
                            nullptr, nullptr);
    return svc_ != nullptr;
  }
  void remove() {
    if (svc_ == nullptr) svc_ = ::OpenServiceW(scm_, L"velora-helper", SERVICE_ALL_ACCESS);
    if (svc_ == nullptr) return;
    SERVICE_STATUS st;
    ::ControlService(svc_, SERVICE_CONTROL_STOP, &st);
    eventually([&] { return query().state == SERVICE_STOPPED; });
    ::DeleteService(svc_);
    ::CloseServiceHandle(svc_);
    svc_ = nullptr;
  }

  bool start() { return ::StartServiceW(svc_, 0, nullptr) != FALSE; }
  ServiceState query() {
    SERVICE_STATUS st{};
    if (!::QueryServiceStatus(svc_, &st)) return {};
    return {st.dwCurrentState, st.dwControlsAccepted, st.dwWin32ExitCode};
  }
  // Sends `control`; the status it answers with, or nullopt when refused
  // (with the error in `error`).
  std::optional<ServiceState> control(DWORD control, DWORD* error = nullptr) {
    SERVICE_STATUS st{};
    if (!::ControlService(svc_, control, &st)) {
      if (error) *error = ::GetLastError();
      return std::nullopt;
    }
    return ServiceState{st.dwCurrentState, st.dwControlsAccepted, st.dwWin32ExitCode};
  }
  bool reaches(DWORD state) {
    return eventually([&] { return query().state == state; });
  }

 private:
  SC_HANDLE scm_ = nullptr;
  SC_HANDLE svc_ = nullptr;
};

class ServiceTest : public ::testing::Test {
 protected:
  Winsock winsock_;
  ServiceManager scm_;
  void TearDown() override { scm_.remove(); }
};

TEST_F(ServiceTest, ServesUntilStopped) {
  ASSERT_TRUE(scm_.ok());
  int port = freePort();
  ASSERT_TRUE(scm_.install("--port " + std::to_string(port) + " --module-path \"" + fakeModule() + "\""));
  ASSERT_TRUE(scm_.start());
  // StartService returns before the service reports anything.
  ASSERT_TRUE(scm_.reaches(SERVICE_RUNNING));
  EXPECT_EQ(scm_.query().accepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
  EXPECT_TRUE(eventually([&] { return serving(port); }));

  // Asked for its status, the service answers with the running record;
  // pause is not among the accepted controls.
  auto asked = scm_.control(SERVICE_CONTROL_INTERROGATE);
  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ(asked->state, static_cast<DWORD>(SERVICE_RUNNING));
  DWORD err = 0;
  EXPECT_FALSE(scm_.control(SERVICE_CONTROL_PAUSE, &err).has_value());
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_INVALID_SERVICE_CONTROL));
  EXPECT_TRUE(serving(port));

  ASSERT_TRUE(scm_.control(SERVICE_CONTROL_STOP).has_value());
  ASSERT_TRUE(scm_.reaches(SERVICE_STOPPED));
  EXPECT_EQ(scm_.query().exitCode, 0u);
  EXPECT_FALSE(serving(port));
}

// The machine's folder (velora-helper in the system's ProgramData) for one
// test: what was there is put aside and comes back at the end.
class MachineFolder {
 public:
  MachineFolder() : dir_(platform::machineConfigDir()), saved_(dir_ + ".saved-" + std::to_string(::GetCurrentProcessId())) {
    saving_ = ::MoveFileW(widen(dir_).c_str(), widen(saved_).c_str()) != FALSE;
    ::CreateDirectoryW(widen(dir_).c_str(), nullptr);
  }
  ~MachineFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(widen(dir_)), ignored);
    if (saving_) ::MoveFileW(widen(saved_).c_str(), widen(dir_).c_str());
  }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(widen(dir_ + "\\" + name).c_str(), std::ios::binary) << text;
  }

 private:
  std::string dir_, saved_;
  bool saving_ = false;
};

// A machine without the card middleware: the service reads the machine's
// config.json (the packaged one says "card_source": "auto") from the system's
// ProgramData, whatever its own environment names (Wine gives LocalSystem
// another folder), and serves: reads over PC/SC, signing refused.
TEST_F(ServiceTest, ServesWithoutAModuleWhereTheMachinesConfigSaysAuto) {
  ASSERT_TRUE(scm_.ok());
  MachineFolder machine;
  machine.write("config.json", R"({"log_level": "info", "require_iat": true, "card_source": "auto"})");
  const int port = freePort();
  ASSERT_TRUE(scm_.install("--port " + std::to_string(port) + " --module-path C:\\no\\such\\beidpkcs11.dll"));
  ASSERT_TRUE(scm_.start());
  ASSERT_TRUE(scm_.reaches(SERVICE_RUNNING)) << "state " << scm_.query().state << ", exit code " << scm_.query().exitCode;
  EXPECT_TRUE(eventually([&] { return serving(port); }));
  ASSERT_TRUE(scm_.control(SERVICE_CONTROL_STOP).has_value());
  ASSERT_TRUE(scm_.reaches(SERVICE_STOPPED));
  EXPECT_EQ(scm_.query().exitCode, 0u);
}

TEST_F(ServiceTest, TakenPortStopsWithExitCodeOne) {
  ASSERT_TRUE(scm_.ok());
  Listener taken;
  ASSERT_TRUE(scm_.install("--port " + std::to_string(taken.port()) + " --module-path \"" + fakeModule() + "\""));
  ASSERT_TRUE(scm_.start());
  ASSERT_TRUE(scm_.reaches(SERVICE_STOPPED));
  EXPECT_EQ(scm_.query().exitCode, 1u);
}

// ---- The tray application ------------------------------------------------------------

// A helper started as a user would, with its own user folder (LOCALAPPDATA,
// so its own log file) under `dataDir`, and the fake module holding a card.
// The machine's folder is the prefix's (the system's ProgramData, which no
// environment variable moves).
class TrayProcess {
 public:
  TrayProcess(const std::string& args, const std::string& dataDir) {
    ::SetEnvironmentVariableW(L"LOCALAPPDATA", widen(dataDir + "\\user").c_str());
    ::SetEnvironmentVariableW(L"FAKEP11_PRESET", L"card");
    std::wstring cmd = L"\"" + widen(helperExe()) + L"\" " + widen(args);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    started_ = ::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi_) != FALSE;
  }
  ~TrayProcess() {
    if (!started_) return;
    if (::WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT) ::TerminateProcess(pi_.hProcess, 99);
    ::CloseHandle(pi_.hThread);
    ::CloseHandle(pi_.hProcess);
  }
  bool started() const { return started_; }
  DWORD pid() const { return pi_.dwProcessId; }

  // The exit status, or nullopt while it runs past the bound.
  std::optional<DWORD> exitCode() {
    if (::WaitForSingleObject(pi_.hProcess, static_cast<DWORD>(kBound.count() * 1000)) != WAIT_OBJECT_0) {
      return std::nullopt;
    }
    DWORD code = 0;
    ::GetExitCodeProcess(pi_.hProcess, &code);
    return code;
  }

  // A top-level window of this process with the class and title.
  HWND window(const wchar_t* cls, const wchar_t* title) {
    HWND found = nullptr;
    eventually([&] {
      for (HWND w = ::FindWindowExW(nullptr, nullptr, cls, title); w; w = ::FindWindowExW(nullptr, w, cls, title)) {
        DWORD pid = 0;
        ::GetWindowThreadProcessId(w, &pid);
        if (pid == pi_.dwProcessId) found = w;
      }
      return found != nullptr;
    });
    return found;
  }

 private:
  bool started_ = false;
  PROCESS_INFORMATION pi_{};
};

// The text of a message box: its static control with text.
std::string messageText(HWND box) {
  std::string text;
  ::EnumChildWindows(
      box,
      [](HWND w, LPARAM p) -> BOOL {
        wchar_t cls[32], buf[2048];
        if (::GetClassNameW(w, cls, 32) && std::wstring(cls) == L"Static" && ::GetWindowTextW(w, buf, 2048) > 0) {
          *reinterpret_cast<std::string*>(p) = narrow(buf);
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&text));
  return text;
}

std::string readFile(const std::string& path) {
  std::ifstream in(widen(path).c_str(), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::getEnv("DISPLAY")) GTEST_SKIP() << "no display for message boxes";
    wchar_t tmp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, tmp);
    dataDir_ = narrow(tmp) + "velora-tray-" + std::to_string(::GetCurrentProcessId());
    // The user's own: the log names card serial numbers.
    logPath_ = dataDir_ + "\\user\\velora-helper\\logs\\velora-helper.log";
  }
  Winsock winsock_;
  std::string dataDir_;
  std::string logPath_;
};

TEST_F(TrayTest, SecondInstanceSaysAlreadyRunning) {
  int port = freePort();
  std::string args = "--port " + std::to_string(port) + " --module-path \"" + fakeModule() + "\"";
  TrayProcess first(args, dataDir_);
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(eventually([&] { return serving(port); }));
  HWND firstWindow = first.window(L"VeloraHelperTray", nullptr);
  ASSERT_NE(firstWindow, nullptr);

  TrayProcess second(args, dataDir_ + "-second");
  ASSERT_TRUE(second.started());
  HWND box = second.window(L"#32770", L"Velora Helper");
  ASSERT_NE(box, nullptr) << "no message box from the second instance";
  EXPECT_EQ(messageText(box), "Velora Helper is already running.");
  ::PostMessageW(box, WM_CLOSE, 0, 0);
  EXPECT_EQ(second.exitCode(), 0u);
  EXPECT_TRUE(serving(port)) << "the first instance is unaffected";

  // Closing the tray's window is a quit: the server stops, the status 0.
  ::PostMessageW(firstWindow, WM_CLOSE, 0, 0);
  EXPECT_EQ(first.exitCode(), 0u);
  EXPECT_FALSE(serving(port));
  std::string log = readFile(logPath_);
  EXPECT_THAT(log, HasSubstr("Velora helper starting (tray)"));
  EXPECT_THAT(log, HasSubstr("winscard: "));
  EXPECT_THAT(log, HasSubstr("pkcs11 module: " + fakeModule() + " (version unknown)"));
}

// A server that fails once started is reported in a box shown by a task of
// its own; quitting meanwhile closes the box instead of waiting behind it.
TEST_F(TrayTest, QuitClosesTheServerFailureBox) {
  Listener taken;
  TrayProcess helper("--port " + std::to_string(taken.port()) + " --module-path \"" + fakeModule() + "\"", dataDir_);
  ASSERT_TRUE(helper.started());
  HWND box = helper.window(L"#32770", L"Velora Helper");
  ASSERT_NE(box, nullptr);
  EXPECT_THAT(messageText(box), StartsWith("HTTP server failed: listen tcp 127.0.0.1:"));
  HWND tray = helper.window(L"VeloraHelperTray", nullptr);
  ASSERT_NE(tray, nullptr);
  ::PostMessageW(tray, WM_CLOSE, 0, 0);
  EXPECT_EQ(helper.exitCode(), 0u) << "the box was left for the user to close";
  EXPECT_FALSE(::IsWindow(box));
}

TEST_F(TrayTest, StartupFailureIsShownThenExitsWithOne) {
  TrayProcess helper("--port " + std::to_string(freePort()) + " --module-path C:\\no\\such\\module.dll", dataDir_);
  ASSERT_TRUE(helper.started());
  HWND box = helper.window(L"#32770", L"Velora Helper");
  ASSERT_NE(box, nullptr);
  EXPECT_THAT(messageText(box), StartsWith("Startup failed: pkcs11: "));
  ::PostMessageW(box, WM_CLOSE, 0, 0);
  EXPECT_EQ(helper.exitCode(), 1u);
  EXPECT_THAT(readFile(logPath_), HasSubstr("startup failed: pkcs11: "));
}

// Chooses the `downs`-th line of the tray's popup menu with the keys, the
// menu opened as the shell opens it (the icon's callback message,
// WM_CONTEXTMENU for a version 4 shell and WM_RBUTTONUP for an older one: the
// other is ignored). Wine cannot read another process's menu, so the items
// are known by what they do.
bool chooseFromMenu(TrayProcess& helper, HWND tray, int downs) {
  constexpr UINT kCallbackMessage = WM_APP + 1;  // as tray_windows.cpp
  ::PostMessageW(tray, kCallbackMessage, 0, WM_RBUTTONUP);
  ::PostMessageW(tray, kCallbackMessage, 0, WM_CONTEXTMENU);
  HWND popup = helper.window(L"#32768", nullptr);
  if (popup == nullptr) return false;
  for (int i = 0; i <= downs; ++i) {
    const WPARAM vk = i < downs ? VK_DOWN : VK_RETURN;
    ::PostMessageW(popup, WM_KEYDOWN, vk, 1);
    ::PostMessageW(popup, WM_KEYUP, vk, 1 | (3u << 30));
  }
  return true;
}

// The user's language as Wine gives it to GetUserDefaultUILanguage: from the
// process's LC_ALL (LANG alone does not do where those locales are not
// generated). ctest runs this test once with nl_BE.UTF-8 and once with
// fr_BE.UTF-8 (tests/app/CMakeLists.txt); in any other language it is
// skipped. The second instance's box and the About box chosen from the menu
// are in that language; their titles stay the product's name.
TEST_F(TrayTest, BoxesInTheUsersLanguage) {
  struct Case {
    const char* language;
    const char* alreadyRunning;
    const char* aboutVersion;
  } cases[] = {
      {"nl", "Velora Helper wordt al uitgevoerd.", "Velora Helper\nVersie: "},
      {"fr", "Velora Helper est déjà en cours d'exécution.", "Velora Helper\nVersion\u00a0: "},
  };
  const std::string language = platform::userLanguage().substr(0, 2);
  const Case* c = nullptr;
  for (const auto& row : cases) {
    if (language == row.language) c = &row;
  }
  if (c == nullptr) GTEST_SKIP() << "the user's language is " << platform::userLanguage();

  // With a key, so that the menu has no line asking for one.
  ::SetEnvironmentVariableW(L"VELORA_HELPER_AES_KEY_B64", L"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
  int port = freePort();
  std::string args = "--port " + std::to_string(port) + " --module-path \"" + fakeModule() + "\"";
  TrayProcess first(args, dataDir_);
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(eventually([&] { return serving(port); }));
  HWND tray = first.window(L"VeloraHelperTray", nullptr);
  ASSERT_NE(tray, nullptr);

  TrayProcess second(args, dataDir_ + "-second");
  ASSERT_TRUE(second.started());
  HWND box = second.window(L"#32770", L"Velora Helper");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(messageText(box), c->alreadyRunning);
  ::PostMessageW(box, WM_CLOSE, 0, 0);
  EXPECT_EQ(second.exitCode(), 0u);

  // Status, Open log, Open config, Restart, About: the keys pass the greyed
  // status line too.
  ASSERT_TRUE(chooseFromMenu(first, tray, 5));
  HWND about = first.window(L"#32770", L"Velora Helper");
  ASSERT_NE(about, nullptr);
  EXPECT_THAT(messageText(about), StartsWith(c->aboutVersion));
  ::PostMessageW(about, WM_CLOSE, 0, 0);
  ::PostMessageW(tray, WM_CLOSE, 0, 0);
  EXPECT_EQ(first.exitCode(), 0u);
  ::SetEnvironmentVariableW(L"VELORA_HELPER_AES_KEY_B64", nullptr);
  // The log stays English.
  EXPECT_THAT(readFile(logPath_), HasSubstr("Velora helper starting (tray)"));
}

}  // namespace
}  // namespace velora::app
