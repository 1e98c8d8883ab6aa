#pragma once

// The follow dialogs carry their own small English/German text table: they
// are meant to be usable with any live scheduler, outside the catalogue.

#include <QString>

namespace velmora {

// English when the language begins with "en" (case-folded), German otherwise.
bool follow_texts_english(const QString& language);
// The text of `key` in the dialog language; a key missing there falls back
// to English, then to the key itself.
QString follow_text(const QString& key, const QString& language);

}  // namespace velmora
