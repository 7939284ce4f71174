/*
 * Tests the L10n table and its lookups: picking a language from the preferred list, the table's
 * size and completeness, exact texts with typographic characters, which keys differ between the
 * macOS and Linux tables, and what lookups return for missing keys and raw language codes. Lookups
 * go through L10n::s with a key, a language and an optional platform that defaults to kPlatform,
 * while strings(platform) gives a platform's whole table so whole-table checks can walk every key
 * and language.
 */
#include "L10n.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

using L10n::Lang;
using L10n::Platform;

struct ChoiceCase {
  const char* name;
  QStringList preferred;
  Lang expected;
  // Lets gtest print a failing parameter by its name instead of as raw bytes.
  friend std::ostream& operator<<(std::ostream& os, const ChoiceCase& c) { return os << c.name; }
};

class LanguageChoice : public ::testing::TestWithParam<ChoiceCase> {};

// Only the first entry decides, and its language part is matched case-insensitively: {"pt-BR",
// "ru-RU"} gives en because the first is unsupported, "UK" gives uk, and "r", "C" and an empty
// list all fall back to en.
TEST_P(LanguageChoice, FirstPreferredLanguageOnly) {
  EXPECT_EQ(L10n::chooseLanguage(GetParam().preferred), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LanguageChoice,
    ::testing::Values(ChoiceCase{"Ukrainian", {"uk-UA"}, Lang::uk},
                      ChoiceCase{"UpperCase", {"UK"}, Lang::uk},
                      ChoiceCase{"SecondDoesNotCount", {"pt-BR", "ru-RU"}, Lang::en},
                      ChoiceCase{"ItalianThenRussian", {"it", "ru"}, Lang::en},
                      ChoiceCase{"Empty", {}, Lang::en},
                      ChoiceCase{"RegionalFrench", {"fr-CA"}, Lang::fr},
                      ChoiceCase{"LatinAmericanSpanish", {"es-419"}, Lang::es},
                      ChoiceCase{"BritishEnglish", {"en-GB", "de"}, Lang::en},
                      ChoiceCase{"German", {"de-DE"}, Lang::de},
                      ChoiceCase{"OneCharacter", {"r"}, Lang::en},
                      ChoiceCase{"PosixC", {"C"}, Lang::en},
                      ChoiceCase{"Russian", {"ru"}, Lang::ru}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(L10nTable, EveryKeyHasAllSixLanguages) {
  const auto& table = L10n::strings();
  // The product's 26 texts, the failed flag write's status line, the driver that does not run, the
  // missing hot key's sentence and the ten of "count the mouse only while I use it".
  EXPECT_EQ(table.size(), 39u);
  for (const auto& [key, texts] : table) {
    EXPECT_EQ(texts.size(), 6u) << key.toStdString();
    // Each key needs six non-empty texts, so a language left blank fails here, not only a missing
    // one.
    for (const auto& [lang, text] : texts) EXPECT_FALSE(text.isEmpty()) << key.toStdString();
  }
}

TEST(L10nTable, ExactTextsWithTypographicCharacters) {
  struct Row {
    const char* key;
    Lang lang;
    const char16_t* text;
  };
  const Row rows[] = {
      {"menu.settings", Lang::en, u"Settings\u2026"},
      {"settings.title", Lang::de, u"Trevlo \u2014 Trackpad-Steuerung"},
      {"menu.launchAtLogin", Lang::fr, u"Lancer \u00e0 l\u2019ouverture de session"},
      {"settings.mode", Lang::fr, u"Mode :"},
      {"settings.developedBy", Lang::en, u"Developed by: Orvanek \u00b7"},
      {"settings.hint", Lang::de,
       u"Im Modus \u201ewenn eine Maus verbunden ist\u201c wird das Trackpad deaktiviert, solange das gew\u00e4hlte "
       u"Ger\u00e4t verbunden ist. Maus trennen \u2014 das Trackpad funktioniert wieder."},
      {"settings.hint", Lang::en,
       u"In \u201cwhen a mouse is connected\u201d mode the trackpad is muted while the selected device is connected. "
       u"Disconnect the mouse \u2014 the trackpad works again."},
      {"status.blocked", Lang::ru, u"\u0422\u0440\u0435\u043a\u043f\u0430\u0434 \u0437\u0430\u0433\u043b\u0443\u0448\u0451\u043d"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(L10n::s(r.key, r.lang), QString::fromUtf16(r.text)) << r.key;
  }
  for (Lang lang : {Lang::en, Lang::ru, Lang::uk, Lang::fr, Lang::de, Lang::es}) {
    // "about.ok" is the same "OK" in all six languages.
    EXPECT_EQ(L10n::s("about.ok", lang), "OK");
  }
  const QString body = L10n::s("driver.body", Lang::en, Platform::macOS);
  // Two blank-line breaks mean the macOS English body has three paragraphs.
  EXPECT_EQ(body.count("\n\n"), 2);
  EXPECT_TRUE(body.contains(QString::fromUtf16(u"System Settings \u2192 Privacy & Security")));
}

constexpr Lang kLangs[] = {Lang::en, Lang::ru, Lang::uk, Lang::fr, Lang::de, Lang::es};

TEST(L10nPlatforms, OnlyTheHotKeyAndDriverTextsDiffer) {
  const auto& mac = L10n::strings(Platform::macOS);
  const auto& linuxTable = L10n::strings(Platform::Linux);
  // Both platforms must hold the same keys, so the walk below can look up every macOS key in the
  // Linux table.
  ASSERT_EQ(mac.size(), linuxTable.size());
  QStringList differing;
  for (const auto& [key, texts] : mac) {
    ASSERT_TRUE(linuxTable.count(key)) << key.toStdString();
    const auto& other = linuxTable.at(key);
    EXPECT_EQ(other.size(), 6u) << key.toStdString();
    for (Lang lang : kLangs) {
      // A key is added once however many languages differ, and keys are collected in the table's
      // iteration order, which the expected list below follows.
      if (texts.at(lang) != other.at(lang) && !differing.contains(key)) differing << key;
    }
  }
  EXPECT_EQ(differing, (QStringList{"driver.body", "driver.title", "menu.hotkeyHint"}));
  // Comparing addresses shows the default table is the very object for kPlatform, not just a copy
  // with equal contents.
  EXPECT_EQ(&L10n::strings(), &L10n::strings(L10n::kPlatform));
}

TEST(L10nPlatforms, HotKeyHintNamesThePlatformsKeys) {
  struct Row {
    Lang lang;
    const char16_t* mac;
    const char16_t* linuxText;
  };
  const Row rows[] = {
      {Lang::en, u"Shortcut: Ctrl+Opt+T", u"Shortcut: Ctrl+Alt+T"},
      {Lang::ru, u"\u0413\u043e\u0440\u044f\u0447\u0430\u044f \u043a\u043b\u0430\u0432\u0438\u0448\u0430: Ctrl+Opt+T",
       u"\u0413\u043e\u0440\u044f\u0447\u0430\u044f \u043a\u043b\u0430\u0432\u0438\u0448\u0430: Ctrl+Alt+T"},
      {Lang::uk, u"\u0413\u0430\u0440\u044f\u0447\u0430 \u043a\u043b\u0430\u0432\u0456\u0448\u0430: Ctrl+Opt+T",
       u"\u0413\u0430\u0440\u044f\u0447\u0430 \u043a\u043b\u0430\u0432\u0456\u0448\u0430: Ctrl+Alt+T"},
      {Lang::fr, u"Raccourci : Ctrl+Opt+T", u"Raccourci : Ctrl+Alt+T"},
      // A German PC keyboard labels Control "Strg".
      {Lang::de, u"Tastenk\u00fcrzel: Ctrl+Opt+T", u"Tastenk\u00fcrzel: Strg+Alt+T"},
      {Lang::es, u"Atajo: Ctrl+Opt+T", u"Atajo: Ctrl+Alt+T"},
  };
  for (const Row& r : rows) {
    // Each language's hint differs between platforms only in the key names.
    EXPECT_EQ(L10n::s("menu.hotkeyHint", r.lang, Platform::macOS), QString::fromUtf16(r.mac));
    EXPECT_EQ(L10n::s("menu.hotkeyHint", r.lang, Platform::Linux), QString::fromUtf16(r.linuxText));
  }
}

// The macOS dialog sends the user to System Settings; the Linux one says what activation does here:
// the service is started and turned on at every boot, the system asks for the administrator
// password, and no desktop setting is needed. Each body quotes its own "Activate" button.
TEST(L10nPlatforms, DriverExplanationTellsWhatActivationDoes) {
  struct Row {
    Lang lang;
    const char16_t* title;
    const char16_t* password;
    const char16_t* everyBoot;
    const char16_t* quotedButton;
  };
  const Row rows[] = {
      {Lang::en, u"Activate the Trevlo service", u"administrator password", u"at every boot", u"\u201cActivate\u201d"},
      {Lang::ru, u"\u0410\u043a\u0442\u0438\u0432\u0430\u0446\u0438\u044f \u0441\u043b\u0443\u0436\u0431\u044b Trevlo",
       u"\u043f\u0430\u0440\u043e\u043b\u044c \u0430\u0434\u043c\u0438\u043d\u0438\u0441\u0442\u0440\u0430\u0442\u043e\u0440\u0430",
       u"\u043f\u0440\u0438 \u043a\u0430\u0436\u0434\u043e\u0439 \u0437\u0430\u0433\u0440\u0443\u0437\u043a\u0435",
       u"\u00ab\u0410\u043a\u0442\u0438\u0432\u0438\u0440\u043e\u0432\u0430\u0442\u044c\u00bb"},
      {Lang::uk, u"\u0410\u043a\u0442\u0438\u0432\u0430\u0446\u0456\u044f \u0441\u043b\u0443\u0436\u0431\u0438 Trevlo",
       u"\u043f\u0430\u0440\u043e\u043b\u044c \u0430\u0434\u043c\u0456\u043d\u0456\u0441\u0442\u0440\u0430\u0442\u043e\u0440\u0430",
       u"\u043f\u0456\u0434 \u0447\u0430\u0441 \u043a\u043e\u0436\u043d\u043e\u0433\u043e \u0437\u0430\u0432\u0430\u043d\u0442\u0430\u0436\u0435\u043d\u043d\u044f",
       u"\u00ab\u0410\u043a\u0442\u0438\u0432\u0443\u0432\u0430\u0442\u0438\u00bb"},
      {Lang::fr, u"Activer le service Trevlo", u"mot de passe administrateur", u"\u00e0 chaque d\u00e9marrage",
       u"\u00ab Activer \u00bb"},
      {Lang::de, u"Trevlo-Dienst aktivieren", u"Administratorpasswort", u"bei jedem Systemstart",
       u"\u201eAktivieren\u201c"},
      {Lang::es, u"Activar el servicio de Trevlo", u"contrase\u00f1a de administrador", u"en cada arranque",
       u"\u00abActivar\u00bb"},
  };
  for (const Row& r : rows) {
    // The raw language code labels any failure inside the loop.
    SCOPED_TRACE(L10n::rawValue(r.lang).toStdString());
    EXPECT_EQ(L10n::s("driver.title", r.lang, Platform::Linux), QString::fromUtf16(r.title));
    const QString body = L10n::s("driver.body", r.lang, Platform::Linux);
    EXPECT_EQ(body.count("\n\n"), 2);
    EXPECT_EQ(body.count('\n'), 4);
    EXPECT_TRUE(body.contains(QString::fromUtf16(r.password)));
    EXPECT_TRUE(body.contains(QString::fromUtf16(r.everyBoot)));
    EXPECT_TRUE(body.contains(QString::fromUtf16(r.quotedButton)));
    EXPECT_TRUE(body.contains(L10n::s("driver.activate", r.lang)));
    // The Linux body must not mention macOS or the macOS driver by name, while the macOS body for
    // the same language must mention macOS.
    EXPECT_FALSE(body.contains("macOS"));
    EXPECT_FALSE(body.contains("Karabiner"));
    EXPECT_TRUE(L10n::s("driver.body", r.lang, Platform::macOS).contains("macOS"));
    EXPECT_NE(L10n::s("driver.title", r.lang, Platform::macOS), QString::fromUtf16(r.title));
  }
}

TEST(L10nTable, AboutTextEndsWithSupportAddress) {
  // The English about text is checked in full; the other languages are only required to end with
  // ": " and the same support address.
  EXPECT_TRUE(L10n::supportEmail().contains('@'));
  EXPECT_EQ(L10n::s("about.info", Lang::en),
            "Automatically disables the built-in trackpad when the selected mouse is connected.\n\n"
            "Developer: Orvanek\nSupport: " + L10n::supportEmail());
  for (Lang lang : {Lang::ru, Lang::uk, Lang::fr, Lang::de, Lang::es}) {
    EXPECT_TRUE(L10n::s("about.info", lang).endsWith(": " + L10n::supportEmail()));
  }
}

TEST(L10nLookup, Fallbacks) {
  for (Platform platform : {Platform::macOS, Platform::Linux}) {
    // "menu.help" has no entry on either platform, so the key itself comes back, while "menu.quit"
    // is found for Ukrainian on both.
    EXPECT_EQ(L10n::s("menu.help", Lang::ru, platform), "menu.help");
    EXPECT_EQ(L10n::s("menu.quit", Lang::uk, platform), QString::fromUtf16(u"\u0417\u0430\u0432\u0435\u0440\u0448\u0438\u0442\u0438"));
  }
  EXPECT_EQ(L10n::s("menu.hotkeyHint", Lang::fr), L10n::s("menu.hotkeyHint", Lang::fr, L10n::kPlatform));
  EXPECT_EQ(L10n::s("menu.help", Lang::ru), "menu.help");
  // An empty key returns an empty string, the key itself.
  EXPECT_EQ(L10n::s("", Lang::de), "");
  EXPECT_EQ(L10n::s("menu.quit", Lang::de), "Beenden");
  EXPECT_EQ(L10n::langFromRawValue("uk"), Lang::uk);
  // Raw values are matched exactly, unlike chooseLanguage, which turns "UK" into uk.
  EXPECT_EQ(L10n::langFromRawValue("UK"), std::nullopt);
  EXPECT_EQ(L10n::rawValue(Lang::es), "es");
}

}  // namespace
