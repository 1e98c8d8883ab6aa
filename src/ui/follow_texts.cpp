/*
 * Looks up the follow dialogs' wording by key in a constant table that pairs each English text
 * with its German one. The first lookup builds a hash over the rows, and later ones reuse it. The
 * language string is judged anew on every call, so no language is stored here and a change takes
 * effect with the next lookup. Placeholders such as {value} or {streamer} come back unfilled, so
 * they have to be replaced before the text is shown.
 */
#include "ui/follow_texts.h"

#include <QHash>

namespace velmora {

namespace {

// Rows are filled by position, so swapping the two texts compiles and merely shows the wrong
// language. The pointers refer to string literals, which live as long as the program; that is what
// lets the hash in follow_text keep bare pointers to rows.
struct FollowText {
  const char* key;
  const char* english;
  // May be left out of a row: the pointer is then null and German readers get the English text.
  // The English text has no such substitute.
  const char* german;
};

// clang-format off
const FollowText TEXTS[] = {
    {"follow.title", "Follow streamer", "Streamer folgen"},
    {"follow.heading", "Add streamer", "Streamer hinzufügen"},
    {"follow.description",
     "Paste a streamer's public link. The platform, streamer and live status will be detected automatically.",
     "Füge den öffentlichen Link eines Streamers ein. Plattform, Streamer und Live-Status werden automatisch erkannt."},
    {"follow.url", "Streamer link", "Streamer-Link"},
    {"follow.placeholder", "Paste a Twitch, YouTube Live, TikTok Live or Kick link",
     "Link von Twitch, YouTube Live, TikTok Live oder Kick einfügen"},
    {"follow.platform", "Platform", "Plattform"},
    {"follow.streamer", "Streamer", "Streamer"},
    {"follow.detecting", "No valid streamer link detected yet.", "Noch kein gültiger Streamer-Link erkannt."},
    {"follow.auto", "Record automatically when the stream goes live",
     "Automatisch aufnehmen, sobald der Stream live ist"},
    {"follow.interval", "Check interval", "Prüfintervall"},
    {"follow.mode", "Recording mode", "Aufnahmemodus"},
    {"follow.profile", "Format / quality", "Format / Qualität"},
    {"follow.inherit", "Use global live setting", "Globale Live-Einstellung verwenden"},
    {"follow.audio", "Audio only", "Nur Audio"},
    {"follow.video", "Video", "Video"},
    {"follow.maximum", "Maximum available", "Maximal verfügbar"},
    {"follow.minutes", "{value} min", "{value} Min."},
    {"follow.submit", "Add streamer", "Streamer hinzufügen"},
    {"follow.save", "Save changes", "Änderungen speichern"},
    {"button.cancel", "Cancel", "Abbrechen"},
    {"error.empty", "Paste a public streamer link.", "Bitte einen öffentlichen Streamer-Link einfügen."},
    {"error.unknown_platform", "This live platform is not recognised yet.",
     "Diese Live-Plattform wird derzeit nicht erkannt."},
    {"error.invalid_url", "The link does not point to a valid streamer profile or live channel.",
     "Der Link zeigt nicht auf ein gültiges Streamer-Profil oder einen Live-Kanal."},
    {"error.unsupported_facebook",
     "Facebook Live is recognised, but automatic discovery and recording are not reliable enough to enable yet.",
     "Facebook Live wird erkannt, kann aktuell aber nicht zuverlässig automatisch gefunden oder aufgenommen werden."},
    {"error.unsupported_instagram",
     "Instagram Live is recognised, but the current download engine does not support it reliably.",
     "Instagram Live wird erkannt, wird von der aktuellen Download-Engine aber nicht zuverlässig unterstützt."},
    {"error.unsupported", "This platform cannot be followed automatically yet.",
     "Diese Plattform kann aktuell nicht automatisch verfolgt werden."},
    // A second follow of one channel would make the manager's result fail
    // when the controller applies it; the dialog refuses it up front.
    {"error.duplicate", "This streamer is already in the follow list.",
     "Dieser Streamer steht bereits in der Follow-Liste."},
    {"manager.title", "Followed streamers", "Gefolgte Streamer"},
    {"manager.description",
     "Ferrowin checks these streamers while the application is running. Their order is also the recording "
     "priority: if more streamers are live than recording slots are available, the top entries receive a slot "
     "first.",
     "Ferrowin prüft diese Streamer, solange das Programm läuft. Die Reihenfolge ist zugleich die "
     "Aufnahmepriorität: Sind mehr Streamer live als Aufnahmeplätze verfügbar, erhalten die obersten Einträge "
     "zuerst einen freien Aufnahmeslot."},
    {"manager.add", "Add streamer", "Streamer hinzufügen"},
    {"manager.empty", "No streamers have been added yet.", "Noch keine Streamer hinzugefügt."},
    {"manager.priority", "Priority", "Priorität"},
    {"manager.platform", "Platform", "Plattform"},
    {"manager.streamer", "Streamer", "Streamer"},
    {"manager.status", "Status", "Status"},
    {"manager.auto", "Auto record", "Auto-Aufnahme"},
    {"manager.next", "Next check", "Nächste Prüfung"},
    {"manager.last", "Last check", "Letzte Prüfung"},
    {"manager.recording", "Last recording", "Letzte Aufnahme"},
    {"manager.actions", "Actions", "Aktionen"},
    {"manager.edit", "Edit", "Bearbeiten"},
    {"manager.remove", "Remove", "Entfernen"},
    {"manager.check_now", "Check now", "Jetzt prüfen"},
    {"manager.move_up", "Increase priority", "Priorität erhöhen"},
    {"manager.move_down", "Decrease priority", "Priorität verringern"},
    {"manager.drag", "Drag to reorder", "Zum Sortieren ziehen"},
    {"manager.remove_title", "Remove streamer", "Streamer entfernen"},
    {"manager.remove_question", "Remove {streamer} from the follow list?",
     "{streamer} wirklich aus der Follow-Liste entfernen?"},
    {"manager.done", "Done", "Fertig"},
    {"status.online", "Online", "Online"},
    {"status.live", "Online", "Online"},
    {"status.recording", "Recording", "Aufnahme läuft"},
    {"status.offline", "Offline", "Offline"},
    {"status.upcoming", "Scheduled", "Geplant"},
    {"status.checking", "Checking", "Wird geprüft"},
    {"status.paused", "Manually paused", "Manuell pausiert"},
    {"status.error", "Error", "Fehler"},
    {"status.unknown", "Unknown", "Unbekannt"},
    {"value.yes", "On", "An"},
    {"value.no", "Off", "Aus"},
    {"value.none", "–", "–"},
};
// clang-format on

}  // namespace

bool follow_texts_english(const QString& language) {
  // Only the beginning is compared, after trimming and case folding, so " EN-us" and "en_GB" count
  // as English. "fr", "system" and an empty string all give German, which is why a language
  // setting has to be resolved before it is passed in.
  return language.trimmed().toCaseFolded().startsWith(QStringLiteral("en"));
}

QString follow_text(const QString& key, const QString& language) {
  // Built on the first call and then only read; C++ guarantees that the initialisation runs once
  // even if several threads arrive together. Keys must be unique in the table, because insert()
  // replaces an earlier row with the same key and the last one would win without notice.
  static const QHash<QString, const FollowText*> by_key = [] {
    QHash<QString, const FollowText*> table;
    // The loop variable has to be a reference: with a copy, the stored address would point to a
    // local that is gone after each pass.
    for (const FollowText& text : TEXTS) table.insert(QString::fromLatin1(text.key), &text);
    return table;
  }();
  // value() gives a null pointer for a key that is not in the table, so the check below must come
  // before any access to the row.
  const FollowText* text = by_key.value(key);
  // An unknown key such as "status.foo" is returned unchanged, so a missing row shows up on screen
  // as its key and not as a blank.
  if (!text) return key;
  const char* chosen = follow_texts_english(language) ? text->english : text->german;
  // Null is tested before the first character is read, and an empty text counts as missing too.
  // The texts need UTF-8 decoding because of characters such as "ü" and "–", whereas the keys are
  // plain ASCII and get by with Latin-1.
  return QString::fromUtf8(chosen && *chosen ? chosen : text->english);
}

}  // namespace velmora
