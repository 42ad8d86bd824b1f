// config.json: any text is read or refused with a warning, and what is read
// holds: origins normalised and never empty, a log level set.
//
// Seeds: corpus/config.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.hpp"

using namespace velora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  config::Config cfg;
  cfg.LogLevel = "info";
  config::applyConfigText(cfg, text, "config.json");
  if (cfg.LogLevel.empty()) __builtin_trap();
  if (cfg.AllowedOrigins) {
    for (const auto& o : *cfg.AllowedOrigins) {
      if (o.empty() || config::normaliseOrigin(o) != o) __builtin_trap();
    }
  }

  // The same text read again gives the same configuration.
  config::Config again;
  again.LogLevel = "info";
  config::applyConfigText(again, text, "config.json");
  if (again.LogLevel != cfg.LogLevel || again.RequireIat != cfg.RequireIat ||
      again.AllowedOrigins != cfg.AllowedOrigins || again.Warnings != cfg.Warnings) {
    __builtin_trap();
  }
  return 0;
}
