// The service handler against the fake PKCS#11 module: the status records it
// sends, the requests it answers and its exit codes.
#include "app/service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "httpserver/transport.hpp"
#include "logging/logging.hpp"
#include "support/fakep11_fixture.hpp"

namespace velora::platform {
// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of ServiceStatus. Anywhere else, a failed record comparison falls back to generic printing.
void PrintTo(const ServiceStatus& s, std::ostream* os) {
  *os << "{state " << static_cast<int>(s.state) << ", accepts " << s.accepts << "}";
}
}  // namespace velora::platform

namespace velora::app {
namespace {

using platform::ChangeRequest;
using platform::ServiceCommand;
using platform::ServiceStatus;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class ServiceTest : public velora::testing::FakeP11Test {
 protected:
  void SetUp() override {
    FakeP11Test::SetUp();
    // Drops the first 20 characters of each line, so the texts the tests expect begin after that
    // prefix. A line shorter than 20 characters would make substr throw.
    logging::setSinkForTesting([this](std::string_view line) { lines.emplace_back(line.substr(20)); });
  }
  void TearDown() override {
    // The sink captures this fixture, so it is removed before the fixture goes away.
    logging::setSinkForTesting(nullptr);
    FakeP11Test::TearDown();
  }

  // Runs Execute on the requests queued so far (and those queued later).
  platform::ServiceExit execute(config::Config cfg) {
    // The service lives for one call only, while records and lines belong to the fixture and keep
    // growing until a test clears them.
    VeloraService svc(cfg);
    return svc.Execute({"velora-helper"}, requests, [this](const ServiceStatus& s) { records.push_back(s); });
  }
  // Each request carries kStatusRunning as its current status. That is the record the interrogate
  // case expects to get back.
  void queue(std::uint32_t command) { requests.push(ChangeRequest{command, kStatusRunning}); }

  // Lines of the plain logger carry no level tag.
  std::vector<std::string> plainLines() {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l.front() != '[') out.push_back(l);
    }
    return out;
  }

  // Port 0 lets the system pick a free port, so parallel runs don't collide. A test that needs a
  // particular port passes its own address.
  config::Config cfg(std::string addr = "127.0.0.1:0") {
    return config::Config{std::move(addr), velora::testing::fakeModulePath(), "info"};
  }

  platform::ChangeRequests requests;
  std::vector<ServiceStatus> records;
  std::vector<std::string> lines;
};

// The whole queue is filled before Execute starts, so no second thread is needed. Every case has
// to end in Stop or Shutdown, since nothing else here would make Execute return.
TEST_F(ServiceTest, AnswersRequestsUntilStopOrShutdown) {
  // Turns the named commands into plain numbers so they can share a list with a raw one such as
  // 128.
  auto cmd = [](ServiceCommand c) { return static_cast<std::uint32_t>(c); };
  struct Case {
    const char* what;
    std::vector<std::uint32_t> requests;
    std::vector<ServiceStatus> records;
  } cases[] = {
      {"stop", {cmd(ServiceCommand::Stop)}, {kStatusStarting, kStatusRunning, kStatusStopping, kStatusStopped}},
      {"shutdown",
       {cmd(ServiceCommand::Shutdown)},
       {kStatusStarting, kStatusRunning, kStatusStopping, kStatusStopped}},
      {"interrogate gives back the current record",
       {cmd(ServiceCommand::Interrogate), cmd(ServiceCommand::Stop)},
       {kStatusStarting, kStatusRunning, kStatusRunning, kStatusStopping, kStatusStopped}},
      {"pause, continue and others are ignored",
       {cmd(ServiceCommand::Pause), cmd(ServiceCommand::Continue), 128, cmd(ServiceCommand::Stop)},
       {kStatusStarting, kStatusRunning, kStatusStopping, kStatusStopped}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one fixture, so what the previous case recorded must go first.
    records.clear();
    lines.clear();
    for (auto r : c.requests) queue(r);
    auto exit = execute(cfg());
    EXPECT_FALSE(exit.serviceSpecific);
    EXPECT_EQ(exit.code, 0u);
    EXPECT_THAT(records, ElementsAreArray(c.records));
    // Lines with a level tag are allowed here; only untagged ones count as a failure.
    EXPECT_THAT(plainLines(), IsEmpty());
    EXPECT_FALSE(fake().initialized()) << "the stop closes the card client";
  }
  EXPECT_EQ(kStatusRunning.accepts, 5u);
}

TEST_F(ServiceTest, StartFailureReportsStoppedWithCodeOne) {
  config::Config c = cfg();
  // The load fails before the service reports running, so the records go straight from starting to
  // stopped, and the queued stop stays in the queue.
  c.ModulePath = "/nonexistent/module.so";
  queue(static_cast<std::uint32_t>(ServiceCommand::Stop));  // never read
  auto exit = execute(c);
  EXPECT_EQ(exit.code, 1u);
  EXPECT_THAT(records, ElementsAre(kStatusStarting, kStatusStopped));
  EXPECT_THAT(plainLines(), ElementsAre("service start: pkcs11: pkcs11: failed to load module\n",
                                        "Could not load the PKCS#11 module \"/nonexistent/module.so\": no such file. "
                                        "Install the eID middleware, or pass -module-path.\n"));
}

TEST_F(ServiceTest, ServerErrorStopsWithoutAStoppingRecord) {
  httpserver::HttpServer occupant("127.0.0.1:0", [](const httpserver::Request&, httpserver::Response&) {});
  std::thread serving([&] { (void)occupant.ListenAndServe(); });
  // The occupant was given port 0, so its real port is known only once it listens. Execute is then
  // pointed at that taken port.
  auto port = occupant.WaitListening();
  ASSERT_TRUE(port);
  std::string addr = "127.0.0.1:" + std::to_string(*port);

  auto exit = execute(cfg(addr));  // no request: only the server's failure ends it
  EXPECT_EQ(exit.code, 1u);
  // The running record is already out when the listen error arrives. The service then goes
  // directly to stopped, as nobody asked it to stop.
  EXPECT_THAT(records, ElementsAre(kStatusStarting, kStatusRunning, kStatusStopped));
  ASSERT_EQ(plainLines().size(), 1u);
  EXPECT_THAT(plainLines()[0], ::testing::StartsWith("service server error: listen tcp " + addr));
  EXPECT_FALSE(fake().initialized());

  // Shutdown makes ListenAndServe return on the other thread, which the join below depends on.
  EXPECT_TRUE(occupant.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  serving.join();
}

}  // namespace
}  // namespace velora::app
