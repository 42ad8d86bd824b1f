// The encrypted read routes: identity, address, both together, photo and
// certificates (the evidence route, in evidence.cpp, starts the same way).
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <type_traits>

#include "base/codec.hpp"
#include "httpserver/envelope.hpp"
#include "httpserver/server.hpp"
#include "identity/identity.hpp"
#include "logging/logging.hpp"
#include "tlv/tlv.hpp"

namespace velora::httpserver {

namespace {

// Record members in order, leaving out empty texts and false.
template <class Rec>
json::Value recordJSON(const Rec& rec) {
  auto v = json::Value::record();
  identity::forEachField(rec, [&](std::string_view key, const auto& value) {
    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, bool>) {
      if (value) v.set(std::string(key), true);
    } else {
      if (!value.empty()) v.set(std::string(key), value);
    }
  });
  return v;
}

}  // namespace

json::Value identityJSON(const std::vector<tlv::TLV>& records) {
  return recordJSON(identity::ParseIdentity(identity::MapTags(records)));
}

json::Value addressJSON(const std::vector<tlv::TLV>& records) {
  return recordJSON(identity::ParseAddress(identity::MapTags(records)));
}

namespace {

std::string responseAAD(std::string_view path, std::string_view op) { return fmt::format("resp:{}:{}", path, op); }

// A failed card read: 503 "card busy" when the card stayed taken past the
// wait, else 500 with the error's message.
void writeCardError(Response& w, const Error& e) {
  if (e.is(card::ErrCardBusy())) return writeError(w, 503, "card busy");
  writeError(w, 500, e.message());
}

// A card file read and split into records; the bytes stay alive beside them.
struct CardFile {
  std::vector<unsigned char> bytes;
  std::vector<tlv::TLV> records;
};

// Reads and decodes one card file, logging and answering 500 on failure
// with "read <what> error" or "parse <what> error" (503 for a busy card).
bool readCardFile(const Server& s, Response& w, const std::string& label, std::string_view what,
                  std::chrono::steady_clock::time_point deadline, CardFile& out) {
  auto bytes = s.p11->ReadDataFile(label, deadline);
  if (!bytes) {
    logging::Errorf("read {} error: {}", what, bytes.error().message());
    writeCardError(w, bytes.error());
    return false;
  }
  out.bytes = std::move(*bytes);
  auto recs = tlv::ParseSimplified(out.bytes);
  if (!recs) {
    logging::Errorf("parse {} error: {}", what, recs.error().message());
    writeError(w, 500, recs.error().message());
    return false;
  }
  out.records = std::move(*recs);
  return true;
}

}  // namespace

bool Server::acceptRead(const Request& r, Response& w, std::string_view path, std::string_view op,
                        encPayload& p) const {
  if (r.method != "POST") {
    writeError(w, 405, "method not allowed");
    return false;
  }
  const std::string aad = fmt::format("req:{}:{}", path, op);
  const std::string_view aads[] = {aad};
  if (auto d = openRequest(r, p, aads); !d) {
    logging::Errorf("POST {} decrypt error: {}", path, d.error().message());
    writeError(w, 401, d.error().message());
    return false;
  }
  if (p.Op != op) {
    writeError(w, 400, "invalid op");
    return false;
  }
  logging::Debugf("POST {}", path);
  return true;
}

void Server::handleEncReadIdentity(const Request& r, Response& w) const {
  static constexpr std::string_view kPath = "/enc/read/identity", kOp = "read:identity";
  encPayload p;
  if (!acceptRead(r, w, kPath, kOp, p)) return;
  CardFile f;
  if (!readCardFile(*this, w, "DATA_FILE", "identity", readDeadline(), f)) return;
  writeEncrypted(w, identityJSON(f.records), responseAAD(kPath, kOp), p);
}

void Server::handleEncReadAddress(const Request& r, Response& w) const {
  static constexpr std::string_view kPath = "/enc/read/address", kOp = "read:address";
  encPayload p;
  if (!acceptRead(r, w, kPath, kOp, p)) return;
  CardFile f;
  if (!readCardFile(*this, w, "ADDRESS_FILE", "address", readDeadline(), f)) return;
  writeEncrypted(w, addressJSON(f.records), responseAAD(kPath, kOp), p);
}

void Server::handleEncReadPerson(const Request& r, Response& w) const {
  static constexpr std::string_view kPath = "/enc/read/person", kOp = "read:identity+address";
  encPayload p;
  if (!acceptRead(r, w, kPath, kOp, p)) return;
  // Two card transactions, strictly in this order; a failure ends the request.
  // One wait for the card covers both.
  const auto deadline = readDeadline();
  CardFile id, addr;
  if (!readCardFile(*this, w, "DATA_FILE", "identity", deadline, id)) return;
  if (!readCardFile(*this, w, "ADDRESS_FILE", "address", deadline, addr)) return;
  auto reply = json::Value::record();
  reply.set("identity", identityJSON(id.records));
  reply.set("address", addressJSON(addr.records));
  writeEncrypted(w, std::move(reply), responseAAD(kPath, kOp), p);
}

void Server::handleEncReadPhoto(const Request& r, Response& w) const {
  static constexpr std::string_view kPath = "/enc/read/photo", kOp = "read:photo";
  encPayload p;
  if (!acceptRead(r, w, kPath, kOp, p)) return;
  auto photo = p11->ReadPhotoBase64(readDeadline());
  if (!photo) {
    logging::Errorf("read photo error: {}", photo.error().message());
    return writeCardError(w, photo.error());
  }
  auto reply = json::Value::map();
  reply.set("mime", "image/jpeg");  // whatever the bytes are
  reply.set("photo_b64", std::move(*photo));
  writeEncrypted(w, std::move(reply), responseAAD(kPath, kOp), p);
}

void Server::handleEncReadCerts(const Request& r, Response& w) const {
  static constexpr std::string_view kPath = "/enc/read/certs", kOp = "read:certs";
  encPayload p;
  if (!acceptRead(r, w, kPath, kOp, p)) return;
  auto certs = p11->ReadCertificates(readDeadline());
  if (!certs) {
    logging::Errorf("read certs error: {}", certs.error().message());
    return writeCardError(w, certs.error());
  }
  json::Array list;
  list.reserve(certs->size());
  for (const auto& c : *certs) {
    auto item = json::Value::map();
    item.set("label", c.Label);
    item.set("id_hex", c.IDHex);
    item.set("cert_der_b64", codec::base64Encode(c.DER));
    item.set("cert_fp_sha256", c.Fingerprint);
    list.push_back(std::move(item));
  }
  auto reply = json::Value::map();
  reply.set("certs", json::Value(std::move(list)));  // [] when empty, never null
  writeEncrypted(w, std::move(reply), responseAAD(kPath, kOp), p);
}

}  // namespace velora::httpserver
