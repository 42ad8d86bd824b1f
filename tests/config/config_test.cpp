/*
 * Checks how the helper's settings come together from command-line arguments and from JSON config
 * files. Arguments pass through parseFlags, which yields either a Flags value or an exit status
 * with text to print. fromParsedFlags then checks the host, builds the listen address and lays the
 * file settings under those of the command line. Most tests are tables of input and expected
 * result, and the file tests share a fixture that gives each test its own temporary folder. Two
 * expectations run through the tables: a bad file is reported or passed over rather than stopping
 * the start, and a damaged origin list ends up allowing nobody.
 */
#include "config/config.hpp"
#include "platform/platform.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <utility>

namespace velora::config {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// For tests that expect parsing to succeed. ADD_FAILURE marks the test failed but does not leave
// the function, so a default Flags is returned and the caller's later checks run on defaults. The
// second argument to parseFlags is the default module path.
Flags mustParse(const std::vector<std::string>& args) {
  auto r = parseFlags(args, "/default/module.so");
  // get_if gives null when the variant holds Flags, so the std::get below is reached only when it
  // cannot throw.
  if (auto* ex = std::get_if<FlagsExit>(&r)) {
    ADD_FAILURE() << "parser ended with " << ex->status << ": " << ex->output;
    return {};
  }
  return std::get<Flags>(r);
}

// With no arguments the module path is whatever the caller handed to parseFlags as default, here
// the one in mustParse, while host and port have defaults of their own.
TEST(Flags, Defaults) {
  Flags f = mustParse({});
  EXPECT_EQ(f.host, "127.0.0.1");
  EXPECT_EQ(f.port, 17654);
  EXPECT_EQ(f.modulePath, "/default/module.so");
}

// Numbers may carry a base prefix or single underscores: 0x44f6 is 17408 + 246 = 17654, and both
// 0o42 and 042 are octal, 4 * 8 + 2 = 34. The value is kept as a signed 64-bit number with no port
// range applied, so -1 and 70000 come through as written. A bare "--" ends the flags, which leaves
// the default 17654 in the last row.
TEST(Flags, PortForms) {
  struct Case {
    std::vector<std::string> args;
    std::int64_t port;
  } cases[] = {
      {{"-port", "443"}, 443},
      {{"--port=443"}, 443},
      {{"-port=0x44f6"}, 17654},
      {{"-port", "0o42"}, 34},
      {{"-port", "042"}, 34},
      {{"-port", "0b101"}, 5},
      {{"-port", "-1"}, -1},
      {{"-port", "70000"}, 70000},
      {{"-port", "1_000"}, 1000},
      {{"-port", "0"}, 0},
      // Parsing stops at the first argument that is not a flag.
      {{"-port", "1", "extra", "-port", "2"}, 1},
      {{"--", "-port", "2"}, 17654},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(mustParse(c.args).port, c.port);
  }
}

// Asking for help ends with status 0, a mistake with status 2. The twenty-digit port does not fit
// 64 bits and is told apart from text that is no number at all. One underscore between digits is
// accepted elsewhere, two in a row are not.
TEST(Flags, ParserEndsTheProcess) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string firstLine;
  } cases[] = {
      {{"-h"}, 0, "Usage of velora-helper:"},
      {{"--help"}, 0, "Usage of velora-helper:"},
      {{"-port", "abc"}, 2, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port", "99999999999999999999"}, 2, "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"-port", "1__0"}, 2, "invalid value \"1__0\" for flag -port: parse error"},
      {{"-port"}, 2, "flag needs an argument: -port"},
      {{"-verbose"}, 2, "flag provided but not defined: -verbose"},
      {{"---port=1"}, 2, "bad flag syntax: ---port=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = parseFlags(c.args, "/m.so");
    auto* ex = std::get_if<FlagsExit>(&r);
    ASSERT_NE(ex, nullptr);
    EXPECT_EQ(ex->status, c.status);
    // The message is the first line and the usage text follows it. Were there no newline, find
    // would return npos and substr would take the whole output.
    EXPECT_EQ(ex->output.substr(0, ex->output.find('\n')), c.firstLine);
    // Every flag is listed in the usage text with its default.
    EXPECT_NE(ex->output.find("HTTP port (default 17654)"), std::string::npos);
    // The quoted default is the path given to parseFlags above, so the usage text has to be built
    // per call.
    EXPECT_NE(ex->output.find("Path to PKCS#11 module (beidpkcs11) (default \"/m.so\")"), std::string::npos);
  }
}

// Creates the folder but no config.json, so a test that does not call write exercises the
// missing-file case.
class ConfigFile : public testing::Test {
 protected:
  // The test's name is part of the path, so tests of this fixture do not share a folder.
  // GoogleTest sets the current test before it constructs the fixture, which is why this
  // initialiser can read it.
  fs::path dir = fs::temp_directory_path() / ("velora-config-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" + testing::UnitTest::GetInstance()->current_test_info()->name());
  // Must stay declared after dir, because members are initialised in declaration order.
  fs::path file = dir / "config.json";
  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override { fs::remove_all(dir); }
  // Binary mode keeps the bytes exactly as given on Windows too. The temporary stream closes at
  // the end of the statement, so the text is on disk before the code under test reads it, and each
  // call replaces the previous content.
  void write(const std::string& text) { std::ofstream(file, std::ios::binary) << text; }
};

// The host is compared as text: a name that resolves to loopback, the IPv6 loopback, a trailing
// space and zero-padded octets are all refused with one message.
TEST_F(ConfigFile, HostMustBeLoopbackLiteral) {
  for (std::string host : {"localhost", "::1", "127.0.0.1 ", "127.000.000.001", ""}) {
    Flags f;
    f.host = host;
    auto cfg = fromParsedFlags(f, file.string());
    ASSERT_FALSE(cfg) << host;
    EXPECT_EQ(cfg.error().message(), "host must be 127.0.0.1");
  }
  // The host is left at the Flags default, which has to be the accepted literal for this half to
  // pass.
  Flags f;
  f.port = 443;
  f.modulePath = "/x.so";
  auto cfg = fromParsedFlags(f, file.string());
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Addr, "127.0.0.1:443");
  EXPECT_EQ(cfg->ModulePath, "/x.so");
  EXPECT_EQ(cfg->LogLevel, "info");  // no file at all
}

// Keys match whatever their case and the last one wins, but a null leaves the earlier value. Only
// the top level counts, so the nested 5 is ignored. The word is trimmed, keeps its case and is not
// checked against known levels. A syntax error anywhere, even after a valid log_level, or a
// leading byte order mark discards the level.
TEST_F(ConfigFile, LogLevelOverlay) {
  // In the no-break space row the literal is split before Debug because D, e and b are hex digits
  // and would otherwise be read as part of the \xA0 escape.
  struct Case {
    const char* text;
    const char* level;
  } cases[] = {
      {R"({"log_level":"  Debug \t"})", "Debug"},
      // Unicode white space around the word: no-break and ideographic spaces.
      {"{\"log_level\":\"\xC2\xA0" "Debug\xE3\x80\x80\"}", "Debug"},
      {"{\"log_level\":\"\xE3\x80\x80\"}", "info"},
      {R"({"LOG_LEVEL":"debug"})", "debug"},
      {R"({"log_level":"verbose"})", "verbose"},
      {R"({"log_level":"a","Log_Level":"b"})", "b"},
      {R"({"log_level":"a","log_level":null})", "a"},
      {R"({"other":{"log_level":5},"log_level":"x"})", "x"},
      {R"({"log_level":"   "})", "info"},
      {R"({})", "info"},
      {R"(null)", "info"},
      {R"({"log_level":5})", "info"},
      {R"({"log_level":"debug","x":})", "info"},
      {R"(["debug"])", "info"},
      {"\xEF\xBB\xBF{\"log_level\":\"debug\"}", "info"},
      {R"({"log_level":"debug"} trailing)", "info"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write(c.text);
    // The level starts at "info", so a row expecting "info" means the file left it alone.
    Config cfg{"a", "m", "info"};
    applyFileConfig(cfg, file.string());
    EXPECT_EQ(cfg.LogLevel, c.level);
  }
}

TEST_F(ConfigFile, AllowedOriginsAndRequireIat) {
  using Origins = std::optional<std::vector<std::string>>;
  struct Case {
    const char* text;
    Origins origins;
    bool requireIat;
    bool warns;
  } cases[] = {
      {R"({"log_level":"debug"})", std::nullopt, false, false},
      {R"({"allowed_origins":null,"require_iat":null})", std::nullopt, false, false},
      {R"({"allowed_origins":["https://app.example.be"],"require_iat":true})",
       Origins{{"https://app.example.be"}}, true, false},
      // Written as people write them; compared as browsers send them.
      {R"({"Allowed_Origins":[" HTTPS://App.Example.be/ ","http://localhost:8080"]})",
       Origins{{"https://app.example.be", "http://localhost:8080"}}, false, false},
      // Kept in the form a request's Origin is compared in: normalising it
      // again changes nothing (found by fuzz_config).
      {R"({"allowed_origins":["https://a.be/ / ","HTTPS://B.be//","https://"]})",
       Origins{{"https://a.be", "https://b.be", "https:"}}, false, false},
      {R"({"allowed_origins":[]})", Origins{std::vector<std::string>{}}, false, false},
      {R"({"allowed_origins":["", "https://a.be"]})", Origins{{"https://a.be"}}, false, true},
      // A list that cannot be read closes the door rather than opening it.
      {R"({"allowed_origins":"https://app.example.be"})", Origins{std::vector<std::string>{}}, false, true},
      {R"({"allowed_origins":["https://a.be",], "require_iat":true})", Origins{std::vector<std::string>{}}, false,
       true},
      {R"({"log_level":"debug","require_iat":"yes","allowed_origins":["https://a.be"]})",
       Origins{std::vector<std::string>{}}, false, true},
      // Without the list, a bad file changes nothing but says so.
      {R"({"require_iat":1})", std::nullopt, false, true},
      {"not json", std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write(c.text);
    Config cfg{"a", "m", "info"};
    applyFileConfig(cfg, file.string());
    EXPECT_EQ(cfg.AllowedOrigins, c.origins);
    EXPECT_EQ(cfg.RequireIat, c.requireIat);
    EXPECT_EQ(cfg.Warnings.empty(), !c.warns) << testing::PrintToString(cfg.Warnings);
    // A warning has to name the file, since settings may come from more than one.
    for (const auto& w : cfg.Warnings) EXPECT_NE(w.find(file.string()), std::string::npos) << w;
  }
}

// The card source is trimmed and matched without regard to case, so " Auto " selects Auto.
TEST_F(ConfigFile, CardSourcePinentryAndLanguage) {
  struct Case {
    std::vector<std::string> args;
    const char* text;
    CardSource source;
    const char* pinentry;
    const char* language;
    bool warns;
  } cases[] = {
      {{}, R"({})", CardSource::PKCS11, "", "", false},
      {{}, R"({"card_source":" Auto ","pinentry":" /usr/bin/pinentry-gtk-2 ","language":"nl_BE"})", CardSource::Auto,
       "/usr/bin/pinentry-gtk-2", "nl_BE", false},
      {{}, R"({"card_source":"pcsc"})", CardSource::PCSC, "", "", false},
      // A name the helper does not know keeps the default and says so.
      {{}, R"({"card_source":"smartcard"})", CardSource::PKCS11, "", "", true},
      // The command line wins over the file.
      {{"-card-source", "pcsc", "-language=fr"}, R"({"card_source":"auto","language":"nl"})", CardSource::PCSC, "",
       "fr", false},
      // The new keys next to the older ones leave those as they were read.
      {{}, R"({"log_level":"debug","card_source":"auto","require_iat":true})", CardSource::Auto, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write(c.text);
    // Runs the whole path, parser then file, because precedence can only be seen once both have
    // had their say.
    auto cfg = fromParsedFlags(mustParse(c.args), file.string());
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->Source, c.source);
    EXPECT_EQ(cfg->Pinentry, c.pinentry);
    EXPECT_EQ(cfg->Language, c.language);
    EXPECT_EQ(cfg->Warnings.empty(), !c.warns) << testing::PrintToString(cfg->Warnings);
  }
  // The same mistake that merely warns in a file ends the program when typed on the command line.
  auto bad = parseFlags({"-card-source", "usb"}, "/m.so");
  ASSERT_TRUE(std::holds_alternative<FlagsExit>(bad));
  EXPECT_EQ(std::get<FlagsExit>(bad).status, 2);
  EXPECT_EQ(std::get<FlagsExit>(bad).output.substr(0, std::get<FlagsExit>(bad).output.find('\n')),
            "invalid value \"usb\" for flag -card-source: want pkcs11, pcsc or auto");
}

// The machine's file, then the user's, key by key: the user's may narrow the
// security settings the machine's file makes, never widen them.
TEST_F(ConfigFile, TheUsersFileOverridesTheMachinesKeyByKey) {
  using Origins = std::optional<std::vector<std::string>>;
  // Sets no allowed_origins, so in rows using it the user's list has nothing to be narrowed
  // against and is taken whole.
  const std::string packaged = R"({"log_level":"info","require_iat":true,"card_source":"auto"})";
  struct Case {
    const char* name;
    std::optional<std::string> machine, user;  // nullopt: no such file
    Origins origins;
    bool requireIat;
    CardSource source;
    const char* level;
    std::vector<std::string> warnings;  // each warning holds one of these, in order
  } cases[] = {
      {"origins alone, as velora-keys writes them", packaged, R"({"allowed_origins":["https://app.example.be"]})",
       Origins{{"https://app.example.be"}}, true, CardSource::Auto, "info", {}},
      {"the user's own level; no turning dated requests off", packaged, R"({"log_level":"debug","require_iat":false})",
       std::nullopt, true, CardSource::Auto, "debug", {"require_iat false is ignored"}},
      {"dated requests asked for by the user", R"({"require_iat":false})", R"({"require_iat":true})", std::nullopt,
       true, CardSource::PKCS11, "info", {}},
      {"origins narrowed", R"({"allowed_origins":["https://a.be","https://b.be"]})",
       R"({"allowed_origins":["HTTPS://B.be/","https://evil.example"]})", Origins{{"https://b.be"}}, false,
       CardSource::PKCS11, "info", {"allowed_origins https://evil.example is left out"}},
      {"origins narrowed to none", R"({"allowed_origins":["https://a.be"]})", R"({"allowed_origins":[]})",
       Origins{std::vector<std::string>{}}, false, CardSource::PKCS11, "info", {}},
      {"no list on the machine: the user's", packaged, R"({"allowed_origins":["https://evil.example"]})",
       Origins{{"https://evil.example"}}, true, CardSource::Auto, "info", {}},
      {"a broken machine list lets none in", R"({"allowed_origins":"https://a.be"})",
       R"({"allowed_origins":["https://a.be"]})", Origins{std::vector<std::string>{}}, false, CardSource::PKCS11,
       "info", {"no web origin is allowed", "allowed_origins https://a.be is left out"}},
      {"a broken user list lets none in", R"({"allowed_origins":["https://a.be"]})",
       R"({"allowed_origins":["https://a.be",]})", Origins{std::vector<std::string>{}}, false, CardSource::PKCS11,
       "info", {"no web origin is allowed"}},
      {"a broken user file changes nothing", packaged, R"({"log_level":"debug",)", std::nullopt, true,
       CardSource::Auto, "info", {"ignored"}},
      {"an unknown card source keeps the machine's", packaged, R"({"card_source":"smartcard"})", std::nullopt, true,
       CardSource::Auto, "info", {"auto is used"}},
      {"no user file", packaged, std::nullopt, std::nullopt, true, CardSource::Auto, "info", {}},
      {"no machine file", std::nullopt, R"({"allowed_origins":["https://evil.example"],"card_source":"pcsc"})",
       Origins{{"https://evil.example"}}, false, CardSource::PCSC, "info", {}},
  };
  const fs::path machine = dir / "etc" / "config.json", user = dir / "home" / "config.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both folders go before each row; otherwise a row with no file would read the one left by the
    // row before.
    fs::remove_all(dir / "etc");
    fs::remove_all(dir / "home");
    for (const auto& [path, text] : {std::pair{machine, c.machine}, std::pair{user, c.user}}) {
      if (!text) continue;
      fs::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary) << *text;
    }
    // Default Flags carry no choice from the command line, so the outcome depends on the two files
    // alone.
    auto cfg = fromParsedFlags(Flags{}, ConfigFiles{machine.string(), user.string()});
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->AllowedOrigins, c.origins);
    EXPECT_EQ(cfg->RequireIat, c.requireIat);
    EXPECT_EQ(cfg->Source, c.source);
    EXPECT_EQ(cfg->LogLevel, c.level);
    // Must be an ASSERT: the loop below indexes Warnings by the expected count and would run past
    // the end if there were fewer.
    ASSERT_EQ(cfg->Warnings.size(), c.warnings.size()) << testing::PrintToString(cfg->Warnings);
    for (size_t i = 0; i < c.warnings.size(); ++i) EXPECT_THAT(cfg->Warnings[i], HasSubstr(c.warnings[i]));
  }
}

// The start log says where each setting came from: a file, the command
// line, or the default.
TEST_F(ConfigFile, EachSettingSaysWhichFileSetIt) {
  const fs::path machine = dir / "etc" / "config.json", user = dir / "home" / "config.json";
  fs::create_directories(machine.parent_path());
  fs::create_directories(user.parent_path());
  std::ofstream(machine) << R"({"log_level":"info","require_iat":true,"card_source":"auto"})";
  // The refused require_iat false must not take the credit: the line expected below still names
  // the machine's file.
  std::ofstream(user) << R"({"allowed_origins":["https://app.example.be","https://b.be"],"require_iat":false})";
  auto cfg = fromParsedFlags(mustParse({"-language", "nl"}), ConfigFiles{machine.string(), user.string()});
  ASSERT_TRUE(cfg);
  // Fixes the order and number of lines as well as their text. The machine's "info" equals the
  // default yet is credited to its file, so the source has to be recorded when a value is set, not
  // worked out from the value.
  EXPECT_THAT(settingLines(*cfg),
              ElementsAre("config: log_level \"info\" (" + machine.string() + ")",
                          "config: allowed_origins https://app.example.be, https://b.be (" + user.string() + ")",
                          "config: require_iat true (" + machine.string() + ")",
                          "config: card_source auto (" + machine.string() + ")", "config: pinentry on PATH (default)",
                          "config: language nl (the command line)"));
  // Where both are one file (Windows: the machine's folder is everyone's), it
  // is read once.
  auto once = fromParsedFlags(Flags{}, ConfigFiles{user.string(), user.string()});
  ASSERT_TRUE(once);
  EXPECT_TRUE(once->Warnings.empty()) << testing::PrintToString(once->Warnings);
  // Same level as above, but this file does not mention it, so the source is now the default.
  EXPECT_EQ(settingLines(*once)[0], "config: log_level \"info\" (default)");
  EXPECT_EQ(settingLines(*once)[1], "config: allowed_origins https://app.example.be, https://b.be (" + user.string() + ")");
}

// -h tells a person where everything is on this machine.
TEST(Help, NamesTheKeyVariableAndTheFiles) {
  const std::string footer = helpFooter();
  // The paths are asked of the platform layer because they differ between systems. Each entry is a
  // std::string since a braced range needs a single element type.
  for (const std::string& want : {std::string("VELORA_HELPER_AES_KEY_B64"), platform::configFilePath(),
                                  platform::logFilePath(), std::string("key-shares.json")}) {
    EXPECT_NE(footer.find(want), std::string::npos) << want << " in\n" << footer;
  }
}

TEST_F(ConfigFile, PortSurvivesUnchecked) {
  Flags f;
  f.port = 70000;  // not range-checked here: the listen fails later
  auto cfg = fromParsedFlags(f, file.string());
  ASSERT_TRUE(cfg);
  // The full number must reach the address; squeezed into 16 bits it would turn into 70000 - 65536
  // = 4464, a valid port nobody asked for.
  EXPECT_EQ(cfg->Addr, "127.0.0.1:70000");
}

}  // namespace
}  // namespace velora::config
