// Starting and stopping one server: the card client, the reader log lines,
// the listen task and its one-slot error queue.
#include "app/server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "httpserver/transport.hpp"
#include "logging/logging.hpp"
#include "p11/client.hpp"
#include "support/fakep11_fixture.hpp"
#include "support/gate.hpp"

namespace velora::app {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;

class ServerLifecycle : public velora::testing::FakeP11Test {
 protected:
  std::vector<std::string> lines;
  void SetUp() override {
    FakeP11Test::SetUp();
    logging::setSinkForTesting([this](std::string_view l) { lines.emplace_back(l.substr(l.find('[') )); });
  }
  void TearDown() override {
    logging::setSinkForTesting(nullptr);
    FakeP11Test::TearDown();
  }
  config::Config cfg(std::string addr = "127.0.0.1:0") {
    return config::Config{std::move(addr), velora::testing::fakeModulePath(), "info"};
  }
};

// Restart or Quit racing the end-of-session hook: two stops of one handle
// at the same moment both return.
TEST_F(ServerLifecycle, TwoStopsAtOnceBothReturn) {
  constexpr auto kBound = std::chrono::seconds(20);
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    auto h = startServer(cfg());
    ASSERT_TRUE(h);
    ASSERT_TRUE((*h)->httpSrv->WaitListening());
    velora::testing::Gate go;
    auto stop = [&] {
      (void)go.wait();
      return stopServer(*h, kStopTimeout);
    };
    auto a = std::async(std::launch::async, stop);
    auto b = std::async(std::launch::async, stop);
    go.open();
    ASSERT_EQ(a.wait_for(kBound), std::future_status::ready);
    ASSERT_EQ(b.wait_for(kBound), std::future_status::ready);
    EXPECT_TRUE(a.get());
    EXPECT_TRUE(b.get());
    EXPECT_FALSE(fake().initialized());
  }
}

TEST_F(ServerLifecycle, UnloadableModule) {
  config::Config c = cfg();
  c.ModulePath = "/nonexistent/module.so";
  auto h = startServer(c);
  ASSERT_FALSE(h);
  // The client's own message keeps its prefix, so "pkcs11: " appears twice.
  EXPECT_EQ(h.error().message(), "pkcs11: pkcs11: failed to load module");
}

TEST_F(ServerLifecycle, LogsReadersAndServesUntilStopped) {
  fakep11::Slot empty;
  empty.id = 1;
  empty.description = "Reader A   ";
  empty.manufacturer = "ACME";
  empty.hardware = {2, 1};
  fakep11::Slot withCard;
  withCard.id = 2;
  withCard.description = "Reader B";
  withCard.manufacturer = "ACME";
  withCard.token = fakep11::belgianCard("1234");
  fake().setSlots({empty, withCard});

  auto h = startServer(cfg());
  ASSERT_TRUE(h) << h.error().message();
  auto port = (*h)->httpSrv->WaitListening();
  ASSERT_TRUE(port);

  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], "[info] version: 0.4.0\n");
  EXPECT_EQ(lines[1], "[info] card source: pkcs11 (module " + velora::testing::fakeModulePath() + ")\n");
  EXPECT_EQ(lines[2], "[info] reader: Reader A (ACME) hw=2.1 fw=1.0 token=none\n");
  EXPECT_EQ(lines[3], "[info] reader: Reader B (ACME) hw=1.0 fw=1.0 token=BELPIC\n");
  // The fake module has no C_WaitForSlotEvent unless asked.
  EXPECT_EQ(lines[4], "[info] card events: polled every 2000 ms (the card source cannot tell its changes)\n");
  EXPECT_EQ(lines[5], "[info] Velora helper listening on http://127.0.0.1:0\n");

  ASSERT_TRUE(stopServer(*h, std::chrono::seconds(5)));
  // The client is closed with the server; a second stop is harmless.
  EXPECT_TRUE((*h)->p11c->Status().error().is(p11::ErrClosed()));
  EXPECT_TRUE(stopServer(*h, std::chrono::seconds(5)));
  EXPECT_FALSE((*h)->errCh->tryTake().has_value());  // a normal stop puts nothing there
  expectNoLeaks();
}

TEST_F(ServerLifecycle, NoReadersAndAbsentHandle) {
  fake().setSlots({});
  auto h = startServer(cfg());
  ASSERT_TRUE(h);
  // The listen task logs before it binds: once it listens, nothing else
  // writes to `lines` while the test reads it.
  ASSERT_TRUE((*h)->httpSrv->WaitListening());
  EXPECT_THAT(lines, ::testing::Contains("[info] readers: none\n"));
  ASSERT_TRUE(stopServer(*h, std::chrono::seconds(5)));
  EXPECT_TRUE(stopServer(nullptr, std::chrono::seconds(5)));
}

TEST_F(ServerLifecycle, ReaderListFailureDoesNotStopTheStart) {
  fake().failCall("C_GetSlotList", 1, CKR_DEVICE_ERROR);
  auto h = startServer(cfg());
  ASSERT_TRUE(h);
  ASSERT_TRUE((*h)->httpSrv->WaitListening());  // see above
  EXPECT_THAT(lines, ::testing::Contains("[error] readers list error: pkcs11: 0x30: CKR_DEVICE_ERROR\n"));
  ASSERT_TRUE(stopServer(*h, std::chrono::seconds(5)));
}

TEST_F(ServerLifecycle, BindFailuresArriveThroughErrCh) {
  // Another server holds a port (one card client per process, so not ours).
  httpserver::HttpServer occupant("127.0.0.1:0", [](const httpserver::Request&, httpserver::Response&) {});
  std::thread serving([&] { (void)occupant.ListenAndServe(); });
  auto port = occupant.WaitListening();
  ASSERT_TRUE(port);

  struct Case {
    std::string addr;
    std::string error;
  } cases[] = {
      {"127.0.0.1:70000", "listen tcp: address 70000: invalid port"},
      {"127.0.0.1:" + std::to_string(*port), "listen tcp 127.0.0.1:" + std::to_string(*port)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto h = startServer(cfg(c.addr));
    ASSERT_TRUE(h);  // the start itself succeeds; the listen task fails
    Error e = (*h)->errCh->take();
    EXPECT_THAT(e.message(), HasSubstr(c.error));
    // The client stays open until the stop.
    EXPECT_TRUE((*h)->p11c->Status());
    EXPECT_TRUE(stopServer(*h, std::chrono::seconds(5)));
  }
  EXPECT_TRUE(occupant.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  serving.join();
}

}  // namespace
}  // namespace velora::app
