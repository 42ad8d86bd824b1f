// Reads one request out of a connection's buffer: the header, then for POST
// the body, kept up to kMaxBodyBytes. No socket here: the connection reads
// bytes into the buffer and calls the step its request stands at.
//
//   RequestReader reader;
//   reader.start();
//   // bytes arrive in `buffer`:
//   switch (reader.parseHeader(buffer)) { case Step::NeedMore: ...; case Step::Header: ...; }
//   // for a POST whose body follows:
//   if (reader.parseBody(buffer) == Step::Complete) serve(reader.take());
//
// Beast's own message type is avoided on purpose: it cannot hold a field
// value above 64 KiB (it throws), while a header of up to kMaxHeaderBytes
// must be accepted.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include <cstddef>
#include <optional>
#include <string_view>

#include "httpserver/transport.hpp"

namespace velora::httpserver {

namespace detail {

// Parses one request straight into a Request. The body is kept up to
// `bodyCap` bytes; beyond that the parser stops with need_buffer. Only a read
// of the body (POST) ever reaches on_body_impl.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  Request req;
  int version = 11;
  // One byte more than the limit tells whether the body went on.
  std::size_t bodyCap = kMaxBodyBytes + 1;
  // Transfer-Encoding named a coding other than chunked alone: where the
  // body ends is unknown, so nothing after the header can be read.
  bool unsupportedCoding = false;

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;
  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int v,
                       error_code&) override;
  void on_response_impl(int, string_view, int, error_code& ec) override;
  void on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code&) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override;
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    return on_body_impl(body, ec);
  }
  void on_finish_impl(error_code&) override {}
};

}  // namespace detail

class RequestReader {
 public:
  enum class Step {
    NeedMore,  // the buffer holds too little: read more, then call the same step again
    Header,    // the header is complete: see complete() and request()
    Complete,  // the body ended, or the store is full (request().bodyTruncated)
    Failed,    // see refusal(): answer it, or with none just drop the connection
  };
  // What the server answers to a request it cannot read.
  struct Refusal {
    int status;
    std::string_view message;
  };

  // Begins a new request.
  void start();
  // Parses the header from `buffer`, consuming what it used.
  Step parseHeader(boost::beast::flat_buffer& buffer);
  // Parses the body from `buffer`, consuming what it used.
  Step parseBody(boost::beast::flat_buffer& buffer);

  // A request is being read (between start() and take()).
  bool active() const { return parser_.has_value(); }
  // The request as far as it was read; an empty one when none is active.
  const Request& request() const;
  // After Header: the whole request (its body included) has been parsed.
  bool complete() const { return parser_ && parser_->is_done(); }
  bool keepAlive() const { return parser_ && parser_->keep_alive(); }
  bool http10() const { return parser_ && parser_->version < 11; }
  // After Failed.
  std::optional<Refusal> refusal() const { return refusal_; }
  // The memory the body being read holds (for the byte budget).
  std::size_t bodyCapacity() const { return parser_ ? parser_->req.body.capacity() : 0; }

  // Hands the request over and ends reading it.
  Request take();

 private:
  Step fail(const boost::beast::error_code& ec);

  std::optional<detail::RequestParser> parser_;
  std::optional<Refusal> refusal_;
};

}  // namespace velora::httpserver
