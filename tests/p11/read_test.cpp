// The card reads: data objects by label, the photo as base64, and every
// certificate with its ID and fingerprint.
#include <gtest/gtest.h>

#include "base/codec.hpp"
#include "p11_test_util.hpp"
#include "platform/crypto.hpp"

namespace velora::p11 {
namespace {

using testing::newClient;

// Each test puts its own card into slot 1 through card() and then reads it through a real Client,
// so a result depends on the objects that test lists and on nothing left by another.
class ReadTest : public velora::testing::FakeP11Test {
 protected:
  // Starts from the stock card and swaps in the given objects, so the token keeps a valid identity
  // while an unlisted object is really absent. Calling it again replaces the whole slot list,
  // which the photo test uses to change cards under an open client.
  static void card(std::vector<fakep11::Object> objects) {
    fakep11::Token t = fakep11::belgianCard("1234");
    t.objects = std::move(objects);
    fakep11::Slot s;
    s.id = 1;
    s.token = std::move(t);
    fake().setSlots({s});
  }
  // SHA-256 gives 32 bytes, hence the 64 hex digits that the certificate test expects as a size.
  static std::string fingerprint(const fakep11::Bytes& der) {
    return codec::hexEncode(*platform::sha256(der));
  }
};

TEST_F(ReadTest, DataObjectsAndPhoto) {
  card({fakep11::dataObject("DATA_FILE", {1, 2, 3}), fakep11::dataObject("ADDRESS_FILE", {}),
        fakep11::dataObject("PHOTO_FILE", {0xFF, 0xD8, 0xFF})});
  auto client = newClient();
  EXPECT_EQ(*client->ReadDataFile("DATA_FILE"), (fakep11::Bytes{1, 2, 3}));
  EXPECT_TRUE(client->ReadDataFile("ADDRESS_FILE")->empty());
  // FF D8 FF splits into the six-bit groups 63, 61, 35 and 63, which are "/9j/"; three whole bytes
  // need no padding.
  EXPECT_EQ(*client->ReadPhotoBase64(), "/9j/");
  EXPECT_EQ(client->ReadDataFile("NOPE").error().message(), "data object not found");
  expectNoLeaks();

  card({fakep11::dataObject("PHOTO_FILE", {})});
  EXPECT_EQ(*client->ReadPhotoBase64(), "");  // empty, not an error
}

TEST_F(ReadTest, CertificatesInModuleOrderSkippingUnreadable) {
  fakep11::Object noID = fakep11::certificate({9}, "NoID", {0x30, 0x00});
  noID.remove(CKA_ID);  // the three-attribute read fails for this one
  // Four objects go in and two certificates must come out: the data object is of another class and
  // noID drops out, so indexes 0 and 1 below are the first and the last object.
  card({
      fakep11::certificate({2, 0, 0, 0, 0, 0, 0, 0}, "Authentication", {0x30, 0x01, 0xAA}),
      noID,
      fakep11::dataObject("DATA_FILE", {1}),
      fakep11::certificate({}, "Root", {0x30, 0x02, 0xBB, 0xCC}),
  });
  auto client = newClient();
  auto certs = client->ReadCertificates();
  ASSERT_TRUE(certs) << certs.error().message();
  ASSERT_EQ(certs->size(), 2u);
  EXPECT_EQ((*certs)[0].Label, "Authentication");
  EXPECT_EQ((*certs)[0].IDHex, "0200000000000000");
  EXPECT_EQ((*certs)[0].DER, (fakep11::Bytes{0x30, 0x01, 0xAA}));
  EXPECT_EQ((*certs)[0].Fingerprint, fingerprint({0x30, 0x01, 0xAA}));
  EXPECT_EQ((*certs)[1].Label, "Root");
  // An identifier that is present but empty is readable and gives an empty string, unlike the
  // removed one of noID.
  EXPECT_EQ((*certs)[1].IDHex, "");
  EXPECT_EQ((*certs)[1].Fingerprint.size(), 64u);
  expectNoLeaks();
}

TEST_F(ReadTest, ManyCertificatesAcrossBatches) {
  std::vector<fakep11::Object> objs;
  for (unsigned char i = 0; i < 45; i++) objs.push_back(fakep11::certificate({i}, "c" + std::to_string(i), {0x30, i}));
  card(objs);
  auto client = newClient();
  auto certs = client->ReadCertificates();
  ASSERT_TRUE(certs);
  ASSERT_EQ(certs->size(), 45u);
  for (unsigned char i = 0; i < 45; i++) EXPECT_EQ((*certs)[i].Label, "c" + std::to_string(i));

  // A fetch failing after the first batch fails the whole read.
  fake().failCall("C_FindObjects", 2, CKR_DEVICE_ERROR);
  // The same client has just read this card in full, so the injected fault alone explains the
  // failure; the certificates of the first batch must not come back as a short list.
  auto failed = client->ReadCertificates();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "pkcs11: 0x30: CKR_DEVICE_ERROR");
  expectNoLeaks();
}

TEST_F(ReadTest, NoCertificatesIsAnEmptyList) {
  card({fakep11::dataObject("DATA_FILE", {1})});
  auto certs = newClient()->ReadCertificates();
  ASSERT_TRUE(certs);
  EXPECT_TRUE(certs->empty());
}

TEST_F(ReadTest, NoCardAndClosedClient) {
  // A slot without a token is a reader with no card in it.
  fakep11::Slot reader;
  reader.id = 1;
  fake().setSlots({reader});
  auto client = newClient();
  EXPECT_EQ(client->ReadDataFile("DATA_FILE").error().message(), "no token present");
  EXPECT_EQ(client->ReadPhotoBase64().error().message(), "no token present");
  EXPECT_EQ(client->ReadCertificates().error().message(), "no token present");

  ASSERT_TRUE(client->Close());
  // Counted after Close, so that the calls Close makes itself do not disturb the comparison.
  auto calls = fake().totalCalls();
  EXPECT_TRUE(client->ReadDataFile("DATA_FILE").error().is(ErrClosed()));
  EXPECT_TRUE(client->ReadCertificates().error().is(ErrClosed()));
  EXPECT_EQ(fake().totalCalls(), calls);  // the module is not touched
}

}  // namespace
}  // namespace velora::p11
