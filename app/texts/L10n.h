#pragma once

#include <QString>
#include <QStringList>
#include <map>
#include <optional>
#include <trevlo/this_platform.hpp>

// The built-in text table: every user-visible text, looked up by key, in six languages.
namespace L10n {

enum class Lang { en, ru, uk, fr, de, es };

// "en", "ru", ... for a language; construction from text is exact and case-sensitive.
QString rawValue(Lang lang);
std::optional<Lang> langFromRawValue(const QString& raw);

using Table = std::map<QString, std::map<Lang, QString>>;

// The platform whose texts are shown. A few keys name something that differs on Linux (the hot
// key's modifier, what driver activation does); their Linux variant stands beside the macOS text.
enum class Platform { macOS, Linux };
inline constexpr Platform kPlatform = trevlo::this_platform.macos_texts ? Platform::macOS : Platform::Linux;

// The table as one platform shows it, built once on first use.
const Table& strings(Platform platform);
// The table of this build's platform.
const Table& strings();

// Picks the interface language from an ordered list of preferred language tags:
// the first tag's first two characters, lower-cased, if they name one of the six languages.
Lang chooseLanguage(const QStringList& preferredLanguages);

// The language chosen on first use from the user's preferred languages.
Lang current();

// The text for `key` in `lang`: falls back to English, then to the key itself.
QString s(const QString& key, Lang lang, Platform platform);
QString s(const QString& key, Lang lang);
// The text for `key` in the current language.
QString s(const QString& key);

// The maker's support address (a build setting).
QString supportEmail();

}  // namespace L10n
