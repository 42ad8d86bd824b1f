// velora-keys: provisions the key shares the helper reads at start.
//
//   velora-keys new [--out FILE] [--machine] [--force]
//   velora-keys install SOURCE [--out FILE] [--machine] [--force]
//   velora-keys check [FILE]
//   velora-keys origins ORIGIN... [--out FILE] [--machine]
//
// `new` draws a random 32-byte secret, splits it into three shares (x = 1, 2,
// 3, a random polynomial of degree 2 per byte over the helper's GF(2^8)),
// writes key-shares.json readable only by those who run the helper, and
// prints the web application's key: base64 of SHA-256 of the secret.
// `install` puts an existing shares file in place the same way, after reading
// it as the helper does. `check` reads a shares file as the helper does and
// prints the SHA-256 fingerprint of the key it gives (never the key), or the
// helper's own error. `origins` sets the web origins allowed to call the
// helper ("allowed_origins") in config.json, keeping its other settings.
//
// Without --out the file goes to the helper's folder: on Linux the user's
// (~/.config/velora-helper/, mode 0600), or with --machine /etc/velora-helper/
// (mode 0644, for the helper of every user); on Windows
// %ProgramData%\velora-helper\ with an ACL for SYSTEM and Administrators, and
// read access for the local Users group.
#include <cstdio>
#include <filesystem>
#include <span>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>

#include "base/codec.hpp"
#include "config/config.hpp"
#include "i18n/i18n.hpp"
#include "platform/crypto.hpp"
#include "platform/keyfile.hpp"
#include "platform/platform.hpp"
#include "platform/ui_language.hpp"
#include "secret/secret.hpp"

using namespace velora;

namespace {

// The synopsis lines are commands to type and stay as they are; the rest is
// for a person, in the user's language.
std::string usageText() {
  return i18n::tr("Usage:") +
         "\n"
         "  velora-keys new [--out FILE] [--machine] [--force]\n"
         "  velora-keys install SOURCE [--out FILE] [--machine] [--force]\n"
         "  velora-keys check [FILE]\n"
         "  velora-keys origins ORIGIN... [--out FILE] [--machine]\n" +
         // TRANSLATORS: keep the commands and options on the left as they are, and the columns.
         i18n::tr("  new      make a new key: write its three shares and print the key for the web application\n"
                  "  install  put an existing shares file in place for the helper, after checking it\n"
                  "  check    print the SHA-256 fingerprint of the key a shares file gives (default: the helper's file)\n"
                  "  origins  allow only these web origins (https://app.example.be, separated by spaces or commas)\n"
                  "           to call the helper: sets allowed_origins in config.json\n"
                  "  --out FILE  where to write (default: the helper's folder)\n"
                  "  --machine   for every user of this computer (Linux: /etc/velora-helper/, readable by all)\n"
                  "  --force     replace an existing file\n");
}

int usage() {
  std::fputs(usageText().c_str(), stderr);
  return 2;
}

int fail(const std::string& msg) {
  std::fprintf(stderr, "velora-keys: %s\n", msg.c_str());
  return 1;
}

struct Options {
  std::string command;
  std::vector<std::string> operands;
  std::optional<std::string> out;
  bool machine = false;
  bool force = false;
};

std::optional<Options> parse(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  Options o;
  o.command = argv[1];
  for (int i = 2; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--out" && i + 1 < argc) {
      o.out = argv[++i];
    } else if (a.rfind("--out=", 0) == 0) {
      o.out = a.substr(6);
    } else if (a == "--machine") {
      o.machine = true;
    } else if (a == "--force") {
      o.force = true;
    } else if (a.size() > 1 && a[0] == '-') {
      return std::nullopt;
    } else {
      o.operands.push_back(a);
    }
  }
  return o;
}

platform::KeyScope scopeOf(const Options& o) {
  return o.machine ? platform::KeyScope::Machine : platform::KeyScope::User;
}

std::string destination(const Options& o) {
  if (o.out) return *o.out;
  return platform::joinPath({platform::keyFileDir(scopeOf(o)), secret::kSharesFileName});
}

// SHA-256 of the key, in hexadecimal: safe to show and compare.
Result<std::string> fingerprint(const platform::SecretBytes& key) {
  auto digest = platform::sha256(key.span());
  if (!digest) return digest.error();
  return codec::hexEncode(*digest);
}

// Reads the file at `path` as the helper does and gives the key it yields.
Result<platform::SecretBytes> keyOfFile(const std::string& path) {
  if (auto r = secret::loadShares(path); !r) return r.error();
  return secret::SharesKey();
}

// Writes the shares text and reads it back as the helper will: the key is
// only reported once the file on disk gives it.
Result<platform::SecretBytes> writeAndReread(const Options& o, const std::string& path,
                                             const platform::SecretBytes& text) {
  if (auto r = platform::writeKeyFile(path, text.span(), scopeOf(o), o.force); !r) {
    if (!o.force && platform::pathExists(path)) {
      return Error(i18n::tr("{error} (--force replaces it)", {{"error", r.error().message()}}));
    }
    return r.error();
  }
  return keyOfFile(path);
}

int cmdNew(const Options& o) {
  if (!o.operands.empty()) return usage();
  const std::string path = destination(o);
  platform::SecretBytes secretValue(secret::kKeyLen);
  if (auto r = platform::randomBytes(secretValue.span()); !r) return fail("random secret: " + r.error().message());
  const std::uint8_t xs[] = {1, 2, 3};
  auto shares = secret::splitSecret(secretValue.span(), xs);
  if (!shares) return fail("split: " + shares.error().message());
  auto text = secret::sharesFileText(*shares);
  if (!text) return fail(text.error().message());

  auto key = writeAndReread(o, path, *text);
  if (!key) return fail(key.error().message());
  // The helper derives SHA-256 of the secret; so must the file just written.
  auto want = platform::sha256(secretValue.span());
  if (!want || *want != std::vector<std::uint8_t>(key->data(), key->data() + key->size())) {
    return fail(i18n::tr("{path} does not give the key it was written for", {{"path", path}}));
  }
  std::fprintf(stderr, "velora-keys: %s\n",
               i18n::tr("wrote {path}; give the web application this key:", {{"path", path}}).c_str());
  std::string b64 = codec::base64Encode(key->span());
  std::printf("%s\n", b64.c_str());
  platform::secureZero(b64.data(), b64.size());
  return 0;
}

int cmdInstall(const Options& o) {
  if (o.operands.size() != 1) return usage();
  // The source is read exactly as the helper would read it, so a file that
  // would leave the helper without a key is refused here, with its message.
  if (auto r = secret::loadShares(o.operands[0]); !r) return fail(r.error().message());
  auto text = secret::provisionedSharesText();
  if (!text) return fail(text.error().message());
  const std::string path = destination(o);
  auto key = writeAndReread(o, path, *text);
  if (!key) return fail(key.error().message());
  auto fp = fingerprint(*key);
  if (!fp) return fail(fp.error().message());
  std::fprintf(stderr, "velora-keys: %s\n", i18n::tr("installed {path}; SHA-256 of its key:", {{"path", path}}).c_str());
  std::printf("%s\n", fp->c_str());
  return 0;
}

int cmdCheck(const Options& o) {
  if (o.operands.size() > 1 || o.out || o.machine || o.force) return usage();
  const std::string path = o.operands.empty() ? secret::defaultSharesPath() : o.operands[0];
  auto key = keyOfFile(path);
  if (!key) return fail(key.error().message());
  auto fp = fingerprint(*key);
  if (!fp) return fail(fp.error().message());
  std::printf("%s\n", fp->c_str());
  return 0;
}

// An origin as a browser sends it: scheme://host[:port], nothing after.
bool looksLikeOrigin(const std::string& o) {
  const auto sep = o.find("://");
  if (sep == std::string::npos || sep == 0) return false;
  const std::string rest = o.substr(sep + 3);
  return !rest.empty() && rest.find_first_of("/?#@ ") == std::string::npos;
}

int cmdOrigins(const Options& o) {
  if (o.force) return usage();
  std::vector<std::string> origins;
  for (const auto& operand : o.operands) {
    std::string cur;
    for (char c : operand + " ") {
      if (c == ' ' || c == ',' || c == '\t' || c == '\n' || c == '\r') {
        if (!cur.empty()) origins.push_back(config::normaliseOrigin(cur));
        cur.clear();
      } else {
        cur += c;
      }
    }
  }
  if (origins.empty()) return usage();
  for (const auto& origin : origins) {
    if (!looksLikeOrigin(origin)) {
      return fail(i18n::tr("\"{origin}\" is not an origin: write scheme://host[:port], as in https://app.example.be",
                           {{"origin", origin}}));
    }
  }

  const std::string path =
      o.out ? *o.out : platform::joinPath({platform::keyFileDir(scopeOf(o)), "config.json"});
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  if (platform::pathExists(path)) {
    std::ifstream in(std::filesystem::path(std::u8string(path.begin(), path.end())), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    doc = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
    // Never replace a file the helper would misread with a guess.
    if (doc.is_discarded() || !doc.is_object()) {
      return fail(i18n::tr("{path}: not a JSON object; fix or remove it first", {{"path", path}}));
    }
  }
  doc["allowed_origins"] = origins;
  const std::string text = doc.dump(2) + "\n";
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (auto r = platform::writeKeyFile(path, bytes, scopeOf(o), /*replace=*/true); !r) return fail(r.error().message());
  std::fprintf(stderr, "velora-keys: %s\n",
               i18n::trn("{path} now allows {n} origin; restart the helper to apply it",
                         "{path} now allows {n} origins; restart the helper to apply it", origins.size(),
                         {{"path", path}})
                   .c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  i18n::use(platform::userLanguage());
  auto o = parse(argc, argv);
  if (!o) return usage();
  if (o->command == "new") return cmdNew(*o);
  if (o->command == "install") return cmdInstall(*o);
  if (o->command == "check") return cmdCheck(*o);
  if (o->command == "origins") return cmdOrigins(*o);
  if (o->command == "-h" || o->command == "--help" || o->command == "help") {
    std::fputs(usageText().c_str(), stdout);
    return 0;
  }
  return usage();
}
