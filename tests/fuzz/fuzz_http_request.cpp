// Request reading over the wire: header, then for POST the body (by length
// or chunked; any other coding refused), with the bytes arriving in pieces of
// any size, and pipelined requests after a complete one. The first two bytes of an input choose the
// piece sizes, so that a finding replays exactly.
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "httpserver/request_reader.hpp"

using namespace velora::httpserver;
using Step = RequestReader::Step;

namespace {

// What the connection does with a request once it has been read: false when
// the connection would close after the reply, so no further request follows.
bool servedAndKept(RequestReader& reader, bool bodyUnread) {
  const bool keep = reader.keepAlive() && !bodyUnread;
  const Request r = reader.take();
  if (r.body.size() > kMaxBodyBytes) __builtin_trap();
  if (r.bodyTruncated && r.body.size() != kMaxBodyBytes) __builtin_trap();
  if (r.method != "POST" && !r.body.empty()) __builtin_trap();
  if (r.path != targetPath(r.target)) __builtin_trap();
  // A coding other than chunked alone is never read past: its end is unknown.
  int codings = 0;
  for (const auto& [name, value] : r.headers.entries()) {
    if (!equalsIgnoreCase(name, "Transfer-Encoding")) continue;
    const auto first = value.find_first_not_of(" \t");
    const auto last = value.find_last_not_of(" \t");
    if (++codings > 1 || first == std::string::npos ||
        !equalsIgnoreCase(std::string_view(value).substr(first, last - first + 1), "chunked")) {
      __builtin_trap();
    }
  }
  return keep && !r.bodyTruncated;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::uint32_t rng = (std::uint32_t{data[0]} << 8 | data[1]) * 2654435761u + 1;
  const auto pieceSize = [&rng] {
    rng ^= rng << 13;
    rng ^= rng >> 17;
    rng ^= rng << 5;
    return 1 + rng % ((rng & 0x100) ? 7 : 1024);
  };
  std::string_view wire(reinterpret_cast<const char*>(data + 2), size - 2);

  RequestReader reader;
  boost::beast::flat_buffer buffer;
  reader.start();
  bool inBody = false;
  for (;;) {
    const Step step = inBody ? reader.parseBody(buffer) : reader.parseHeader(buffer);
    if (step == Step::Failed) {
      if (const auto refusal = reader.refusal();
          refusal && refusal->status != 400 && refusal->status != 431 && refusal->status != 501) {
        __builtin_trap();
      }
      return 0;
    }
    if (step == Step::NeedMore) {
      if (wire.empty()) return 0;  // the client stopped sending
      const std::size_t n = std::min<std::size_t>(pieceSize(), wire.size());
      std::memcpy(buffer.prepare(n).data(), wire.data(), n);
      buffer.commit(n);
      wire.remove_prefix(n);
      continue;
    }
    if (step == Step::Header && !reader.complete()) {
      // Only a POST body is read; any other leaves the connection unusable.
      if (reader.request().method != "POST") return servedAndKept(reader, true), 0;
      inBody = true;
      continue;
    }
    if (!servedAndKept(reader, false)) return 0;
    reader.start();
    inBody = false;
  }
}
