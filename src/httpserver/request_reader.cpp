#include "httpserver/request_reader.hpp"

#include <algorithm>
#include <limits>
#include <string>

namespace velora::httpserver {

namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

// Beast 1.74 speaks boost::string_view.
std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

bool isParseError(const beast::error_code& ec) {
  static const auto& httpCategory = beast::error_code(http::error::bad_target).category();
  return ec.category() == httpCategory && ec != http::error::end_of_stream && ec != http::error::partial_message;
}

}  // namespace

namespace detail {

void RequestParser::on_request_impl(http::verb, string_view method, string_view target, int v, error_code&) {
  req.method = std::string(sv(method));
  req.target = std::string(sv(target));
  version = v;
}

void RequestParser::on_response_impl(int, string_view, int, error_code& ec) {
  ec = http::error::bad_version;  // never called for a request parser
}

void RequestParser::on_field_impl(http::field, string_view name, string_view value, error_code&) {
  req.headers.add(sv(name), sv(value));
}

// Beast reads a body as chunked only when the last coding is chunked, and
// takes any other Transfer-Encoding ("xchunked", "gzip, chunked", one it
// cannot split) as no body at all, leaving the body's bytes to be parsed as
// the next request. The one coding this server reads is chunked alone: one
// field whose value is that word, nothing else.
void RequestParser::on_header_impl(error_code& ec) {
  int fields = 0;
  bool chunked = false;
  for (const auto& [name, value] : req.headers.entries()) {
    if (!equalsIgnoreCase(name, "Transfer-Encoding")) continue;
    ++fields;
    std::string_view v = value;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    chunked = equalsIgnoreCase(v, "chunked");
  }
  if (fields > 1 || (fields == 1 && !chunked)) {
    unsupportedCoding = true;
    ec = http::error::bad_transfer_encoding;
  }
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
  if (length) req.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, bodyCap)));
}

std::size_t RequestParser::on_body_impl(string_view body, error_code& ec) {
  const std::size_t n = std::min(bodyCap - req.body.size(), body.size());
  req.body.append(body.data(), n);
  if (n < body.size()) ec = http::error::need_buffer;
  return n;
}

}  // namespace detail

void RequestReader::start() {
  refusal_.reset();
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
  // Never boost::none here: Beast 1.74 then refuses every body. The body is
  // bounded by the parser's own store instead.
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
}

const Request& RequestReader::request() const {
  static const Request kNone;
  return parser_ ? parser_->req : kNone;
}

RequestReader::Step RequestReader::parseHeader(beast::flat_buffer& buffer) {
  if (buffer.size() == 0) return Step::NeedMore;
  beast::error_code ec;
  // Without eager parsing, a put stops at the end of the header; until the
  // whole header is in the buffer it takes nothing.
  const std::size_t used = parser_->put(buffer.data(), ec);
  buffer.consume(used);
  if (!ec && parser_->is_header_done()) {
    parser_->req.path = targetPath(parser_->req.target);
    return Step::Header;
  }
  if (ec && ec != http::error::need_more) return fail(ec);
  return Step::NeedMore;
}

RequestReader::Step RequestReader::parseBody(beast::flat_buffer& buffer) {
  bool storeFull = false;
  while (buffer.size() > 0 && !parser_->is_done()) {
    beast::error_code ec;
    const std::size_t used = parser_->put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == http::error::need_buffer) {
      storeFull = true;
      break;
    }
    if (ec == http::error::need_more) break;
    if (ec) return fail(ec);
    if (used == 0) break;
  }
  Request& req = parser_->req;
  if (storeFull || req.body.size() > kMaxBodyBytes) {
    req.body.resize(kMaxBodyBytes);
    req.bodyTruncated = true;
    return Step::Complete;
  }
  return parser_->is_done() ? Step::Complete : Step::NeedMore;
}

RequestReader::Step RequestReader::fail(const beast::error_code& ec) {
  if (parser_->unsupportedCoding) {
    refusal_ = Refusal{501, "transfer encoding not supported"};
  } else if (ec == http::error::header_limit) {
    refusal_ = Refusal{431, "request header too large"};
  } else if (isParseError(ec)) {
    refusal_ = Refusal{400, "malformed request"};
  }
  // Otherwise a timeout, a reset or the peer going away: nothing to answer.
  return Step::Failed;
}

Request RequestReader::take() {
  Request r = std::move(parser_->req);
  parser_.reset();
  return r;
}

}  // namespace velora::httpserver
