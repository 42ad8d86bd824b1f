// The helper's configuration: command-line flags, built-in defaults and the
// optional JSON files of the machine and of the user:
//
//   {"log_level": "debug",
//    "allowed_origins": ["https://app.example.be"],   // absent: every origin
//    "require_iat": true,                              // absent: false
//    "card_source": "auto",                            // pkcs11 (absent), pcsc or auto
//    "pinentry": "/usr/bin/pinentry-gnome3",           // absent: pinentry on PATH
//    "language": "nl"}                                 // absent: the user's language
//
// Built once at start and read-only afterwards.
//
//   auto cfg = config::FromFlags(argc, argv);   // may end the process (-h, bad flags)
//   if (!cfg) fatal("config: " + cfg.error().message());
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace velora::config {

inline constexpr std::int64_t DefaultPort = 17654;

// Where the card is read: through the PKCS#11 module only, over PC/SC only,
// or through the module where it has the card's files and over PC/SC
// otherwise (signing always needs a module).
enum class CardSource { PKCS11, PCSC, Auto };

// "pkcs11", "pcsc", "auto".
std::string_view cardSourceName(CardSource s);
// The name read back, trimmed and without regard to case; nullopt for any other.
std::optional<CardSource> parseCardSource(std::string_view name);

struct Config {
  std::string Addr;        // "127.0.0.1:<port>"
  std::string ModulePath;  // the PKCS#11 module to load
  std::string LogLevel;    // "info" unless the configuration file says otherwise
  // The web origins whose pages may call the helper, normalised (see
  // normaliseOrigin); nullopt lets every origin in. Requests without an
  // Origin (local programs) are never refused by it.
  std::optional<std::vector<std::string>> AllowedOrigins = std::nullopt;
  // Whether sealed requests must carry "iat".
  bool RequireIat = false;
  // -card-source, else "card_source" of the file, else PKCS11.
  CardSource Source = CardSource::PKCS11;
  // The PIN prompt program (Assuan) of the file's "pinentry"; empty: the
  // "pinentry" found on PATH.
  std::string Pinentry = {};
  // The language asked for, trimmed, as written (-language, else the file's
  // "language"); empty: the user's own. Whether a catalog exists for it is
  // decided where the texts are translated.
  std::string Language = {};
  // What the configuration files got wrong, or asked for and did not get,
  // for the log once it is open.
  std::vector<std::string> Warnings = {};
  // Which file set each setting a file named ("require_iat" ->
  // "/etc/velora-helper/config.json"), or "the command line"; a setting
  // left out has its default.
  std::map<std::string, std::string> SetBy = {};
};

// An origin as browsers send it: white space around it and trailing "/"
// removed, ASCII letters in lower case ("HTTPS://App.example.be/" gives
// "https://app.example.be"). Normalising its result changes nothing.
std::string normaliseOrigin(std::string_view origin);

// The values of the three flags after parsing.
struct Flags {
  std::string host = "127.0.0.1";
  std::int64_t port = DefaultPort;
  std::string modulePath;
  // Given on the command line; they win over the file.
  std::optional<CardSource> cardSource = std::nullopt;
  std::optional<std::string> language = std::nullopt;
};

// The flag parser ends the process: status 0 after -h/-help, 2 on a malformed
// command line; `output` is what it writes to standard error.
struct FlagsExit {
  int status = 2;
  std::string output;
};

// Parses the arguments (program name excluded) the way Go's flag package
// does: one or two dashes, "-name value" or "-name=value", parsing stops at
// the first non-flag argument or after "--".
std::variant<Flags, FlagsExit> parseFlags(const std::vector<std::string>& args,
                                          const std::string& defaultModule);

// The configuration files, read in this order: the machine's, then the
// user's own (empty, or the same path, where there is none: on Windows the
// machine's folder is everyone's).
struct ConfigFiles {
  std::string machine;
  std::string user;
};

// machineConfigDir()'s config.json, then configDir()'s.
ConfigFiles defaultConfigFiles();

// Checks the host, composes Addr, sets LogLevel "info", applies the files
// (applyConfigFiles), then the flags that win over them.
Result<Config> fromParsedFlags(const Flags& flags, const ConfigFiles& files);
// The same with one file and nothing above it.
Result<Config> fromParsedFlags(const Flags& flags, const std::string& configFile);

// The first module candidate that exists, else the first candidate.
std::string defaultModulePath();

// Overlays the configuration file on `cfg`. A missing file changes nothing;
// a file that cannot be read as a whole is ignored with a warning, except
// that a file which names "allowed_origins" then lets no web origin in: a
// list the helper cannot read must not open it to every site.
void applyFileConfig(Config& cfg, const std::string& path);

// The same for the text of a file already read; `path` only names it in the
// warnings.
void applyConfigText(Config& cfg, std::string_view text, const std::string& path);

// The machine's file, then the user's, each with applyFileConfig's rules.
// The user's sets only the keys it names, and never weakens what the
// machine's asks for: "require_iat": true there stays true, and when the
// machine's file lists allowed_origins, the user's list can leave some of
// them out but adds none (each such entry is left out with a warning).
void applyConfigFiles(Config& cfg, const ConfigFiles& files);

// One line per setting for the start log, with where it came from:
// config: require_iat true (/etc/velora-helper/config.json)
std::vector<std::string> settingLines(const Config& cfg);

// What -h adds below the flags: the key's environment variable and the
// files the helper reads and writes, with their paths on this machine.
std::string helpFooter();

// The whole start-up path: parse the process's arguments, exit on parser
// errors or -h, then build the Config.
Result<Config> FromFlags(int argc, char** argv);

}  // namespace velora::config
