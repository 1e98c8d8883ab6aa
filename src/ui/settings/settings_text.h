#pragma once

#include <QHash>
#include <QString>
#include <QVariantMap>

namespace velmora {

// The settings dialog's own text of `key` for a language preference: the
// resolved language's text, else the German one, else the key; repaired
// when an older tool stored it double-encoded. Placeholders are filled.
QString settings_translate(const QString& key, const QString& preference, const QVariantMap& placeholders = {});

// One language's own table, without German fallback (empty for a language
// the dialog has no table for), so checks can see which keys it lacks.
const QHash<QString, QString>& settings_text_table(const QString& language);

// Undoes UTF-8 that was decoded as Latin-1. Only text whose characters all
// lie at or below U+00FF can be such text; anything else (Japanese,
// Cyrillic) is returned unchanged instead of turning into question marks.
QString repair_latin1_text(const QString& text);

}  // namespace velmora
