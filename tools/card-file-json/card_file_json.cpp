// velora-card-file-json: the card's identity and address files decoded by
// the helper's own code, one JSON line each, for tests that hold another
// decoder against it (clients/js/test/card-files.test.js).
//
//   printf 'identity 0104...\naddress 0103...\n' | velora-card-file-json
//
// Each input line is "identity" or "address" and the file in hexadecimal;
// each output line is the record /enc/read/identity or /enc/read/address
// answers (before sealing), or {"error":"..."} with the message the route
// answers for a file it cannot split into records.
#include <cstdio>
#include <iostream>
#include <string>

#include "base/codec.hpp"
#include "httpserver/server.hpp"
#include "tlv/tlv.hpp"

using namespace velora;

int main() {
  std::ios::sync_with_stdio(false);
  for (std::string line; std::getline(std::cin, line);) {
    const auto space = line.find(' ');
    const std::string kind = line.substr(0, space);
    auto bytes = codec::hexDecode(space == std::string::npos ? std::string_view() : std::string_view(line).substr(space + 1));
    if ((kind != "identity" && kind != "address") || !bytes) {
      std::fprintf(stderr, "velora-card-file-json: want \"identity HEX\" or \"address HEX\", got: %s\n", line.c_str());
      return 2;
    }
    httpserver::json::Value out;
    if (auto records = tlv::ParseSimplified(*bytes); !records) {
      out = httpserver::json::Value::record();
      out.set("error", records.error().message());
    } else {
      out = kind == "identity" ? httpserver::identityJSON(*records) : httpserver::addressJSON(*records);
    }
    std::cout << httpserver::json::Encode(out, /*escapeHTML=*/true) << '\n';
  }
  std::cout.flush();
  return std::cout ? 0 : 1;
}
