#include "app/server.hpp"

#include "httpserver/server.hpp"
#include "logging/logging.hpp"
#include "p11/client.hpp"

namespace velora::app {

ServerHandle::~ServerHandle() {
  if (listenTask.joinable()) {
    // Dropped without a stop: end serving before the thread goes away.
    (void)httpSrv->Shutdown(std::chrono::steady_clock::now());
    listenTask.join();
  }
}

Result<std::shared_ptr<ServerHandle>> startServer(const config::Config& cfg) {
  logging::Infof("version: {}", httpserver::Version);

  auto client = p11::Client::New(cfg.ModulePath);
  if (!client) return Error::wrap("pkcs11: ", client.error());

  auto readers = (*client)->ListReaders();
  if (!readers) {
    logging::Errorf("readers list error: {}", readers.error().message());
  } else if (readers->empty()) {
    logging::Infof("readers: none");
  } else {
    for (const auto& r : *readers) {
      std::string text = fmt::format("reader: {} ({}) hw={} fw={}", r.SlotDescription, r.Manufacturer,
                                     r.HardwareVersion, r.FirmwareVersion);
      if (r.TokenPresent) {
        logging::Infof("{} token={}", text, r.TokenLabel);
      } else {
        logging::Infof("{} token=none", text);
      }
    }
  }

  auto api = httpserver::New(cfg, *client);
  auto h = std::make_shared<ServerHandle>();
  h->p11c = *client;
  h->httpSrv = std::make_unique<httpserver::HttpServer>(cfg.Addr, api->Router());

  h->listenTask = std::thread([srv = h->httpSrv.get(), errCh = h->errCh, addr = cfg.Addr] {
    // Written before the bind is attempted, so it shows also when the bind fails.
    logging::Infof("Velora helper listening on http://{}", addr);
    auto r = srv->ListenAndServe();
    if (!r && !r.error().is(httpserver::ErrServerClosed())) errCh->put(r.error());
  });
  return h;
}

Result<void> stopServer(const std::shared_ptr<ServerHandle>& h, std::chrono::milliseconds timeout) {
  if (!h) return {};
  auto deadline = std::chrono::steady_clock::now() + timeout;
  Result<void> shut = h->httpSrv->Shutdown(deadline);
  // Serving has ended once Shutdown returns, whatever its result.
  if (h->listenTask.joinable() && h->listenTask.get_id() != std::this_thread::get_id()) h->listenTask.join();
  (void)h->p11c->Close();
  return shut;
}

}  // namespace velora::app
