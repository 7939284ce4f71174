#include "L10n.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

using L10n::Lang;

// One row of the parameter table: the preferred-language list handed to chooseLanguage and the
// language it must yield.
struct ChoiceCase {
  const char* name;
  QStringList preferred;
  Lang expected;
  // Lets gtest print a failing case by its name instead of as raw bytes.
  friend std::ostream& operator<<(std::ostream& os, const ChoiceCase& c) { return os << c.name; }
};

class LanguageChoice : public ::testing::TestWithParam<ChoiceCase> {};

// Only the first entry decides. A supported one selects its language by prefix, ignoring case and
// region ("UK", "fr-CA", "es-419"). Anything else gives en, for example {"pt-BR", "ru-RU"} even
// though ru is supported, and so does an empty list.
TEST_P(LanguageChoice, FirstPreferredLanguageOnly) {
  EXPECT_EQ(L10n::chooseLanguage(GetParam().preferred), GetParam().expected);
}

// The last argument names each generated test after its case, for example
// Cases/LanguageChoice.FirstPreferredLanguageOnly/Ukrainian.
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
  // The product's 26 texts and the failed flag write's status line.
  EXPECT_EQ(table.size(), 27u);
  for (const auto& [key, texts] : table) {
    // Each key must have exactly six entries; streaming the key makes a failure name it.
    EXPECT_EQ(texts.size(), 6u) << key.toStdString();
    // An empty text would count as present yet show nothing, so every entry must be non-empty.
    for (const auto& [lang, text] : texts) EXPECT_FALSE(text.isEmpty()) << key.toStdString();
  }
}

TEST(L10nTable, ExactTextsWithTypographicCharacters) {
  struct Row {
    const char* key;
    Lang lang;
    const char16_t* text;
  };
  // Each row pins one key in one language to an exact text, including its escaped punctuation and,
  // for status.blocked, a non-Latin script.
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
  // about.ok is the same text in all six languages.
  for (Lang lang : {Lang::en, Lang::ru, Lang::uk, Lang::fr, Lang::de, Lang::es}) {
    EXPECT_EQ(L10n::s("about.ok", lang), "OK");
  }
  // The English driver text must contain "\n\n" exactly twice and name the settings path with its
  // escaped arrow character.
  const QString body = L10n::s("driver.body", Lang::en);
  EXPECT_EQ(body.count("\n\n"), 2);
  EXPECT_TRUE(body.contains(QString::fromUtf16(u"System Settings \u2192 Privacy & Security")));
}

TEST(L10nTable, AboutTextEndsWithSupportAddress) {
  // The address is used both as shown text and in mailto links, so at least an @ must be present.
  EXPECT_TRUE(L10n::supportEmail().contains('@'));
  EXPECT_EQ(L10n::s("about.info", Lang::en),
            "Automatically disables the built-in trackpad when the selected mouse is connected.\n\n"
            "Developer: Orvanek\nSupport: " + L10n::supportEmail());
  // The other languages word the about text differently, so only the ending is checked: colon,
  // space, address.
  for (Lang lang : {Lang::ru, Lang::uk, Lang::fr, Lang::de, Lang::es}) {
    EXPECT_TRUE(L10n::s("about.info", lang).endsWith(": " + L10n::supportEmail()));
  }
}

TEST(L10nLookup, Fallbacks) {
  // A key absent from the table comes back as the key itself, and an empty key gives an empty
  // string.
  EXPECT_EQ(L10n::s("menu.help", Lang::ru), "menu.help");
  EXPECT_EQ(L10n::s("", Lang::de), "");
  EXPECT_EQ(L10n::s("menu.quit", Lang::de), "Beenden");
  // langFromRawValue matches exactly and is case-sensitive: "uk" parses but "UK" gives nullopt,
  // unlike chooseLanguage, which accepted "UK".
  EXPECT_EQ(L10n::langFromRawValue("uk"), Lang::uk);
  EXPECT_EQ(L10n::langFromRawValue("UK"), std::nullopt);
  EXPECT_EQ(L10n::rawValue(Lang::es), "es");
}

}  // namespace
