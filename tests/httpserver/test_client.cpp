#include "test_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "httpserver/transport.hpp"

namespace velora::httpserver::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
// A safety bound only: a healthy server answers within milliseconds.
constexpr std::chrono::seconds kWait{20};
}  // namespace

bool Reply::has(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (equalsIgnoreCase(k, name)) return true;
  }
  return false;
}

// Gives the first match. A missing header and an empty one both come back as "", so has() is what
// tells them apart.
std::string Reply::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (equalsIgnoreCase(k, name)) return v;
  }
  return {};
}

struct TestClient::Impl {
  enum class Read { Data, Closed, TimedOut };

  // Declared before the socket, which is built on it and must be destroyed first.
  asio::io_context ioc;
  tcp::socket sock{ioc};
  std::string buf;  // received and not consumed yet
  bool connected = false;
  bool closed = false;  // end of stream or reset seen

  // Runs the loop until `done`, or gives up after kWait and cancels.
  bool runUntil(const bool& done) {
    // A loop that ran out of work stays stopped, and would run nothing more without this.
    ioc.restart();
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!done) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline || ioc.run_one_for(deadline - now) == 0) break;
    }
    if (!done) {
      boost::system::error_code ec;
      sock.cancel(ec);
      ioc.restart();
      // The cancelled read still has to deliver its handler here: it refers to locals of
      // readMore() that are gone once that returns.
      while (!done && ioc.run_one() > 0) {
      }
    }
    return done;
  }

  Read readMore() {
    if (closed) return Read::Closed;
    std::array<char, 65536> tmp;
    bool done = false;
    boost::system::error_code err;
    std::size_t n = 0;
    sock.async_read_some(asio::buffer(tmp), [&](boost::system::error_code ec, std::size_t k) {
      err = ec;
      n = k;
      done = true;
    });
    // Data that arrived just as the wait ran out completes without an error and is kept.
    if (!runUntil(done) || err == asio::error::operation_aborted) return Read::TimedOut;
    if (err) {
      closed = true;
      return Read::Closed;
    }
    buf.append(tmp.data(), n);
    return Read::Data;
  }

  // `ok` stays false on each early return, though status and headers may already be filled in.
  Reply readReply(bool head, bool headerOnly = false) {
    Reply r;
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (readMore() != Read::Data) return r;
    }
    // Keeps the last header's own line ending, so every line in the loop below ends in one. With
    // "HTTP/1.1 200 OK" and "A: b", `end` is 21: 23 bytes are kept and 25 consumed.
    const std::string head_ = buf.substr(0, end + 2);
    buf.erase(0, end + 4);

    std::size_t pos = head_.find("\r\n");
    const std::string statusLine = head_.substr(0, pos);
    // "HTTP/1.1 200" is 12 characters, with the status at offsets 9 to 11.
    if (statusLine.rfind("HTTP/1.", 0) != 0 || statusLine.size() < 12) return r;
    r.status = std::atoi(statusLine.substr(9, 3).c_str());
    pos += 2;
    while (pos < head_.size()) {
      const auto eol = head_.find("\r\n", pos);
      const std::string line = head_.substr(pos, eol - pos);
      pos = eol + 2;
      const auto colon = line.find(':');
      if (colon == std::string::npos) return r;
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), value);
    }

    // A reply to HEAD may announce a Content-Length that no body follows; waiting for it would run
    // into the time limit.
    const bool bodyless = head || r.status / 100 == 1 || r.status == 204 || r.status == 304;
    if (headerOnly) {
      r.ok = true;
      return r;
    }
    if (!bodyless) {
      if (r.has("Content-Length")) {
        const auto len = static_cast<std::size_t>(std::stoull(r.header("Content-Length")));
        while (buf.size() < len) {
          if (readMore() != Read::Data) return r;
        }
        r.body = buf.substr(0, len);
        buf.erase(0, len);
      } else if (r.has("Transfer-Encoding")) {
        return r;  // this server never sends chunked replies
      } else {
        // With no length given, the body ends where the connection does.
        Read st;
        while ((st = readMore()) == Read::Data) {
        }
        if (st == Read::TimedOut) return r;
        r.body = std::move(buf);
        buf.clear();
      }
    }
    r.ok = true;
    return r;
  }
};

TestClient::TestClient(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  boost::system::error_code ec;
  impl_->sock.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
  impl_->connected = !ec;
}

TestClient::~TestClient() = default;

bool TestClient::connected() const { return impl_->connected; }

void TestClient::send(const std::string& data) {
  boost::system::error_code ec;
  asio::write(impl_->sock, asio::buffer(data), ec);
}

Reply TestClient::read(bool head) { return impl_->readReply(head); }

Reply TestClient::sendWhileReading(const std::string& data) {
  // The write can outlast this call, so its handler shares ownership of the bytes.
  auto owned = std::make_shared<std::string>(data);
  asio::async_write(impl_->sock, asio::buffer(*owned),
                    [owned](boost::system::error_code, std::size_t) {});
  return impl_->readReply(false);
}

Reply TestClient::readHead() { return impl_->readReply(false, /*headerOnly=*/true); }

std::optional<std::string> TestClient::readUntil(const std::string& marker) {
  std::size_t at;
  while ((at = impl_->buf.find(marker)) == std::string::npos) {
    if (impl_->readMore() != Impl::Read::Data) return std::nullopt;
  }
  // The marker is consumed too: "ab;c" read until ";" gives "ab;" and leaves "c".
  std::string out = impl_->buf.substr(0, at + marker.size());
  impl_->buf.erase(0, at + marker.size());
  return out;
}

std::optional<std::string> TestClient::readToClose() {
  Impl::Read st;
  while ((st = impl_->readMore()) == Impl::Read::Data) {
  }
  if (st == Impl::Read::TimedOut) return std::nullopt;
  return std::exchange(impl_->buf, std::string());
}

bool TestClient::closedByServer() {
  // Unread bytes count as not closed, as does data arriving now, which stays buffered.
  if (!impl_->buf.empty()) return false;
  return impl_->readMore() == Impl::Read::Closed;
}

}  // namespace velora::httpserver::testing
