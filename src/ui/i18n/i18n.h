#pragma once

// The interface catalogue (every visible text by key, in six languages) and the
// display-time translation of the German status and log texts that the
// controller and the live runtime write.

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace velmora {

// One choice of the language selector: the stored setting value and its label.
struct LanguageOption {
  QString code;
  QString label;
};

// The choices of the language selector, in display order; "system" first.
extern const QList<LanguageOption> LANGUAGES;

// The languages the catalogue holds; German is the reference and fallback.
extern const QStringList CATALOGUE_LANGUAGES;

// The catalogue language for a setting value ("system", "de", " FR ", ...).
// "system" (and anything unknown) follows the operating system's locale; a
// locale language the catalogue lacks gives German.
QString resolved_language(const QString& preference = QStringLiteral("system"));

// The same, with the locale name given ("en_US", "nl-NL", "C"), for callers
// and tests that must not depend on the machine's locale.
QString resolved_language(const QString& preference, const QString& system_locale_name);

// The text of a key in the preferred language, else German, else the key
// itself. With placeholders, "{name}" and "{name:.1f}"-style fields whose name
// is given are filled; fields without a value stay as written.
QString translate(const QString& key, const QString& preference = QStringLiteral("system"),
                  const QVariantMap& placeholders = {});

// Fills named fields "{name}", "{name:.Nf}" (fixed decimals, halves to even)
// of a template in one pass; values are never themselves scanned for fields.
QString format_placeholders(const QString& text, const QVariantMap& placeholders);

// The text to show for a German runtime message: repaired if an older version
// stored it with a broken encoding, a leading "[...] " prefix kept, then
// translated when it is a known message; unknown messages come back unchanged.
QString translate_runtime(const QString& text, const QString& preference = QStringLiteral("system"));

// Undoes a UTF-8 text that was decoded as Windows-1252 (at most twice); text
// that does not improve is returned unchanged.
QString repair_encoding(const QString& text);

// The catalogue's own table for one language, without German fallback
// (empty for a language the catalogue does not hold). For editors and checks.
const QHash<QString, QString>& catalogue_table(const QString& language);

}  // namespace velmora
