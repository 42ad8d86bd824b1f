// A Response as the bytes of an HTTP/1.1 reply.
//
//   SerialisedReply out = serialiseReply(std::move(res), {.keepAlive = true});
//   write(out.head, out.body);  // then close unless out.keep
//
// Framing belongs to the transport: the handler's Content-Length,
// Transfer-Encoding and Connection are dropped and written here.
#pragma once

#include <string>

#include "httpserver/transport.hpp"

namespace velora::httpserver {

// What the request asked of the reply's framing.
struct ReplyFraming {
  bool keepAlive = true;     // the connection may carry another request
  bool http10 = false;       // an HTTP/1.0 request: keep-alive is announced
  bool headRequest = false;  // a HEAD request: no body goes out
  bool stream = false;       // the body goes on after the reply (StreamBody): no length, and a close ends it
};

struct SerialisedReply {
  std::string head;    // status line and header, up to the blank line
  std::string body;
  bool json = false;   // the handler's reply was "application/json"
  bool keep = false;   // the connection stays open after it
};

SerialisedReply serialiseReply(Response res, const ReplyFraming& framing);

// The Date header of now, made once a second on each thread that replies.
const std::string& currentHttpDate();

}  // namespace velora::httpserver
