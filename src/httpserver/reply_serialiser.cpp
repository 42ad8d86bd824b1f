#include "httpserver/reply_serialiser.hpp"

#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <cstdint>

#include "httpserver/utc_time.hpp"

namespace velora::httpserver {

const std::string& currentHttpDate() {
  thread_local std::string text;
  // No real second is -1, so a thread's first call formats the text. The returned reference is
  // overwritten by a later call on the same thread.
  thread_local std::int64_t second = -1;
  const auto now = std::chrono::system_clock::now();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (s != second) {
    text = httpDate(now);
    second = s;
  }
  return text;
}

SerialisedReply serialiseReply(Response res, const ReplyFraming& framing) {
  namespace http = boost::beast::http;
  SerialisedReply out;
  const int status = (res.status >= 100 && res.status <= 999) ? res.status : 500;
  out.keep = framing.keepAlive && !framing.stream;

  std::string& head = out.head;
  head += "HTTP/1.1 ";
  head += std::to_string(status);
  head += ' ';
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  head.append(reason.data(), reason.size());
  head += "\r\n";
  for (const auto& [name, value] : res.headers.entries()) {
    // Framing belongs to the transport.
    if (equalsIgnoreCase(name, "Content-Length") || equalsIgnoreCase(name, "Transfer-Encoding") ||
        equalsIgnoreCase(name, "Connection")) {
      continue;
    }
    if (equalsIgnoreCase(name, "Content-Type") && value == "application/json") out.json = true;
    head += name;
    head += ": ";
    const std::size_t at = head.size();
    head += value;
    // A line break in a value would end the header early.
    std::replace_if(head.begin() + static_cast<std::ptrdiff_t>(at), head.end(),
                    [](char c) { return c == '\r' || c == '\n'; }, ' ');
    head += "\r\n";
  }
  if (!res.headers.has("Date")) {
    head += "Date: ";
    head += currentHttpDate();
    head += "\r\n";
  }
  const bool bodyAllowed = status >= 200 && status != 204 && status != 304;
  if (bodyAllowed) {
    if (!res.body.empty() && !res.headers.has("Content-Type")) head += "Content-Type: text/plain; charset=utf-8\r\n";
    // A HEAD reply announces the length the body would have had, and no body.
    if (framing.stream) {
      // Its end is the connection's.
    } else if (!framing.headRequest || !res.body.empty()) {
      head += "Content-Length: ";
      head += std::to_string(res.body.size());
      head += "\r\n";
    }
    if (!framing.headRequest) out.body = std::move(res.body);
  }
  if (!out.keep) {
    head += "Connection: close\r\n";
  } else if (framing.http10) {
    head += "Connection: keep-alive\r\n";
  }
  head += "\r\n";
  return out;
}

}  // namespace velora::httpserver
