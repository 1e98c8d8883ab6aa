/*
 * Looks up the settings dialog's texts in per-language JSON tables, which are read from the
 * built-in resource on first use and then shared. A lookup goes from the resolved language to the
 * German table and last to the key itself. The text found is repaired before its placeholders are
 * filled.
 */
#include "ui/settings/settings_text.h"

#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringDecoder>

#include "ui/i18n/i18n.h"

// The text table is a resource of this static library; its initialiser is
// dropped by the linker unless referenced, so it is pulled in explicitly.
static void velmora_init_settings_text_resource() {
  Q_INIT_RESOURCE(settings_text);
}

namespace velmora {
namespace {

using Table = QHash<QString, QString>;

Table load_table(const QString& language) {
  velmora_init_settings_text_resource();
  QFile file(QStringLiteral(":/velmora/settings_text/%1.json").arg(language));
  Table table;
  if (!file.open(QIODevice::ReadOnly)) return table;
  const QJsonObject object = QJsonDocument::fromJson(file.readAll()).object();
  for (auto it = object.begin(); it != object.end(); ++it) table.insert(it.key(), it.value().toString());
  return table;
}

const QHash<QString, Table>& tables() {
  static const QHash<QString, Table> all = [] {
    QHash<QString, Table> loaded;
    for (const QString& language : CATALOGUE_LANGUAGES) loaded.insert(language, load_table(language));
    return loaded;
  }();
  return all;
}

}  // namespace

// Correct text survives: "ü" is the single byte FC, which is not valid UTF-8, so the input is
// returned. Stored as "Ã¼" it gives the bytes C3 BC, which decode to "ü".
QString repair_latin1_text(const QString& text) {
  for (const QChar c : text) {
    if (c.unicode() > 0xFF) return text;
  }
  const QByteArray bytes = text.toLatin1();
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  // The conversion runs when the result becomes a QString; with auto here, hasError() would be
  // asked before anything was decoded.
  const QString decoded = decoder.decode(bytes);
  if (decoder.hasError()) return text;
  return decoded;
}

const QHash<QString, QString>& settings_text_table(const QString& language) {
  static const Table none;
  const QHash<QString, Table>& all = tables();
  const auto found = all.constFind(language);
  return found == all.constEnd() ? none : *found;
}

QString settings_translate(const QString& key, const QString& preference, const QVariantMap& placeholders) {
  const QString language = resolved_language(preference);
  const QHash<QString, Table>& all = tables();
  // Indexing a const QHash yields a copy, which this reference keeps alive.
  const Table& german = all[QStringLiteral("de")];
  const auto own = all.constFind(language);
  QString text;
  if (own != all.constEnd() && own->contains(key)) {
    text = own->value(key);
  } else {
    text = german.value(key, key);
  }
  // Repaired before filling, so that placeholder values are not altered.
  text = repair_latin1_text(text);
  return placeholders.isEmpty() ? text : format_placeholders(text, placeholders);
}

}  // namespace velmora
