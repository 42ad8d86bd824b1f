// Shared helpers of the card client's tests.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logging.hpp"
#include "p11/client_internal.hpp"
#include "support/fakep11_fixture.hpp"

namespace velora::p11::testing {

// A client on the fake module. A failure ends the test through an exception,
// which GoogleTest reports, so that helpers need not be void.
inline std::shared_ptr<Client> newClient() {
  auto c = Client::New(velora::testing::fakeModulePath());
  if (!c) throw std::runtime_error("Client::New: " + c.error().message());
  return *c;
}

// One card operation the way the client's own operations run: under opMu,
// refused when closed, through the session runner.
template <class Fn>
auto runOperation(Client& client, Fn&& fn) -> std::invoke_result_t<Fn&, CK_SESSION_HANDLE> {
  Client::Impl& impl = ClientInternals::of(client);
  std::lock_guard lock(impl.opMu);
  if (impl.closed) return ErrClosed();
  return impl.withSession(fn);
}

// The value of a data object, read in its own operation.
inline Result<Bytes> readData(Client& client, std::string_view label) {
  return client.ReadDataFile(std::string(label));
}

// Collects log lines for as long as it lives.
class LogCapture {
 public:
  LogCapture() {
    logging::setSinkForTesting([this](std::string_view line) { lines_.emplace_back(line); });
  }
  ~LogCapture() { logging::setSinkForTesting({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines holding `needle`, each without its date, time and line feed
  // ("[info] card: ...").
  std::vector<std::string> matching(std::string_view needle) const {
    constexpr std::size_t kHeader = sizeof("2006/01/02 15:04:05 ") - 1;
    std::vector<std::string> out;
    for (const std::string& line : lines_) {
      if (line.find(needle) == std::string::npos) continue;
      std::string tail = line.substr(std::min(kHeader, line.size()));
      while (!tail.empty() && tail.back() == '\n') tail.pop_back();
      out.push_back(tail);
    }
    return out;
  }

 private:
  std::vector<std::string> lines_;
};

inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The token's object of class `cls` labelled `label`, to edit before the card
// goes into a slot; a missing one ends the test.
inline fakep11::Object& objectOf(fakep11::Token& t, CK_OBJECT_CLASS cls, std::string_view label) {
  const Bytes clsBytes = fakep11::Object().setUlong(CKA_CLASS, cls).attributes[0].value;
  for (fakep11::Object& o : t.objects) {
    const Bytes* l = o.get(CKA_LABEL);
    const Bytes* c = o.get(CKA_CLASS);
    if (l && *l == bytes(label) && c && *c == clsBytes) return o;
  }
  throw std::runtime_error("no object labelled " + std::string(label));
}

// Drops the token's object of class `cls` labelled `label`.
inline void removeObject(fakep11::Token& t, CK_OBJECT_CLASS cls, std::string_view label) {
  fakep11::Object* o = &objectOf(t, cls, label);
  t.objects.erase(t.objects.begin() + (o - t.objects.data()));
}

}  // namespace velora::p11::testing
