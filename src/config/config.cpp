/*
 * Builds the configuration from flags and JSON files, and the texts that explain it. FromFlags
 * parses the arguments, which may end the process, then checks the host and lets the machine's
 * file, the user's file and last the flags overwrite the defaults in one Config. A file's text
 * passes through readSettings, which yields optional values, and applySettings, which holds the
 * user's values against a copy of what the machine's file left. Bad file content becomes a warning
 * instead of an error, and SetBy keeps where a setting came from for settingLines.
 */
#include "config/config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "base/ascii.hpp"
#include "base/jsonread.hpp"
#include "base/utf8.hpp"
#include "i18n/i18n.hpp"
#include "platform/platform.hpp"
#include "secret/secret.hpp"

namespace velora::config {

namespace {

// The flags' descriptions are for a person, in the user's language; the
// flag names, defaults and the layout are Go's flag package's.
std::string usage(const std::string& defaultModule) {
  using i18n::tr;
  // Flag names and layout stand in the format string, outside the translated texts. The
  // translations are arguments, so fmt does not read braces in them as placeholders.
  return fmt::format(
      "{}\n"
      "  -card-source string\n    \t{}\n"
      "  -host string\n    \t{}\n"
      "  -language string\n    \t{}\n"
      "  -module-path string\n    \t{}\n"
      "  -port int\n    \t{}\n",
      tr("Usage of velora-helper:"),
      tr("Where the card is read: pkcs11, pcsc or auto (default \"{value}\")", {{"value", "pkcs11"}}),
      tr("HTTP bind host (must be 127.0.0.1) (default \"{value}\")", {{"value", "127.0.0.1"}}),
      tr("Language of the texts shown (en, nl, fr, de); default: the user's"),
      tr("Path to PKCS#11 module (beidpkcs11) (default \"{path}\")", {{"path", defaultModule}}),
      tr("HTTP port (default {port})", {{"port", std::to_string(DefaultPort)}}));
}

// Go's rule for where underscores may stand in a base-prefixed integer.
bool underscoresOK(std::string_view s) {
  // `saw` is the kind of the last character: '^' none yet, '0' a digit or base prefix, '_' an
  // underscore, '!' anything else. An underscore may follow only '0', and only a digit may follow
  // it.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    char c = static_cast<char>(s[1] | 0x20);
    if (c == 'b' || c == 'o' || c == 'x') {
      i = 2;
      // The prefix counts as a digit, so "0x_1F" passes while "_1F" does not.
      saw = '0';
      hex = c == 'x';
    }
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    char lc = static_cast<char>(c | 0x20);
    if ((c >= '0' && c <= '9') || (hex && lc >= 'a' && lc <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // Refuses an underscore at the end, as in "1_".
  return saw != '_';
}

// Integer syntax of the port flag: decimal, 0x hexadecimal, 0 or 0o octal,
// 0b binary, an optional sign, underscores between digits. Returns the error
// text ("parse error" or "value out of range") on failure.
Result<std::int64_t> parseInt(std::string_view text) {
  // Works on a copy of the view, since the underscore check at the end needs the text with its
  // sign and prefix.
  std::string_view s = text;
  if (s.empty()) return Error("parse error");
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return Error("parse error");
  unsigned base = 10;
  bool prefixed = false;
  if (s[0] == '0') {
    if (s.size() >= 2 && (s[1] | 0x20) == 'x') {
      base = 16, s.remove_prefix(2), prefixed = true;
    } else if (s.size() >= 2 && (s[1] | 0x20) == 'o') {
      base = 8, s.remove_prefix(2), prefixed = true;
    } else if (s.size() >= 2 && (s[1] | 0x20) == 'b') {
      base = 2, s.remove_prefix(2), prefixed = true;
    } else {
      // A leading zero alone means octal: "010" gives 8, and "08" is a parse error because the
      // digit 8 is not below the base.
      base = 8, s.remove_prefix(1), prefixed = true;
      if (s.empty()) return std::int64_t{0};  // a lone "0"
    }
  }
  (void)prefixed;
  if (s.empty()) return Error("parse error");
  bool sawUnderscore = false;
  // 128 bits leave room for one more multiplication after a value within the 64-bit limit, so the
  // overflow test can come after the step.
  unsigned __int128 v = 0;
  // The negative side reaches one further: 2^63 is allowed after a minus sign, 2^63 - 1 without
  // it.
  const unsigned __int128 limit = neg ? (static_cast<unsigned __int128>(1) << 63)
                                      : ((static_cast<unsigned __int128>(1) << 63) - 1);
  bool overflow = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      sawUnderscore = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
      // Letters count from 10 up to 35 whatever the base, and the comparison below turns away
      // those too large: "12a" fails in decimal, while "0x12a" gives 298.
      d = static_cast<unsigned>((c | 0x20) - 'a' + 10);
    } else {
      return Error("parse error");
    }
    if (d >= base) return Error("parse error");
    // After an overflow the value stays as it is, but the loop goes on, so that a bad character
    // further along is still reported as a parse error and not as out of range.
    if (!overflow) {
      v = v * base + d;
      if (v > limit) overflow = true;
    }
  }
  if (sawUnderscore && !underscoresOK(text)) return Error("parse error");
  if (overflow) return Error("value out of range");
  // Negated in 128 bits, because 2^63 does not fit a signed 64-bit integer before its sign is
  // changed.
  if (neg) return static_cast<std::int64_t>(-static_cast<__int128>(v));
  return static_cast<std::int64_t>(v);
}

// Status 2 marks a malformed command line; the message comes first, then the same usage text that
// -h shows.
FlagsExit flagError(const std::string& message, const std::string& defaultModule) {
  return FlagsExit{2, message + "\n" + usage(defaultModule)};
}

}  // namespace

std::string_view cardSourceName(CardSource s) {
  switch (s) {
    case CardSource::PCSC:
      return "pcsc";
    case CardSource::Auto:
      return "auto";
    // Leaves the switch for the shared return, which also serves a value outside the enumeration.
    case CardSource::PKCS11:
      break;
  }
  return "pkcs11";
}

std::optional<CardSource> parseCardSource(std::string_view name) {
  const std::string n = ascii::lower(utf8::trimSpace(name));
  // Compares with the names cardSourceName gives, so reading and writing a name cannot drift
  // apart. A new source must be added to this list as well, or its name is refused.
  for (CardSource s : {CardSource::PKCS11, CardSource::PCSC, CardSource::Auto}) {
    if (n == cardSourceName(s)) return s;
  }
  return std::nullopt;
}

// Goes through the arguments once, from left to right; a flag given twice keeps its last value.
// The first error, or -h, returns at once and drops what was parsed before it.
std::variant<Flags, FlagsExit> parseFlags(const std::vector<std::string>& args,
                                          const std::string& defaultModule) {
  Flags f;
  f.modulePath = defaultModule;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // not a flag: parsing ends
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the flags
    }
    std::string name = arg.substr(dashes);
    // Catches "---port", whose name would start with a dash, and "-=5", which has no name.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return flagError("bad flag syntax: " + arg, defaultModule);
    }
    std::string value;
    bool hasValue = false;
    // Splits at the first "=" only, so "-module-path=/a=b" gives the value "/a=b". An empty value
    // after "=" still counts as given.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name != "host" && name != "port" && name != "module-path" && name != "card-source" && name != "language") {
      // Tested before a value is looked for, so -h works as the last argument.
      if (name == "h" || name == "help") return FlagsExit{0, usage(defaultModule)};
      return flagError("flag provided but not defined: -" + name, defaultModule);
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return flagError("flag needs an argument: -" + name, defaultModule);
      // Takes the next argument whatever it looks like, and moves the index past it: "-host -port"
      // sets the host to "-port".
      value = args[++i];
    }
    if (name == "host") {
      f.host = value;
    } else if (name == "module-path") {
      f.modulePath = value;
    } else if (name == "card-source") {
      f.cardSource = parseCardSource(value);
      if (!f.cardSource) {
        return flagError(fmt::format("invalid value \"{}\" for flag -card-source: want pkcs11, pcsc or auto", value),
                         defaultModule);
      }
    } else if (name == "language") {
      // A blank value is still stored as given, so the flag can override a language named in a
      // file.
      f.language = std::string(utf8::trimSpace(value));
    } else {
      // Only "port" is left, as the name check above let through five names and four were handled.
      // A sixth flag needs its own branch before this one.
      auto port = parseInt(value);
      if (!port) {
        return flagError(fmt::format("invalid value \"{}\" for flag -port: {}", value, port.error().message()),
                         defaultModule);
      }
      f.port = *port;
    }
  }
  return f;
}

std::string defaultModulePath() {
  auto candidates = platform::moduleCandidates();
  for (const auto& c : candidates) {
    if (platform::pathExists(c)) return c;
  }
  // Needs a candidate list that is not empty. The path returned here was not found on disk.
  return candidates.front();
}

std::string normaliseOrigin(std::string_view origin) {
  // Trailing "/" and white space as often as they come, so that what this
  // gives is its own normal form: a list entry and the Origin of a request
  // normalised alike compare equal.
  std::string_view trimmed = utf8::trimSpace(origin);
  while (!trimmed.empty() && trimmed.back() == '/') {
    trimmed.remove_suffix(1);
    trimmed = utf8::trimSpace(trimmed);
  }
  return ascii::lower(trimmed);
}

namespace {

// What one configuration file names; a key it leaves out (or blank) is
// empty here.
struct FileSettings {
  std::optional<std::string> logLevel, source, pinentry, language;
  std::optional<std::vector<std::string>> origins;  // normalised
  std::optional<bool> requireIat;
};

// Makes a blank value the same as an absent key, so "pinentry": "  " leaves the setting as it was.
std::optional<std::string> named(std::string_view text) {
  const std::string_view trimmed = utf8::trimSpace(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

FileSettings readSettings(std::string_view text, const std::string& path, std::vector<std::string>& warnings) {
  std::string level, source, pinentry, language;
  std::optional<std::vector<std::string>> origins;
  std::optional<bool> requireIat;
  // Ties each key to the local variable that receives it. The values reach the result only after
  // the whole object has been read, so a file that fails halfway sets none of them.
  const json::Field fields[] = {{"log_level", &level},     {"allowed_origins", &origins}, {"require_iat", &requireIat},
                                {"card_source", &source},  {"pinentry", &pinentry},       {"language", &language}};
  FileSettings s;
  if (auto read = json::readObject(text, fields, json::Trailing::Forbidden); !read) {
    const std::string& why = read.error().message();
    // The text could not be parsed, so the key is searched for in the raw text, without regard to
    // case. It is enough that the word occurs anywhere in the file.
    if (ascii::lower(text).find("allowed_origins") != std::string::npos) {
      // A list that is present but empty lets no web origin in; leaving it unset would keep the
      // setting from before, which by default is every origin.
      s.origins.emplace();
      warnings.push_back(
          fmt::format("config: {}: {}; ignored, and no web origin is allowed until it is fixed", path, why));
    } else {
      warnings.push_back(fmt::format("config: {}: {}; ignored", path, why));
    }
    return s;
  }
  s.logLevel = named(level);
  s.pinentry = named(pinentry);
  s.language = named(language);
  s.requireIat = requireIat;
  s.source = named(source);
  if (origins) {
    // Created before the entries are looked at, so a list of nothing but blank entries ends up as
    // an empty list, which lets no web origin in, and not as an absent one.
    s.origins.emplace();
    for (const auto& o : *origins) {
      std::string n = normaliseOrigin(o);
      if (n.empty()) {
        warnings.push_back(fmt::format("config: {}: an empty entry in allowed_origins is skipped", path));
        continue;
      }
      s.origins->push_back(std::move(n));
    }
  }
  return s;
}

// Sets what `s` names, as read from `path`. With `machine` (the
// configuration as the machine's file left it, `machinePath`), `s` is the
// user's: it cannot turn off dated requests that the machine's file asks
// for, and its origins are only those of the machine's list (when it has
// one) that it names too.
void applySettings(Config& cfg, const FileSettings& s, const std::string& path, const Config* machine = nullptr,
                   const std::string& machinePath = {}) {
  // An absent value leaves both the field and its SetBy entry alone, so the entry keeps naming the
  // last source that really set the field.
  auto set = [&](auto& field, const auto& value, const char* key) {
    if (!value) return;
    field = *value;
    cfg.SetBy[key] = path;
  };
  set(cfg.LogLevel, s.logLevel, "log_level");
  if (s.source) {
    // An unknown name keeps the source in force so far, which the warning names, and leaves SetBy
    // untouched.
    if (auto source = parseCardSource(*s.source)) {
      set(cfg.Source, source, "card_source");
    } else {
      cfg.Warnings.push_back(fmt::format("config: {}: card_source \"{}\" is not pkcs11, pcsc or auto; {} is used", path,
                                         *s.source, cardSourceName(cfg.Source)));
    }
  }
  set(cfg.Pinentry, s.pinentry, "pinentry");
  set(cfg.Language, s.language, "language");
  // Only the step from true to false is refused. The user's file may still turn the requirement
  // on, and may say false where the machine's file does not ask for it.
  if (s.requireIat && !*s.requireIat && machine && machine->RequireIat) {
    cfg.Warnings.push_back(fmt::format("config: {}: require_iat false is ignored: {} requires dated requests", path,
                                       machinePath));
  } else {
    set(cfg.RequireIat, s.requireIat, "require_iat");
  }
  if (!s.origins) return;
  // Null means no limit: either this is not the user's file, or the machine's file gave no list. A
  // machine list that is empty does limit, and every origin of the user's is then left out.
  const std::vector<std::string>* bound = machine && machine->AllowedOrigins ? &*machine->AllowedOrigins : nullptr;
  std::vector<std::string> kept;
  for (const auto& o : *s.origins) {
    // Both sides went through normaliseOrigin, so plain equality is enough. With a, b in the
    // machine's list and b, c in the user's, b is kept and c gets a warning.
    if (bound && std::find(bound->begin(), bound->end(), o) == bound->end()) {
      cfg.Warnings.push_back(
          fmt::format("config: {}: allowed_origins {} is left out: {} does not allow it", path, o, machinePath));
      continue;
    }
    kept.push_back(o);
  }
  // Set even when nothing was kept: an empty result lets no web origin in, and must not fall back
  // to the machine's longer list.
  cfg.AllowedOrigins = std::move(kept);
  cfg.SetBy["allowed_origins"] = path;
}

// The whole file at `path`; nullopt when there is none, or (with a warning)
// when it cannot be read.
std::optional<std::string> readConfigFile(const std::string& path, std::vector<std::string>& warnings) {
  // Binary mode hands the bytes to the parser as they stand, without newline translation on
  // Windows.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    warnings.push_back(fmt::format("config: {}: cannot be read; ignored", path));
    return std::nullopt;
  }
  return text;
}

}  // namespace

void applyFileConfig(Config& cfg, const std::string& path) {
  if (auto text = readConfigFile(path, cfg.Warnings)) applyConfigText(cfg, *text, path);
}

void applyConfigText(Config& cfg, std::string_view text, const std::string& path) {
  // No machine configuration is passed, so these values apply without limits. Warnings from
  // reading come before those from applying.
  applySettings(cfg, readSettings(text, path, cfg.Warnings), path);
}

void applyConfigFiles(Config& cfg, const ConfigFiles& files) {
  applyFileConfig(cfg, files.machine);
  // With the same path twice, a second pass would only repeat the file's warnings.
  if (files.user.empty() || files.user == files.machine) return;
  auto text = readConfigFile(files.user, cfg.Warnings);
  if (!text) return;
  // A copy, because applySettings changes `cfg` while it compares the user's values with the
  // machine's.
  const Config machine = cfg;
  applySettings(cfg, readSettings(*text, files.user, cfg.Warnings), files.user, &machine, files.machine);
}

ConfigFiles defaultConfigFiles() {
  return {platform::joinPath({platform::machineConfigDir(), "config.json"}),
          platform::joinPath({platform::configDir(), "config.json"})};
}

std::vector<std::string> settingLines(const Config& cfg) {
  // Gives the recorded source of a key, or "default" when nothing set it. The keys must be spelled
  // as applySettings and fromParsedFlags store them.
  auto from = [&](const char* key) {
    auto it = cfg.SetBy.find(key);
    return it == cfg.SetBy.end() ? std::string("default") : it->second;
  };
  // Keeps the two cases apart in the log: no list means every origin, an empty list means none.
  std::string origins = "every origin";
  if (cfg.AllowedOrigins) {
    origins = cfg.AllowedOrigins->empty() ? std::string("none (local programs only)")
                                          : fmt::format("{}", fmt::join(*cfg.AllowedOrigins, ", "));
  }
  return {
      fmt::format("config: log_level \"{}\" ({})", cfg.LogLevel, from("log_level")),
      fmt::format("config: allowed_origins {} ({})", origins, from("allowed_origins")),
      fmt::format("config: require_iat {} ({})", cfg.RequireIat, from("require_iat")),
      fmt::format("config: card_source {} ({})", cardSourceName(cfg.Source), from("card_source")),
      fmt::format("config: pinentry {} ({})", cfg.Pinentry.empty() ? "on PATH" : cfg.Pinentry, from("pinentry")),
      fmt::format("config: language {} ({})", cfg.Language.empty() ? "the user's" : cfg.Language, from("language")),
  };
}

Result<Config> fromParsedFlags(const Flags& flags, const ConfigFiles& files) {
  // Compared as text, so "localhost" is refused too. This happens before any file is read.
  if (flags.host != "127.0.0.1") return Error("host must be 127.0.0.1");
  Config cfg;
  cfg.Addr = fmt::format("{}:{}", flags.host, flags.port);
  cfg.ModulePath = flags.modulePath;
  cfg.LogLevel = "info";
  // The defaults must be in place before this and the flags must come after it, since each step
  // overwrites the one before.
  applyConfigFiles(cfg, files);
  constexpr const char* kCommandLine = "the command line";
  if (flags.cardSource) {
    cfg.Source = *flags.cardSource;
    cfg.SetBy["card_source"] = kCommandLine;
  }
  // Tests whether the flag was given, not whether it has text: an empty -language undoes a file's
  // "nl" and returns to the user's own language.
  if (flags.language) {
    cfg.Language = *flags.language;
    cfg.SetBy["language"] = kCommandLine;
  }
  return cfg;
}

Result<Config> fromParsedFlags(const Flags& flags, const std::string& configFile) {
  // The empty user path makes applyConfigFiles stop after the first file.
  return fromParsedFlags(flags, ConfigFiles{configFile, {}});
}

std::string helpFooter() {
  using i18n::tr;
  // The paths are looked up at the time of the call, so the text shows those in force for this
  // user and machine.
  return fmt::format(
      "{}\n"
      "  {}\n    \t{}\n"
      "{}\n"
      "  {}\n"
      "  {}\n"
      "  {}\n",
      tr("Environment:"), secret::kKeyEnvVar,
      tr("the key shared with the web application (base64 of 32 bytes); unset: the key shares file"),
      tr("Files:"),
      // TRANSLATORS: pad the three names to one width, so that the paths line up.
      tr("config      {path}", {{"path", platform::configFilePath()}}),
      tr("key shares  {path}", {{"path", secret::defaultSharesPath()}}),
      tr("log         {path} (tray mode)", {{"path", platform::logFilePath()}}));
}

Result<Config> FromFlags(int argc, char** argv) {
  std::string def = defaultModulePath();  // runs on every start, flag or not
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);
  auto parsed = parseFlags(args, def);
  // Does not return to the caller: the text goes to standard error and the process ends with the
  // parser's status. The footer follows only after -h, not after an error. A wrong host comes back
  // as an Error instead.
  if (auto* ex = std::get_if<FlagsExit>(&parsed)) {
    std::fputs(ex->output.c_str(), stderr);
    if (ex->status == 0) std::fputs(helpFooter().c_str(), stderr);
    std::exit(ex->status);
  }
  return fromParsedFlags(std::get<Flags>(parsed), defaultConfigFiles());
}

}  // namespace velora::config
