// The read routes against the fake card.
#include <gmock/gmock.h>

#include <chrono>
#include <future>

#include "enc_support.hpp"

namespace velora::httpserver {
namespace {

using ::testing::Contains;
using testing::EncTest;

// The tests build both associated texts from path and op, so a new entry here is covered by each
// loop over the routes.
struct Route {
  const char* path;
  const char* op;
  const char* readError;  // the log line's start when the card read fails
};
// The order matters, because tests pick routes by index, for example kRoutes[2] for the person
// route. That route reads the identity file first, so a card that fails at once is logged as an
// identity error.
const Route kRoutes[] = {
    {"/enc/read/identity", "read:identity", "read identity error: "},
    {"/enc/read/address", "read:address", "read address error: "},
    {"/enc/read/person", "read:identity+address", "read identity error: "},
    {"/enc/read/photo", "read:photo", "read photo error: "},
    {"/enc/read/certs", "read:certs", "read certs error: "},
};

std::string respAAD(const Route& r) { return std::string("resp:") + r.path + ":" + r.op; }

class Reads : public EncTest {
 protected:
  // Keeps the rest of the Belgian card and swaps out only its objects, so a test sees exactly the
  // files it lists.
  void setCardObjects(std::vector<fakep11::Object> objects) {
    fakep11::Token t = fakep11::belgianCard("1234");
    t.objects = std::move(objects);
    fake().insertToken(1, std::move(t));
  }
};

TEST_F(Reads, RefusalsBeforeTheCard) {
  const unsigned calls = fake().totalCalls();
  for (const Route& r : kRoutes) {
    SCOPED_TRACE(r.path);
    // The body "{" would fail as JSON, so a 405 shows that the method is refused first.
    for (const char* method : {"GET", "HEAD", "PUT"}) expectError(post(r.path, "{", method), 405, "method not allowed");
    // The right AAD with another route's op, and the op in capitals.
    std::string upper = r.op;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& op : {std::string("read:other"), upper}) {
      // Sealed with the route's proper associated text, so decryption succeeds and the op
      // comparison alone is left to refuse it.
      auto body = seal(std::string("req:") + r.path + ":" + r.op, nlohmann::json{{"op", op}}.dump());
      expectError(post(r.path, body), 400, "invalid op");
    }
    // Sealed for another route.
    expectError(post(r.path, seal("req:/enc/sign:auth", R"({"op":"auth"})")), 401,
                "cipher: message authentication failed");
  }
  EXPECT_EQ(fake().totalCalls(), calls);  // the card was never asked
}

TEST_F(Reads, IdentityAddressAndPerson) {
  // Each field is a tag, a length and then the value: 01 03 "591" is the card number, and 07 0A
  // holds the ten characters "Smith & <>". The date takes 0C (12) bytes although it shows 11
  // characters, because the umlaut is two bytes in UTF-8. Tag 14 has length zero and still sets
  // member_of_family. The two zero bytes at the end add nothing.
  const fakep11::Bytes idFile = {0x01, 0x03, '5', '9', '1',  0x07, 0x0A, 'S', 'm', 'i', 't', 'h', ' ', '&', ' ',
                                 '<', '>', 0x0C, 0x0C, '0', '5', ' ', 'm', 0xC3, 0xA4, 'r', ' ', '2', '0', '2',
                                 '0', 0x14, 0x00, 0x00, 0x00};
  // The length counts raw bytes, so the invalid FF is the fourth byte of the street. It is
  // replaced only when the reply is written.
  const fakep11::Bytes addrFile = {0x01, 0x04, 'R', 'u', 'e', 0xFF, 0x02, 0x04, '1', '0', '0', '0'};
  setCardObjects({fakep11::dataObject("DATA_FILE", idFile), fakep11::dataObject("ADDRESS_FILE", addrFile)});

  // The date "05 mär 2020" leaves as 2020-03-05.
  EXPECT_EQ(open(call("/enc/read/identity", "read:identity"), respAAD(kRoutes[0])),
            R"({"card_number":"591","surname":"Smith \u0026 \u003c\u003e","birth_date":"2020-03-05",)"
            R"("member_of_family":true})");
  // An invalid UTF-8 byte is written as U+FFFD.
  EXPECT_EQ(open(call("/enc/read/address", "read:address"), respAAD(kRoutes[1])),
            R"({"street_and_number":"Rue\ufffd","zip":"1000"})");
  EXPECT_EQ(open(call("/enc/read/person", "read:identity+address"), respAAD(kRoutes[2])),
            R"({"identity":{"card_number":"591","surname":"Smith \u0026 \u003c\u003e","birth_date":"2020-03-05",)"
            R"("member_of_family":true},"address":{"street_and_number":"Rue\ufffd","zip":"1000"}})");
  expectNoLeaks();
}

TEST_F(Reads, EmptyFilesGiveEmptyObjects) {
  // A file of no bytes and a file of two zero bytes both decode without error and without fields.
  // The person reply still carries both keys, each with an empty object.
  setCardObjects({fakep11::dataObject("DATA_FILE", {}), fakep11::dataObject("ADDRESS_FILE", {0, 0})});
  EXPECT_EQ(open(call("/enc/read/person", "read:identity+address"), respAAD(kRoutes[2])),
            R"({"identity":{},"address":{}})");
}

TEST_F(Reads, PhotoAndCertificates) {
  // The six bytes are no JPEG, yet the reply says image/jpeg: the type is fixed and the content is
  // passed on uninspected.
  setCardObjects({fakep11::dataObject("PHOTO_FILE", {'n', 'o', 't', 'j', 'p', 'g'})});
  EXPECT_EQ(open(call("/enc/read/photo", "read:photo"), respAAD(kRoutes[3])),
            R"({"mime":"image/jpeg","photo_b64":"bm90anBn"})");
  // A card without certificates gives an empty array, not null and not an error.
  EXPECT_EQ(open(call("/enc/read/certs", "read:certs"), respAAD(kRoutes[4])), R"({"certs":[]})");

  setCardObjects({fakep11::certificate({2, 0}, "Authentication", {0x30, 0x00})});
  auto certs = nlohmann::json::parse(open(call("/enc/read/certs", "read:certs"), respAAD(kRoutes[4])));
  ASSERT_EQ(certs["certs"].size(), 1u);
  // The parsed object sorts its keys when dumped, so this checks names and values but not the
  // order in which the server wrote them. The id bytes 02 00 become "0200", and the fingerprint is
  // the SHA-256 of the two DER bytes in small hex digits.
  EXPECT_EQ(certs["certs"][0].dump(),
            R"({"cert_der_b64":"MAA=","cert_fp_sha256":)"
            R"("e4f60d0aa6d7f3d3b6a6494b1c861b99f649c6f9ec51abaf201b20f297327c95","id_hex":"0200","label":"Authentication"})");
}

TEST_F(Reads, CardFailuresAre500WithTheirMessage) {
  fake().removeToken(1);
  for (const Route& r : kRoutes) {
    SCOPED_TRACE(r.path);
    expectError(call(r.path, r.op), 500, "no token present");
    // The log carries the route's prefix, while the client gets the bare message.
    EXPECT_THAT(logLines, Contains(std::string("[error] ") + r.readError + "no token present\n"));
  }
  expectNoLeaks();
}

TEST_F(Reads, ABusyCardIsA503AfterTheWait) {
  // Each read waits at most this long for the card, so the loop over the routes stays short.
  api->readCardWait = std::chrono::milliseconds(20);
  // A signature that waits for its PIN keeps the card.
  fake().blockNextSign();
  auto signing = std::async(std::launch::async, [&] {
    return client->Sign(p11::AuthKeyID, codec::asBytes(std::string_view("m")), "SHA384", false);
  });
  // Without this wait a read could reach the card before the signature does and be served.
  ASSERT_TRUE(fake().waitSignEntered(std::chrono::seconds(20)));
  for (const Route& r : kRoutes) {
    SCOPED_TRACE(r.path);
    // The read runs on its own thread so that a route which waits for the signature shows up as a
    // timeout, instead of hanging the test before releaseSign is reached.
    auto read = std::async(std::launch::async, [&] { return call(r.path, r.op); });
    // Answered while the signature still holds the card.
    ASSERT_EQ(read.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    expectError(read.get(), 503, "card busy");
    EXPECT_THAT(logLines, Contains(std::string("[error] ") + r.readError + "pkcs11: card busy\n"));
  }
  // Everything up to here ran with the card held. get() must follow the release, or it would wait
  // for a blocked signature.
  fake().releaseSign();
  EXPECT_TRUE(signing.get().ok());
  // The card is free again: the same reads are served.
  for (const Route& r : kRoutes) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(call(r.path, r.op).status, 200);
  }
  expectNoLeaks();
}

TEST_F(Reads, BadIdentityFileAndMissingAddressFile) {
  // The field claims five bytes but one follows. The card read itself succeeds, so the log says
  // "parse identity error" and not "read identity error".
  setCardObjects({fakep11::dataObject("DATA_FILE", {0x07, 0x05, 'a'})});
  expectError(call("/enc/read/identity", "read:identity"), 500, "length exceeds data");
  EXPECT_THAT(logLines, Contains("[error] parse identity error: length exceeds data\n"));

  // The person route reads and decodes the identity file, then fails on the address.
  setCardObjects({fakep11::dataObject("DATA_FILE", {0x07, 0x01, 'a'})});
  // The identity file is now valid, and its data is still not sent: the person reply holds both
  // files or is an error.
  expectError(call("/enc/read/person", "read:identity+address"), 500, "data object not found");
  EXPECT_THAT(logLines, Contains("[error] read address error: data object not found\n"));

  // A failing identity file means the address file is never asked for.
  setCardObjects({fakep11::dataObject("ADDRESS_FILE", {0x01, 0x01, 'a'})});
  // Earlier refusals left lines in the log. Clearing them lets ElementsAre demand exactly one
  // line, so an extra address error would fail the test.
  logLines.clear();
  expectError(call("/enc/read/person", "read:identity+address"), 500, "data object not found");
  EXPECT_THAT(logLines, ::testing::ElementsAre("[error] read identity error: data object not found\n"));
}

}  // namespace
}  // namespace velora::httpserver
