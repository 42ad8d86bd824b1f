// The client side of the sealed exchange, for the benchmark programs: the
// request body a web page would post to a card route, and the opening of the
// route's sealed reply. The same steps as tools/velora-call, kept apart from
// any socket so that a benchmark can time them inside its own loop.
//
//   auto key = bench::keyFromEnv();                 // VELORA_HELPER_AES_KEY_B64
//   auto body = bench::sealRequest(*key, "/enc/read/identity", payload);
//   ... post *body, read the reply ...
//   auto json = bench::openReply(*key, "/enc/read/identity", payload.Op, replyBody);
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "httpserver/envelope.hpp"
#include "platform/crypto.hpp"

namespace velora::bench {

// The shared key from VELORA_HELPER_AES_KEY_B64 (padded base64).
Result<platform::SecretBytes> keyFromEnv();

// The op a read route expects ("read:identity" for /enc/read/identity), or
// "" for a path that is not a read route.
std::string readOp(std::string_view path);

// The payload sealed under "req:<path>:<op>", as the JSON envelope to post.
// `p.Iat` is sent as given (0 leaves it out).
Result<std::string> sealRequest(const platform::SecretBytes& key, std::string_view path,
                                const httpserver::encPayload& p);

// The reply envelope opened under "resp:<path>:<op>": the reply's JSON.
Result<std::string> openReply(const platform::SecretBytes& key, std::string_view path, std::string_view op,
                              std::string_view body);

// Unix seconds now, for "iat".
std::int64_t unixNow();

}  // namespace velora::bench
