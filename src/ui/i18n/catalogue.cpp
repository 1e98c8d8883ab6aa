#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QRegularExpression>
#include <charconv>
#include <cmath>

#include "base/text.h"
#include "ui/i18n/i18n.h"

// The catalogue tables are compiled into this static library as a resource; a
// static library's resource initialiser is dropped by the linker unless it is
// referenced, so it is pulled in explicitly before the first read.
static void velmora_init_catalogue_resource() {
  Q_INIT_RESOURCE(i18n_catalogue);
}

namespace velmora {

const QList<LanguageOption> LANGUAGES = {
    {QStringLiteral("system"), QStringLiteral("Windows-Sprache")},
    {QStringLiteral("de"), QStringLiteral("Deutsch")},
    {QStringLiteral("en"), QStringLiteral("English")},
    {QStringLiteral("fr"), QStringLiteral("Français")},
    {QStringLiteral("es"), QStringLiteral("Español")},
    {QStringLiteral("ja"), QStringLiteral("日本語")},
    {QStringLiteral("ru"), QStringLiteral("Русский")},
};

namespace {

// Kept behind a function so that lookups made while other globals are still
// being constructed never see an empty list (and never cache empty tables).
const QStringList& catalogue_languages() {
  static const QStringList languages = {QStringLiteral("de"), QStringLiteral("en"), QStringLiteral("fr"),
                                        QStringLiteral("es"), QStringLiteral("ja"), QStringLiteral("ru")};
  return languages;
}

QString german() {
  return QStringLiteral("de");
}

using Table = QHash<QString, QString>;

// One table per language, read once from the compiled-in JSON files. A file
// that is missing or broken gives an empty table, so lookups fall back to
// German and then to the key instead of failing; the unit tests keep the files
// complete and well-formed.
Table load_table(const QString& language) {
  QFile file(QStringLiteral(":/velmora/i18n/%1.json").arg(language));
  Table table;
  if (!file.open(QIODevice::ReadOnly)) return table;
  const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
  const QJsonObject object = document.object();
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.value().isString()) table.insert(it.key(), it.value().toString());
  }
  return table;
}

const QHash<QString, Table>& tables() {
  static const QHash<QString, Table> all = [] {
    velmora_init_catalogue_resource();
    QHash<QString, Table> result;
    for (const QString& language : catalogue_languages()) result.insert(language, load_table(language));
    return result;
  }();
  return all;
}

// "{name}" or "{name:spec}"; names are identifiers as in the catalogue texts.
const QRegularExpression& field_pattern() {
  static const QRegularExpression pattern(QStringLiteral(R"(\{([A-Za-z_][A-Za-z0-9_]*)(?::([^{}]*))?\})"));
  return pattern;
}

// Fixed-point text with the given decimals. std::to_chars works on the exact
// binary value and breaks exact ties to the even neighbour (2.5 -> "2",
// 0.25 -> "0.2"), independent of the C locale, which is what the percentages
// need; QString::number would round such ties away from zero.
QString fixed_decimals(double value, int decimals) {
  if (!std::isfinite(value)) return QString::number(value);
  char buffer[400];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  if (result.ec != std::errc()) return QString::number(value, 'f', decimals);
  return QString::fromLatin1(buffer, result.ptr - buffer);
}

QString render_value(const QVariant& value, const QString& spec) {
  static const QRegularExpression fixed_spec(QStringLiteral(R"(\A\.([0-9]{1,2})f\z)"));
  const QRegularExpressionMatch fixed = fixed_spec.match(spec);
  if (fixed.hasMatch()) {
    bool numeric = false;
    const double number = value.toDouble(&numeric);
    if (numeric) return fixed_decimals(number, fixed.captured(1).toInt());
  }
  return value.toString();
}

}  // namespace

const QStringList CATALOGUE_LANGUAGES = catalogue_languages();

QString resolved_language(const QString& preference, const QString& system_locale_name) {
  const QString wanted = case_fold(preference.trimmed());
  if (catalogue_languages().contains(wanted)) return wanted;
  // Anything else (in practice "system") follows the locale's language part.
  static const QRegularExpression separator(QStringLiteral("[_-]"));
  const QString language = case_fold(system_locale_name.trimmed().section(separator, 0, 0));
  if (catalogue_languages().contains(language)) return language;
  return german();
}

QString resolved_language(const QString& preference) {
  return resolved_language(preference, QLocale::system().name());
}

const QHash<QString, QString>& catalogue_table(const QString& language) {
  static const Table empty;
  const auto& all = tables();
  const auto it = all.constFind(language);
  return it == all.constEnd() ? empty : it.value();
}

QString format_placeholders(const QString& text, const QVariantMap& placeholders) {
  if (placeholders.isEmpty()) return text;
  QString result;
  result.reserve(text.size());
  qsizetype position = 0;
  auto matches = field_pattern().globalMatch(text);
  while (matches.hasNext()) {
    const QRegularExpressionMatch match = matches.next();
    const auto value = placeholders.constFind(match.captured(1));
    if (value == placeholders.constEnd()) continue;  // unfilled fields stay visible as written
    result += QStringView(text).mid(position, match.capturedStart() - position);
    result += render_value(value.value(), match.captured(2));
    position = match.capturedEnd();
  }
  result += QStringView(text).mid(position);
  return result;
}

QString translate(const QString& key, const QString& preference, const QVariantMap& placeholders) {
  const QString language = resolved_language(preference);
  const Table& own = catalogue_table(language);
  auto it = own.constFind(key);
  QString text;
  if (it != own.constEnd()) {
    text = it.value();
  } else {
    const Table& reference = catalogue_table(german());
    it = reference.constFind(key);
    text = it != reference.constEnd() ? it.value() : key;
  }
  return format_placeholders(text, placeholders);
}

}  // namespace velmora
