// Which server asks for a PIN: the tray's, through the pinentry that
// config.json names (here the stand-in of tests/support); the service's
// never, whatever the configuration says.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/server.hpp"
#include "p11/client.hpp"
#include "support/fakep11_fixture.hpp"

namespace velora::app {
namespace {

using ::testing::HasSubstr;

// One configuration, naming a fake pinentry and the fake PKCS#11 module, is given to a service
// server and then to a tray server, and each is asked to sign through its own card client. The
// pinentry finds its answers and its log through two environment variables set before either
// server starts. The log then shows whether it was started, and the fake card's record of logins
// shows which PIN arrived.
class PinWiring : public velora::testing::FakeP11Test {
 protected:
  void SetUp() override {
    FakeP11Test::SetUp();
    dir_ = std::filesystem::temp_directory_path() / ("velora-pin-wiring-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    ::setenv("FAKE_PINENTRY_ANSWERS", (dir_ / "answers").c_str(), 1);
    ::setenv("FAKE_PINENTRY_LOG", (dir_ / "log").c_str(), 1);
    // The temporary stream closes at the end of the statement, so the answer is on disk before a
    // server starts. It must agree with the token's PIN below.
    std::ofstream(dir_ / "answers") << "pin 1234\n";
    fakep11::Token t = fakep11::belgianCard("1");
    t.pin = "1234";
    fake().setSlots({fakep11::Slot{1, "Reader", "Fake Readers Inc", t}});
    fake().setSignLogin(fakep11::SignLogin::UntilLogin);
  }
  void TearDown() override {
    ::unsetenv("FAKE_PINENTRY_ANSWERS");
    ::unsetenv("FAKE_PINENTRY_LOG");
    std::filesystem::remove_all(dir_);
    FakeP11Test::TearDown();
  }
  config::Config cfg() {
    config::Config c{"127.0.0.1:0", velora::testing::fakeModulePath(), "info"};
    c.Pinentry = VELORA_FAKE_PINENTRY;
    return c;
  }
  // A log that was never created reads as no text, which is how the test sees that pinentry did
  // not run.
  std::string pinentryLog() {
    std::stringstream s;
    s << std::ifstream(dir_ / "log").rdbuf();
    return s.str();
  }
  static Result<p11::SignResult> sign(ServerHandle& h) {
    const std::vector<unsigned char> msg{'m'};
    return h.p11c->Sign(p11::AuthKeyID, msg, "SHA384", false, p11::SignContext{"https://app.example.be"});
  }

  std::filesystem::path dir_;
};

TEST_F(PinWiring, TheTrayAsksTheServiceDoesNot) {
  auto service = startServer(cfg());
  ASSERT_TRUE(service) << service.error().message();
  auto refused = sign(**service);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is(p11::ErrPinNotAskable())) << refused.error().message();
  // Checked before the tray signs, because both servers' pinentry would write to this one log.
  EXPECT_EQ(pinentryLog(), "") << "the service started pinentry";
  EXPECT_TRUE(stopServer(*service, kStopTimeout));

  auto tray = startTrayServer(cfg());
  ASSERT_TRUE(tray) << tray.error().message();
  auto signed_ = sign(**tray);
  EXPECT_TRUE(signed_.ok()) << signed_.error().message();
  EXPECT_THAT(pinentryLog(), HasSubstr("SETDESC https://app.example.be asks to use your eID card's authentication key."));
  EXPECT_EQ(fake().loginPins().back(), "1234");
  EXPECT_TRUE(stopServer(*tray, kStopTimeout));
}

}  // namespace
}  // namespace velora::app
