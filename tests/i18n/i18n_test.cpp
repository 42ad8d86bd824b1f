/*
 * Tests how a language request picks a catalog, how texts are looked up and their placeholders
 * filled, how a count picks a plural form, and how .mo bytes are parsed. In the fixture's tests,
 * use() sets the language that later tr() and trn() calls translate into, so it has to run before
 * the lookups it governs. The plural rule and catalog tests leave that shared language alone and
 * hand strings or bytes built in memory straight to the parsers. Expected texts are the built-in
 * catalogs' exact wording, so rewording one of those translations means changing it here too.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "i18n/catalog.hpp"
#include "i18n/i18n.hpp"

namespace velora::i18n {
namespace {

// Each test starts and ends in English: the language is process-wide.
class Language : public ::testing::Test {
 protected:
  void SetUp() override { use("en"); }
  void TearDown() override { use("en"); }
};

// Letter case, territory, encoding and modifier do not affect the choice: "DE_be" gives de. A
// colon-separated list is tried from left to right, so "es:fr_BE:nl" passes over es and settles on
// fr, although nl would match too.
TEST_F(Language, RequestsAsTheSystemWritesThem) {
  struct Case {
    const char* request;
    const char* language;
    // Tells English that was chosen from English as a fallback: "C" and the empty request count as
    // matched, while "es:pt" ends in English with false.
    bool matched;
  } cases[] = {
      {"nl", "nl", true},           {"nl_BE.UTF-8", "nl", true}, {"fr_BE.UTF-8", "fr", true},
      {"de_BE.UTF-8", "de", true},  {"fr-BE", "fr", true},        {"DE_be", "de", true},
      {"fr_FR.UTF-8@euro", "fr", true}, {"es:fr_BE:nl", "fr", true}, {"", "en", true},
      {"C", "en", true},            {"C.UTF-8", "en", true},      {"POSIX", "en", true},
      {"en_GB.UTF-8", "en", true},  {"es_ES.UTF-8", "en", false}, {"es:pt", "en", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    use("nl");  // whatever was in use before does not stick
    Choice got = use(c.request);
    EXPECT_EQ(got.language, c.language);
    EXPECT_EQ(got.matched, c.matched);
    // The returned choice and the process-wide state must agree.
    EXPECT_EQ(language(), c.language);
  }
}

// The built-in catalogs load, speak their language, and leave no menu word
// in English.
TEST_F(Language, EveryCatalogTranslatesTheMenu) {
  struct Case {
    const char* language;
    std::vector<std::string> menu;
  } cases[] = {
      {"en", {"Open log", "Open config", "Restart", "About", "Quit", "Status: No reader"}},
      {"nl", {"Logboek openen", "Configuratie openen", "Opnieuw starten", "Over", "Afsluiten", "Status: geen kaartlezer"}},
      {"fr", {"Ouvrir le journal", "Ouvrir la configuration", "Redémarrer", "À propos", "Quitter",
              "État\u00a0: aucun lecteur"}},
      {"de", {"Protokoll öffnen", "Konfiguration öffnen", "Neu starten", "Über", "Beenden", "Status: Kein Kartenleser"}},
  };
  // The English row doubles as the lookup keys, so it has to stay first and the other menus must
  // list their words in the same order.
  const std::vector<std::string>& english = cases[0].menu;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    use(c.language);
    for (size_t i = 0; i < english.size(); ++i) {
      EXPECT_EQ(tr(english[i]), c.menu[i]);
      // English is exempt, since there a text and its translation are the same.
      if (std::string(c.language) != "en") {
        EXPECT_NE(tr(english[i]), english[i]);
      }
    }
  }
}

TEST_F(Language, PlaceholdersAreFilledAfterTranslation) {
  EXPECT_EQ(tr("Startup failed: {error}", {{"error", "no such file"}}), "Startup failed: no such file");
  use("fr");
  // A filled-in value is not scanned again: the value "{error}" comes out literally instead of
  // being expanded once more.
  EXPECT_EQ(tr("Startup failed: {error}", {{"error", "{error}"}}), "Échec du démarrage\u00a0: {error}");
  // A text without a translation is itself, filled all the same.
  EXPECT_EQ(tr("Nothing {here} translates {here}", {{"here", "x"}}), "Nothing x translates x");

  // Only an exact, closed name with a value is replaced. Unknown names, a space inside the braces,
  // an unclosed brace and empty braces stay as written, and stray braces do not hide a valid
  // placeholder: "}{a}{" gives "}1{".
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"{a} and {b}", "1 and 2"}, {"{a}{a}", "11"}, {"{c} stays", "{c} stays"},
      {"{ a} {a", "{ a} {a"},     {"{}", "{}"},     {"}{a}{", "}1{"},
  };
  for (const auto& c : cases) EXPECT_EQ(fill(c.text, {{"a", "1"}, {"b", "2"}}), c.want) << c.text;
}

// The catalogs' own Plural-Forms decide: French takes the singular for 0,
// Dutch, German and English the plural.
TEST_F(Language, PluralFormsFollowTheCatalog) {
  const char* one = "{path} now allows {n} origin; restart the helper to apply it";
  const char* many = "{path} now allows {n} origins; restart the helper to apply it";
  struct Case {
    const char* language;
    unsigned long n;
    const char* want;
  } cases[] = {
      {"en", 0, "f now allows 0 origins; restart the helper to apply it"},
      {"en", 1, "f now allows 1 origin; restart the helper to apply it"},
      {"en", 2, "f now allows 2 origins; restart the helper to apply it"},
      {"nl", 0, "f staat nu 0 oorsprongen toe; start Velora Helper opnieuw om dit toe te passen"},
      {"nl", 1, "f staat nu 1 oorsprong toe; start Velora Helper opnieuw om dit toe te passen"},
      {"fr", 0, "f autorise maintenant 0 origine\u00a0; redémarrez Velora Helper pour l'appliquer"},
      {"fr", 1, "f autorise maintenant 1 origine\u00a0; redémarrez Velora Helper pour l'appliquer"},
      {"fr", 2, "f autorise maintenant 2 origines\u00a0; redémarrez Velora Helper pour l'appliquer"},
      {"de", 0, "f erlaubt jetzt 0 Ursprünge; starten Sie Velora Helper neu, damit es wirkt"},
      {"de", 1, "f erlaubt jetzt 1 Ursprung; starten Sie Velora Helper neu, damit es wirkt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.language) + " " + std::to_string(c.n));
    use(c.language);
    // Only path is passed as a value; trn() fills {n} from the count itself.
    EXPECT_EQ(trn(one, many, c.n, {{"path", "f"}}), c.want);
  }
}

// Spacing and outer parentheses do not matter, but the expression must be one of the three known;
// anything else yields no rule rather than a guess.
TEST(PluralForms, TheKnownRulesAndNoOther) {
  struct Case {
    const char* header;
    std::optional<PluralRule> rule;
  } cases[] = {
      {"nplurals=2; plural=(n != 1);", PluralRule::NotOne},
      {"nplurals=2; plural=n != 1;", PluralRule::NotOne},
      {" nplurals = 2 ;  plural = ( n!=1 ) ", PluralRule::NotOne},
      {"nplurals=2; plural=(n > 1);", PluralRule::MoreThanOne},
      {"nplurals=1; plural=0;", PluralRule::Single},
      {"nplurals=3; plural=(n%10==1 && n%100!=11 ? 0 : n != 0 ? 1 : 2);", std::nullopt},
      {"nplurals=2; plural=(n == 1);", std::nullopt},
      {"nplurals=INTEGER; plural=EXPRESSION;", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parsePluralForms(c.header), c.rule) << c.header;
  // Index 0 is the singular. For a count of 0, "n > 1" is false and gives 0, while "n != 1" is
  // true and gives 1.
  EXPECT_EQ(pluralIndex(PluralRule::MoreThanOne, 0), 0u);
  EXPECT_EQ(pluralIndex(PluralRule::NotOne, 0), 1u);
  EXPECT_EQ(pluralIndex(PluralRule::Single, 7), 0u);
}

// A little .mo of our own: header "" plus `entries`, in gettext's layout.
std::vector<unsigned char> moFile(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<unsigned char> out;
  auto put = [&](std::uint32_t v) {
    // Lowest byte first, whatever the byte order of the machine running the test.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
  };
  const std::uint32_t n = static_cast<std::uint32_t>(entries.size());
  // Seven words make the 28-byte header: magic, revision, entry count, offsets of the id and
  // translation tables, then an empty hash table. Each table takes 8 bytes per entry, so with
  // three entries they start at 28 and 52, and the strings at 76.
  put(0x950412de), put(0), put(n), put(28), put(28 + 8 * n), put(0), put(0);
  std::uint32_t at = 28 + 16 * n;
  std::string strings;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ids, strs;
  // The offset is taken before the string is appended, so it points at the string's start. The
  // stored length leaves out the closing NUL.
  for (const auto& [id, str] : entries) ids.emplace_back(id.size(), at + strings.size()), strings += id + '\0';
  for (const auto& [id, str] : entries) strs.emplace_back(str.size(), at + strings.size()), strings += str + '\0';
  for (auto [len, off] : ids) put(len), put(off);
  for (auto [len, off] : strs) put(len), put(off);
  out.insert(out.end(), strings.begin(), strings.end());
  return out;
}

TEST(Catalog, ReadsEntriesAndPluralsAndRefusesBrokenFiles) {
  const std::string header = "Content-Type: text/plain; charset=UTF-8\nPlural-Forms: nplurals=2; plural=(n > 1);\n";
  // A plural entry holds both forms in one string, parted by a NUL. The explicit lengths, 7 + 1 +
  // 9 = 17 and 9 + 1 + 10 = 20, keep the constructor from stopping at that NUL.
  const auto good = moFile({{"", header}, {"Quit", "Quitter"}, {std::string("{n} try\0{n} tries", 17), std::string("{n} essai\0{n} essais", 20)}});
  auto cat = Catalog::parse(good);
  ASSERT_TRUE(cat) << cat.error().message();
  ASSERT_NE(cat->find("Quit"), nullptr);
  EXPECT_EQ(*cat->find("Quit"), "Quitter");
  EXPECT_EQ(cat->find("Restart"), nullptr);
  EXPECT_EQ(cat->rule(), PluralRule::MoreThanOne);
  // The singular id alone finds the entry; under this header's rule 1 picks the first form and 2
  // the second.
  EXPECT_EQ(*cat->findPlural("{n} try", 1), "{n} essai");
  EXPECT_EQ(*cat->findPlural("{n} try", 2), "{n} essais");

  // Each row gets past the checks before its own: 40 bytes are enough for a header, so the magic
  // is what fails. Cutting 10 bytes reaches only into the last translation, hence entry 2, counted
  // from 0.
  struct Broken {
    const char* what;
    std::vector<unsigned char> bytes;
    const char* error;
  } broken[] = {
      {"empty", {}, "catalog: too short"},
      {"not a catalog", std::vector<unsigned char>(40, 'x'), "catalog: not a .mo file"},
      {"truncated", std::vector<unsigned char>(good.begin(), good.end() - 10), "catalog: entry 2 lies outside the file"},
      {"another rule", moFile({{"", "Plural-Forms: nplurals=3; plural=n%3;\n"}}),
       "catalog: unknown Plural-Forms \"nplurals=3; plural=n%3\""},
  };
  for (const auto& b : broken) {
    SCOPED_TRACE(b.what);
    auto r = Catalog::parse(b.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), b.error);
  }
}

}  // namespace
}  // namespace velora::i18n
