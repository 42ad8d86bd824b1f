// Tests against the fake PKCS#11 module (tools/fakep11).
//
// Link the test with `fakep11_testing` (it brings the control header, the
// module's path as VELORA_FAKEP11_PATH and the module's build), then:
//
//   class MyTest : public velora::testing::FakeP11Test {};
//   TEST_F(MyTest, Reads) {
//     fake().setSlots({fakep11::Slot{1, "Reader", fakep11::belgianCard("1234")}});
//     auto client = p11::Client::New(fakeModulePath());
//     ...
//     expectNoLeaks();
//   }
//
// The test and the client load the same library, so they share one module.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fakep11/fakep11_control.hpp"
#include "platform/platform.hpp"

namespace velora::testing {

inline std::string fakeModulePath() { return VELORA_FAKEP11_PATH; }

// The fake module's control, loading the module on first use. Without the
// module no test of the binary can run, so that stops the program.
inline fakep11::Control& fakeP11() {
  static fakep11::Control* control = [] {
    auto lib = platform::Library::open(fakeModulePath());
    if (!lib) {
      std::fprintf(stderr, "cannot load %s: %s\n", fakeModulePath().c_str(), lib.error().message().c_str());
      std::abort();
    }
    using ControlFn = fakep11::Control* (*)();
    auto fn = reinterpret_cast<ControlFn>(lib->symbol("fakep11_control"));
    if (fn == nullptr) {
      std::fprintf(stderr, "%s exports no fakep11_control\n", fakeModulePath().c_str());
      std::abort();
    }
    return fn();
  }();
  return *control;
}

// A fixture that starts every test on a freshly reset module.
class FakeP11Test : public ::testing::Test {
 protected:
  void SetUp() override { fake().reset(); }
  void TearDown() override { fake().reset(); }

  static fakep11::Control& fake() { return fakeP11(); }

  // No session left open and no object search left running.
  static void expectNoLeaks() {
    EXPECT_EQ(fake().openSessions(), 0u) << "sessions left open";
    EXPECT_EQ(fake().activeSearches(), 0u) << "object searches left running";
  }
};

}  // namespace velora::testing
