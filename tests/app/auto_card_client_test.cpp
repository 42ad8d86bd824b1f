// The auto card source: which of the module and PC/SC serves each call.
#include "app/auto_card_client.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "p11/client.hpp"
#include "support/fakep11_fixture.hpp"

namespace velora::app {
namespace {

using Bytes = std::vector<unsigned char>;

// The marker that tells the two sources apart: a result equal to these four bytes came from the
// stub.
const Bytes kFromPcsc{'p', 'c', 's', 'c'};

// PC/SC as the auto source sees it: every read answers kFromPcsc.
class PcscStub final : public card::CardClient {
 public:
  // Counts the status questions and the file, certificate and evidence reads. Both Status
  // overloads and the timed StatusDetailed end in the plain one, so one question adds exactly one.
  int calls = 0;
  Result<void> Close() override { return {}; }
  Result<void> Close(std::chrono::steady_clock::time_point) override { return {}; }
  Result<card::CardStatus> Status() override { return StatusDetailed(); }
  Result<card::CardStatus> Status(std::chrono::milliseconds) override { return StatusDetailed(); }
  Result<card::CardStatus> StatusDetailed() override {
    ++calls;
    card::CardStatus st;
    st.readerPresent = st.tokenPresent = true;
    return st;
  }
  Result<card::CardStatus> StatusDetailed(std::chrono::steady_clock::time_point) override { return StatusDetailed(); }
  std::optional<card::CardStatus> LastStatus() const override { return std::nullopt; }
  bool BusyFor(std::chrono::milliseconds) const override { return false; }
  Result<std::vector<card::ReaderInfo>> ListReaders() override { return std::vector<card::ReaderInfo>{}; }
  Result<card::ReadersView> Readers(std::chrono::steady_clock::time_point) override { return card::ReadersView{}; }
  Result<Bytes> ReadDataFile(const std::string&, card::Deadline) override {
    ++calls;
    return kFromPcsc;
  }
  Result<std::string> ReadPhotoBase64(card::Deadline) override { return Error("not asked"); }
  Result<std::vector<card::CertificateInfo>> ReadCertificates(card::Deadline) override {
    ++calls;
    return std::vector<card::CertificateInfo>{card::CertificateInfo{"Root", "06", kFromPcsc, ""}};
  }
  Result<card::Evidence> ReadEvidence(bool, std::span<const unsigned char>, card::Deadline) override {
    ++calls;
    card::Evidence ev;
    ev.IdentityFile = kFromPcsc;
    return ev;
  }
  // Refuses without counting the call, so `calls` says nothing about signatures.
  Result<card::SignResult> Sign(std::span<const unsigned char>, std::span<const unsigned char>, const std::string&,
                                bool, const card::SignContext&) override {
    return card::ErrSigningNeedsModule();
  }
};

class AutoCardClientTest : public velora::testing::FakeP11Test {
 protected:
  // The module's card: the middleware's (data objects, certificates) or OpenSC's (certificates only).
  std::shared_ptr<AutoCardClient> withModule(bool dataObjects, bool certificates) {
    fakep11::Token t = fakep11::belgianCard("1");
    // The class is held as raw bytes, so its size is checked before the copy. An object with no
    // class, or one of another size, matches nothing and stays on the card.
    const auto classIs = [](const fakep11::Object& o, CK_OBJECT_CLASS cls) {
      const Bytes* v = o.get(CKA_CLASS);
      CK_OBJECT_CLASS got = 0;
      if (v == nullptr || v->size() != sizeof got) return false;
      std::memcpy(&got, v->data(), sizeof got);
      return got == cls;
    };
    // Starts from the full card and takes away what the case lacks: withModule(false, true) drops
    // the data objects and keeps the certificates. Objects of other classes are never removed,
    // whatever the flags.
    std::erase_if(t.objects, [&](const fakep11::Object& o) {
      return (classIs(o, CKO_DATA) && !dataObjects) || (classIs(o, CKO_CERTIFICATE) && !certificates);
    });
    fake().setSlots({fakep11::Slot{1, "Reader", "Fake", t}});
    auto module = p11::Client::New(velora::testing::fakeModulePath());
    EXPECT_TRUE(module);
    return std::make_shared<AutoCardClient>(*module, pcsc);
  }
  std::shared_ptr<PcscStub> pcsc = std::make_shared<PcscStub>();
};

TEST_F(AutoCardClientTest, ReadsComeFromTheModuleWhenItHasTheFile) {
  struct Case {
    const char* name;
    bool module, dataObjects, certificates;
    // Files and certificates are expected separately because the choice is made per kind of read:
    // in the OpenSC row the certificates come from the module while the file comes from PC/SC.
    bool identityFromPcsc, certsFromPcsc;
  };
  const Case cases[] = {
      {"the middleware", true, true, true, false, false},
      {"OpenSC: certificates only", true, false, true, true, false},
      {"a module with nothing", true, false, false, true, true},
      {"no module", false, false, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pcsc->calls = 0;
    auto client = c.module ? withModule(c.dataObjects, c.certificates)
                           : std::make_shared<AutoCardClient>(nullptr, pcsc);
    auto id = client->ReadDataFile("DATA_FILE");
    ASSERT_TRUE(id) << id.error().message();
    // Compares two booleans, so a case fails both when PC/SC answers in place of the module and
    // when the module's bytes turn up where PC/SC should serve.
    EXPECT_EQ(*id == kFromPcsc, c.identityFromPcsc);
    auto certs = client->ReadCertificates();
    ASSERT_TRUE(certs) << certs.error().message();
    EXPECT_EQ(certs->front().DER == kFromPcsc, c.certsFromPcsc);
    auto ev = client->ReadEvidence(false, {});
    // The fake middleware card has no evidence files: over PC/SC in every case.
    ASSERT_TRUE(ev) << ev.error().message();
    EXPECT_EQ(ev->IdentityFile, kFromPcsc);
    // Status: the module's when there is one.
    const int before = pcsc->calls;
    // The reads above may already have raised the counter, so only its growth from `before`
    // counts. With a module it must not move at all, even in the row where the module has nothing
    // to read.
    ASSERT_TRUE(client->Status(std::chrono::milliseconds(100)));
    EXPECT_EQ(pcsc->calls > before, !c.module);
    (void)client->Close();
  }
}

TEST_F(AutoCardClientTest, SigningGoesToTheModuleOnly) {
  auto none = std::make_shared<AutoCardClient>(nullptr, pcsc);
  // Parentheses matter here: Bytes(32) is 32 zero bytes, the length of a SHA-256 digest, while
  // braces would make a single byte of value 32.
  auto r = none->Sign(p11::AuthKeyID, Bytes(32), "SHA256", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "signing needs the eID middleware or OpenSC");

  // A card without data objects, as under OpenSC, is enough to sign.
  auto client = withModule(false, true);
  auto signed_ = client->Sign(p11::AuthKeyID, Bytes(32), "SHA256", true);
  ASSERT_TRUE(signed_) << signed_.error().message();
  EXPECT_FALSE(signed_->Sig.empty());
  (void)client->Close();
  expectNoLeaks();
}

}  // namespace
}  // namespace velora::app
