// Display-time translation of the German status and log texts. The messages
// themselves stay German in the activity log; only what the window shows is
// translated. The rule tables below are the data a translator or a developer
// adding a new message edits: a German form with "%T" for a captured text
// (never across a line break), "%t" for the shortest such text that still lets
// the rest match, and "%D" for decimal digits.

#include <QRegularExpression>
#include <vector>

#include "ui/i18n/i18n.h"

namespace velmora {
namespace {

// German messages whose whole text is replaced by a catalogue key's text.
struct ExactKey {
  // Compared character for character with the message after its encoding is repaired and a
  // bracketed prefix is taken off. The ellipsis here is the single character "…", so a message
  // that ends in three full stops finds no rule.
  const char* german;
  // If no table of the catalogue holds this key, translate gives the key itself, and the window
  // shows "runtime.…" instead of a sentence.
  const char* key;
};

// Several German texts may share one key: the first three all lead to "runtime.queue.preparing".
// The key's text replaces the message in German too, so these variants read alike in the window
// although the log keeps them apart.
const ExactKey EXACT_KEYS[] = {
    {"Warteschlange wird gestartet …", "runtime.queue.preparing"},
    {"Warteschlange wird vorbereitet …", "runtime.queue.preparing"},
    {"Pausierte Downloads werden fortgesetzt …", "runtime.queue.preparing"},
    {"Download-Engine wird vorbereitet …", "runtime.engine.preparing"},
    {"Warteschlange sucht den nächsten Download …", "runtime.queue.searching"},
    {"Warteschlange abgeschlossen.", "runtime.queue.completed"},
    {"Warteschlange pausiert.", "runtime.queue.paused"},
    {"Die Warteschlange läuft bereits.", "runtime.queue.running"},
    {"Einstellungen gespeichert.", "runtime.settings.saved"},
    {"Download-Engine wird geprüft …", "runtime.engine.checking"},
    {"Pausierung angefordert – aktive Downloads werden an ihrer .part-Datei angehalten.", "runtime.pause.requested"},
    {"Ein TXT-Import läuft bereits. Die Datei wurde nicht erneut importiert; dadurch entstehen keine doppelten "
     "Prüfungen.",
     "runtime.import.running"},
    {"YouTube verlangt derzeit eine Zugriffsprüfung. Das aktuelle Paket bleibt erhalten und wird später erneut "
     "geprüft; optional kann unter Einstellungen eine vorhandene Browser-Anmeldung ausgewählt werden.",
     "runtime.import.youtube_check"},
};

// German forms with one captured part that fills one placeholder of a key.
struct KeyForm {
  // Needs exactly one marker, because translate_message reads only the first captured part. The
  // text of a second marker would be dropped from the display.
  const char* german;
  const char* key;
  // Must be the field name that the catalogue text uses, without braces: "count" fills "{count}".
  // If the two names differ, the field stays visible as written.
  const char* placeholder;
};

// Tried from top to bottom for every language, German included, once the exact texts have failed.
// "Fertig: Lied.mp3" matches the fourth form, captures "Lied.mp3" and becomes the text of
// "runtime.finished" with "{value}" set to that name.
const KeyForm KEY_FORMS[] = {
    {"Download wird gestartet: %T", "runtime.download.starting", "value"},
    {"Download-Engine bereit: %T", "runtime.engine.ready", "value"},
    {"Start: %T", "runtime.start", "value"},
    {"Fertig: %T", "runtime.finished", "value"},
    {"%D TXT-Import wurde nach einer vorherigen YouTube-Zugriffsprüfung zur sicheren Wiederholung vorbereitet.",
     "runtime.import.recovered", "count"},
    {"Quelle wird nicht unterstützt (nur Links unterstützter Seiten oder ein Suchbegriff): %T",
     "runtime.source.unsupported", "value"},
};

// Messages with an English rendering only (other languages keep the German).
struct EnglishExact {
  // The whole message, with no markers: this text is a hash key and is never turned into an
  // expression, so a "%T" in it would only match those two characters.
  const char* german;
  // Returned exactly as it stands. Nothing is filled in, so a "{0}" here would be shown to the
  // user.
  const char* english;
};

// Looked up in a hash, so the order of the entries has no effect, and a German text entered twice
// keeps its last English text. A text that also matches a key rule never gets here, since the key
// rules are tried first.
const EnglishExact ENGLISH_EXACT[] = {
    // YouTube access safety.
    {"YouTube verlangt eine Zugriffsprüfung. Die gesamte Warteschlange wurde pausiert.",
     "YouTube requires an access check. The whole queue was paused."},
    {"YouTube-Zugriffsprüfung erkannt. Die Warteschlange wurde pausiert; weitere Einträge werden nicht "
     "quarantänisiert. Unter Einstellungen kann eine vorhandene Browser-Anmeldung gewählt werden.",
     "YouTube access check detected. The queue was paused; no further entries are quarantined. An existing browser "
     "sign-in can be chosen in the settings."},
    {"Die ausgewählte Browser-Anmeldung ist auf diesem PC nicht verfügbar. Die Warteschlange wird automatisch ohne "
     "Browser-Cookies fortgesetzt.",
     "The selected browser sign-in is not available on this PC. The queue continues automatically without browser "
     "cookies."},
    {"Browser-Anmeldung nicht gefunden – Downloads laufen ohne Browser-Cookies weiter.",
     "Browser sign-in not found — downloads continue without browser cookies."},
    {"Veralteter YouTube-Verifizierungshinweis wurde nach einem erfolgreichen aktuellen Download entfernt.",
     "Outdated YouTube verification notice removed after a successful current download."},
    {"Im separaten Verifizierungsfenster wurde noch keine YouTube-Sitzung gefunden.",
     "No YouTube session was found in the separate verification window yet."},
    {"Die YouTube-Sitzungsprüfung hat zu lange gedauert.", "The YouTube session check took too long."},
    {"YouTube akzeptiert die ausgewählte Browser-Sitzung noch nicht.",
     "YouTube does not accept the selected browser session yet."},
    {"Die Browser-Sitzung konnte noch nicht bestätigt werden.", "The browser session could not be confirmed yet."},
    {"Die YouTube-Sitzungsprüfung konnte nicht gestartet werden.", "The YouTube session check could not be started."},
    {"Der Eintrag ist leer oder ungültig.", "The entry is empty or invalid."},
    {"Bitte zuerst die Download-Engine installieren, damit der Import geprüft werden kann.",
     "Install the download engine before checking an import."},
    {"Import wird geprüft – Titel, Format und mögliche Dubletten werden ermittelt …",
     "Checking import — resolving titles, formats and possible duplicates …"},
    {"Die TXT-Datei enthält keine prüfbaren Einträge.", "The TXT file contains no entries that can be checked."},
    {"Aktive Downloads zuerst pausieren; danach kann die gesamte Liste geleert werden.",
     "Pause active downloads before clearing the whole list."},
    {"NVIDIA-Beschleunigung nicht verfügbar; CPU wird verwendet.",
     "NVIDIA acceleration is unavailable; using the CPU."},
    {"Download-Engine fehlt. Bitte das angebotene Update installieren.",
     "The download engine is missing. Install the offered update."},
    {"Live-Aufnahme wird korrekt abgeschlossen – bitte Velmora nicht beenden.",
     "Finishing the live recording safely — please keep Velmora open."},
    {"Live-Aufnahme wird in das gewählte Format abgeschlossen …",
     "Finalizing the live recording in the selected format …"},
    {"Teile derselben Live-Übertragung werden zusammengefügt …", "Joining parts of the same live broadcast …"},
    {"Live-Aufnahme wird beendet. Die Datei wird anschließend geprüft und gespeichert …",
     "Stopping the live recording. The file will then be checked and saved …"},
    {"Live-Aufnahme gestoppt und erfolgreich gespeichert.", "Live recording stopped and saved successfully."},
    // Queue actions and their refusals.
    {"Warteschlange pausiert – laufende Prozesse werden im Hintergrund sicher gestoppt.",
     "Queue paused — running processes are being stopped safely in the background."},
    {"YouTube-Zugriff noch nicht bestätigt. Bitte zuerst die Browser-Sitzung prüfen.",
     "YouTube access is not confirmed yet. Check the browser session first."},
    {"Download wird gestoppt und anschließend aus der Warteschlange entfernt.",
     "Stopping the download; it is removed from the queue afterwards."},
    {"Der Download konnte noch nicht gestoppt werden. Bitte erneut versuchen.",
     "The download could not be stopped yet. Please try again."},
    // The window's own hints.
    {"Bitte zuerst eine YouTube-URL oder einen Suchbegriff eingeben.", "Enter a YouTube link or a search term first."},
    {"Bitte einen Download-Ordner auswählen.", "Choose a download folder."},
    {"Bitte mindestens einen Eintrag in der Warteschlange auswählen.", "Select at least one entry in the queue."},
    {"Einstellungen sind in dieser Konfiguration nicht verfügbar.",
     "Settings are not available in this configuration."},
    {"Unbekannter Fehler", "Unknown error"},
    // Live tab.
    {"Live-Aufnahmen sind in dieser Konfiguration nicht verfügbar.",
     "Live recordings are not available in this configuration."},
    {"Einmalige Live-Aufnahme wird sofort geprüft und startet nur bei Live-Status.",
     "The one-time live recording is checked now and starts only while the channel is live."},
    {"Streamer-Folgen ist in dieser Konfiguration nicht verfügbar.",
     "Following streamers is not available in this configuration."},
    {"Für diesen Kanal läuft derzeit keine aktive Aufnahme.", "No recording is running for this channel."},
    {"Bitte zuerst einen Live-Kanal auswählen.", "Select a live channel first."},
    {"Die globale Streamer-Prüfung ist nicht verfügbar.", "Checking all streamers is not available."},
    {"Die Streamer-Prüfung ist nicht verfügbar.", "Checking streamers is not available."},
    {"Noch keine gefolgten Streamer vorhanden.", "No followed streamers yet."},
    {"Live-Aufnahme gestoppt; es wurde nichts gespeichert.", "Live recording stopped; nothing was saved."},
    {"Dieser Livestream wird bereits aufgenommen; vorhandener Eintrag fokussiert.",
     "This live stream is already being recorded; the existing entry is selected."},
    {"Die Aufnahme läuft noch. Bitte zuerst stoppen und speichern.",
     "The recording is still running. Stop and save it first."},
    {"Live-Aufnahme wird finalisiert – Velmora schließt anschließend automatisch …",
     "Finalizing the live recording — Velmora closes automatically afterwards …"},
};

// German forms with an English rendering only; "{0}", "{1}" are the captured
// parts in order. Tried in this order, the first match wins.
struct EnglishForm {
  // The markers are numbered from left to right whatever their kind: the first one gives "{0}",
  // the second "{1}". Parentheses as in "Download(s)" are literal text and take no number. A form
  // without markers is allowed and gives its English text unchanged.
  const char* german;
  // May use the fields in any order, or leave one out. A field whose number has no captured part
  // behind it stays in the text as written.
  const char* english;
  // The first captured part is a duration ("5 Minuten"), its unit translated too.
  bool duration_first = false;
};

// A narrow form must stand above a wider one that also matches its messages. "Sofort abgebrochen
// …: %t; %D temporäre Datei(en) gelöscht" comes before the same opening with only "%T"; the other
// way round, "%T" would take the title together with the German tail. The same holds for
// "Live-Aufnahme fehlgeschlagen: Die Aufnahme konnte nicht als %T …" and the plain "Live-Aufnahme
// fehlgeschlagen: %T".
const EnglishForm ENGLISH_FORMS[] = {
    // YouTube access safety.
    {"YouTube hat vorübergehend gebremst – automatische Fortsetzung in %T.",
     "YouTube slowed down temporarily — continuing automatically in {0}.", true},
    {"YouTube-Zugriffsprüfung erkannt. Der stabile Nachtmodus wartet %t und versucht danach automatisch weiter; "
     "andere Plattformen bleiben verfügbar.",
     "YouTube access check detected. The stable overnight mode waits {0} and then tries again automatically; other "
     "platforms stay available.",
     true},
    {"YouTube-Stabilitätsmodus – nächster Start in %T.", "YouTube stability mode — next start in {0}.", true},
    {"%D Download(s) ohne die nicht verfügbare Browser-Anmeldung erneut freigegeben.",
     "{0} download(s) released again without the unavailable browser sign-in."},
    {"%D wegen einer YouTube-Zugriffsprüfung zur automatischen Fortsetzung vorgemerkt.",
     "{0} set to continue automatically after a YouTube access check."},
    {"%D wegen einer YouTube-Zugriffsprüfung quarantänisierte Download(s) wurden sicher pausiert. "
     "Browser-Anmeldung wählen und dann fortsetzen.",
     "{0} download(s) quarantined for a YouTube access check were safely paused. Choose a browser sign-in, then "
     "resume."},
    {"Separates YouTube-Verifizierungsfenster in %T geöffnet.", "Separate YouTube verification window opened in {0}."},
    {"Das separate YouTube-Verifizierungsfenster in %t konnte nicht geöffnet werden.",
     "Could not open the separate YouTube verification window in {0}."},
    {"%t ist noch geöffnet und sperrt die Cookie-Datenbank.", "{0} is still open and locks the cookie database."},
    {"Die Cookie-Datenbank von %t wurde nicht gefunden.", "The cookie database of {0} was not found."},
    {"YouTube-Sitzung erfolgreich geprüft (%t).", "YouTube session checked successfully ({0})."},
    {"YouTube-Sitzung bestätigt. Die Warteschlange läuft vorübergehend mit einem Download gleichzeitig weiter; %D "
     "pausierte Einträge haben einen frischen Versuchszähler erhalten.",
     "YouTube session confirmed. The queue continues with one download at a time for now; {0} paused entries got a "
     "fresh attempt counter."},
    {"Altersbeschränktes YouTube-Video – nur mit einer Anmeldung mit Altersnachweis ladbar: %T",
     "Age-restricted YouTube video — it can only be downloaded with a sign-in that proves the viewer's age: {0}"},
    {"Zur Warteschlange hinzugefügt: %T", "Added to queue: {0}"},
    {"Schon vorhanden – übersprungen: %T", "Already present — skipped: {0}"},
    {"TXT-Datei konnte nicht gelesen werden: %T", "Could not read TXT file: {0}"},
    {"Import konnte nicht vorbereitet werden: %T", "Could not prepare import: {0}"},
    {"Import %D abgeschlossen: %T", "Import {0} completed: {1}"},
    {"Import %D wurde angehalten: %T", "Import {0} was paused: {1}"},
    {"Import %D fehlgeschlagen: %T", "Import {0} failed: {1}"},
    {"%D abgeschlossene Einträge aus der Liste entfernt.", "Removed {0} completed entries from the list."},
    {"Parallele Downloads eingestellt: %D", "Parallel downloads set to {0}."},
    {"Pausiert (Teil-Datei bleibt erhalten): %T", "Paused (partial file kept): {0}"},
    {"Manuell prüfen: %t – %T", "Manual review: {0} — {1}"},
    {"Endgültig fehlgeschlagen nach %D Versuchen: %T", "Permanently failed after {0} attempts: {1}"},
    {"Quarantäne gespeichert: %T", "Quarantine saved: {0}"},
    {"Quarantäne konnte nicht angelegt werden: %T", "Could not create quarantine: {0}"},
    {"Engine erfolgreich auf %T aktualisiert.", "Engine successfully updated to {0}."},
    {"Engine-Update fehlgeschlagen: %T", "Engine update failed: {0}"},
    {"Engine konnte nicht geprüft werden: %T", "Could not check engine: {0}"},
    {"Download-Engine wird auf %T aktualisiert …", "Updating download engine to {0} …"},
    {"Engine-Update auf %t ist geprüft und wird installiert, sobald %D laufende Engine-Prozess(e) beendet sind …",
     "Engine update to {0} is verified and will be installed once {1} running engine process(es) have finished …"},
    {"Twitch-Kanal folgt jetzt lokal: %T", "Now following Twitch channel locally: {0}"},
    {"Einmalige Twitch-Aufnahme angefordert: %T", "One-time Twitch recording requested: {0}"},
    {"Twitch-Follow entfernt: %T", "Twitch follow removed: {0}"},
    {"Live-Aufnahme wird manuell gestoppt: %T", "Stopping live recording manually: {0}"},
    {"Live-Aufnahme wird manuell geprüft: %T", "Checking live recording manually: {0}"},
    {"Twitch-Aufnahme wird final verschoben: %T", "Moving finalized Twitch recording: {0}"},
    {"Live-Teile erfolgreich zusammengefügt: %T", "Live parts joined successfully: {0}"},
    {"Live-Teilaufnahme wird finalisiert: %T", "Finalizing partial live recording: {0}"},
    // Queue actions, job outcomes and start-up notices.
    {"Download-Anfrage abgelehnt: %T", "Download request refused: {0}"},
    {"%D bereits vorhandene Download(s) als fertig erkannt.", "{0} existing download(s) recognised as completed."},
    {"%D Twitch-Link(s) in den Live-Tab verschoben.", "{0} Twitch link(s) moved to the Live tab."},
    {"%D TXT-Import(e) pausiert.", "{0} TXT import(s) paused."},
    {"TXT-Importe konnten nicht pausiert werden: %T", "Could not pause TXT imports: {0}"},
    {"%D Einträge aus der Warteschlange entfernt. Fertige Medien und Quarantäne-Dateien bleiben erhalten.",
     "Removed {0} entries from the queue. Finished media and quarantine files are kept."},
    {"%D temporäre Datei(en) gelöscht: %T", "Deleted {0} temporary file(s): {1}"},
    {"Download wird abgebrochen: %T", "Cancelling download: {0}"},
    {"Download abgebrochen und pausiert: %T", "Download cancelled and paused: {0}"},
    {"Queue-Eintrag entfernt: %T", "Queue entry removed: {0}"},
    {"Sofort abgebrochen und aus der Warteschlange entfernt: %t; %D temporäre Datei(en) gelöscht",
     "Cancelled at once and removed from the queue: {0}; deleted {1} temporary file(s)"},
    {"Sofort abgebrochen und aus der Warteschlange entfernt: %T", "Cancelled at once and removed from the queue: {0}"},
    {"Fehlgeschlagen und aus der Warteschlange entfernt: %T", "Failed and removed from the queue: {0}"},
    {"Bereits vorhandener Download wurde aus der Warteschlange entfernt: %T",
     "Download already present; removed from the queue: {0}"},
    {"Download war bereits fertig und wurde aus der Warteschlange entfernt: %T",
     "Download had already finished and was removed from the queue: {0}"},
    {"Bereits vollständig vorhanden, als fertig erkannt: %T", "Already complete, recognised as completed: {0}"},
    {"Ergebnis konnte nicht gespeichert werden: %T", "Could not store the result: {0}"},
    {"Warteschlange unterbrochen: %T", "Queue interrupted: {0}"},
    {"%D unterbrochene Aufgabe(n) zur Fortsetzung vorgemerkt.", "{0} interrupted task(s) set to resume."},
    {"%D unterbrochene Aufgabe(n) in Quarantäne belassen.", "{0} interrupted task(s) left in quarantine."},
    {"%D fälschlich als YouTube-Limit pausierter TXT-Import wurde automatisch fortgesetzt.",
     "{0} TXT import wrongly paused as a YouTube limit was resumed automatically."},
    {"Live-Aufnahme konnte nicht hinzugefügt werden: %T", "Could not add the live recording: {0}"},
    {"%D gefolgte Streamer werden jetzt geprüft.", "Checking {0} followed streamers now."},
    // Live recordings and follows.
    {"%D gefolgte Streamer werden beim Programmstart sofort geprüft.",
     "{0} followed streamers are checked right away at start-up."},
    {"Streamer konnte beim Programmstart nicht geprüft werden (follow:%D): %T",
     "Could not check the streamer at start-up (follow:{0}): {1}"},
    {"Live-Aktion konnte nicht ausgeführt werden: %T", "Could not carry out the live action: {0}"},
    {"Live-Überwachung: Durchlauf fehlgeschlagen: %T", "Live monitoring: a pass failed: {0}"},
    {"Plattformübergreifende Live-Überwachung beendet: %T", "Cross-platform live monitoring ended: {0}"},
    {"Live-Aufnahme gestartet: %T", "Live recording started: {0}"},
    {"Live-Aufnahme abgeschlossen: %T", "Live recording completed: {0}"},
    {"Live-Aufnahme teilweise gespeichert: %T", "Live recording partially saved: {0}"},
    {"Live-Aufnahme verbindet sich erneut: %T", "Live recording is reconnecting: {0}"},
    {"Einmalige Live-Prüfung beendet: %T", "One-time live check ended: {0}"},
    {"%T kann aktuell nicht aufgenommen werden.", "{0} cannot be recorded at the moment."},
    {"%T kann aktuell nicht automatisch verfolgt werden.", "{0} cannot be followed automatically at the moment."},
    {"Einmalige Live-Aufnahme ist bereits aktiv: %T", "A one-time live recording is already active: {0}"},
    {"Einmalige Live-Aufnahme angefordert: %T", "One-time live recording requested: {0}"},
    {"Einmalige Live-Aufnahme aus der Ansicht entfernt: %T", "One-time live recording removed from the view: {0}"},
    {"Streamer wird lokal beobachtet: %T", "Streamer is watched locally: {0}"},
    {"%T wird bereits verfolgt. Ein Streamer kann nur einmal in der Liste stehen.",
     "{0} is already followed. A streamer can be in the list only once."},
    {"Die Plattform eines bestehenden Follows kann nicht geändert werden.",
     "The platform of an existing follow cannot be changed."},
    {"Der Streamer eines bestehenden Follows kann nicht ausgetauscht werden.",
     "The streamer of an existing follow cannot be replaced."},
    {"Aufnahmepriorität der gefolgten Streamer aktualisiert.", "Recording priority of followed streamers updated."},
    {"%D alte Einmal-Live-Aufnahme(n) beim Programmstart verworfen.",
     "{0} old one-time live recording(s) discarded at start-up."},
    {"Live-Eintrag wird nach bestätigtem Abbruch entfernt: %T",
     "The live entry is removed after the confirmed cancellation: {0}"},
    {"Live-Eintrag wird sofort geprüft: %T", "Checking the live entry now: {0}"},
    {"Streamer wird sofort geprüft: %T", "Checking the streamer now: {0}"},
    {"Alle gefolgten Streamer werden jetzt geprüft: %T", "Checking all followed streamers now: {0}"},
    {"Live-Aufnahme fehlgeschlagen: Die Aufnahme konnte nicht als %T gespeichert werden. Die ursprüngliche "
     "Aufnahme bleibt im Temp-Ordner erhalten. Technische Details stehen unter Einstellungen > Log.",
     "Live recording failed: The recording could not be saved as {0}. The original recording remains in the "
     "temporary folder. Technical details are available under Settings > Log."},
    {"Live-Aufnahme fehlgeschlagen: %T", "Live recording failed: {0}"},
};

// The retry notice and the retry schedule notice, whose wording depends on
// the captured number or duration.
constexpr const char* RETRY_MARKED = R"(\A([0-9]+) (Eintrag|Einträge) erneut vorgemerkt\.\z)";
// The parts are the duration, the subject and the reason. With "Wird in 5 Minuten erneut versucht:
// Lied (live) (Zeitlimit)" the second part stops at the first " (", giving "Lied" and "live)
// (Zeitlimit". The English sentence puts the same " (" and ")" back between them, so the display
// still ends in "Lied (live) (Zeitlimit)".
constexpr const char* RETRY_SCHEDULED = "Wird in %t erneut versucht: %t (%T)";
// The closing full stop belongs to the form: "%T" first takes the whole rest of the line and then
// gives back one character, so the duration is captured without it. The English sentence is
// written out in translate_message, and a change of this form has to keep its single captured
// part.
constexpr const char* RATE_LIMIT_PAUSE = "Dienst antwortet mit Limit – Pause für %T.";

// Unit words of the duration in the retry schedule notice, replaced in this
// order so that the plural is not half-replaced by the singular.
const std::pair<const char*, const char*> DURATION_UNITS[] = {
    {" Sekunden", " seconds"}, {" Sekunde", " second"}, {" Minuten", " minutes"},
    {" Minute", " minute"},    {" Stunden", " hours"},  {" Stunde", " hour"},
};

// Builds the whole-message expression of a form; everything but the three
// markers is literal text.
QRegularExpression form_expression(const QString& form) {
  // Grows into the inner part of the expression, with one capturing group for each marker and none
  // for anything else. The callers rely on this when they read the captured parts by number.
  QString pattern;
  for (qsizetype i = 0; i < form.size(); ++i) {
    // The length check lets a "%" at the very end count as literal text instead of reading past
    // the end of the form.
    if (form[i] == u'%' && i + 1 < form.size()) {
      const QChar kind = form[i + 1];
      // Both text markers exclude carriage return and line feed, so a message of several lines
      // matches no form that would have to capture across the break. They also need at least one
      // character: "Fertig: " with nothing after it is not matched. Digits are ASCII only.
      const char* piece = kind == u'T'   ? "([^\\r\\n]+)"
                          : kind == u't' ? "([^\\r\\n]+?)"
                          : kind == u'D' ? "([0-9]+)"
                                         : nullptr;
      // A "%" before any other character is no marker. It falls through to the literal branch, and
      // the character after it is handled in the next round.
      if (piece) {
        // Added without escaping, because this piece is meant to act as an expression.
        pattern += QLatin1String(piece);
        // Skips the marker's letter; otherwise the "T" of "%T" would be demanded as literal text
        // right after the captured part.
        ++i;
        continue;
      }
    }
    // Escaping keeps the full stops, question marks and parentheses of the German sentences
    // literal. Unescaped, "Download(s)" would match "Downloads" instead, and its "(s)" would form
    // a group that shifts the number of each later part.
    pattern += QRegularExpression::escape(QString(form[i]));
  }
  // The form has to cover the message from its first to its last character. Without the anchors
  // "Start: %T" would also match in the middle of a longer sentence, and the words before it would
  // vanish from the display. The anchoring adds no capturing group, so the numbering holds.
  return QRegularExpression(QRegularExpression::anchoredPattern(pattern));
}

// A KeyForm made ready for matching. Group 1 of the expression is the value for the placeholder.
struct CompiledKeyForm {
  QRegularExpression expression;
  QString key;
  QString placeholder;
};

// An EnglishForm made ready for matching. Group n of the expression belongs to field "{n-1}" of
// the English text.
struct CompiledEnglishForm {
  QRegularExpression expression;
  QString english;
  // When set, group 1 goes through english_duration before it is put in place of "{0}".
  bool duration_first = false;
};

// All rule tables in the form translate_message uses. The vectors keep the order of their source
// tables, which decides between forms that match the same message; the hashes have no order and
// need none, as they find whole texts only.
struct Rules {
  QHash<QString, QString> exact_keys;
  std::vector<CompiledKeyForm> key_forms;
  // Group 1 is the number. Group 2, the German noun, is matched but not read, since the noun shown
  // is chosen from the number.
  QRegularExpression retry_marked;
  QHash<QString, QString> english_exact;
  std::vector<CompiledEnglishForm> english_forms;
  QRegularExpression retry_scheduled;
  QRegularExpression rate_limit_pause;
  // Group 1 is the bracket with the white space after it, group 2 the message. Keeping the white
  // space in group 1 lets the display repeat it exactly.
  QRegularExpression bracket_prefix;
};

const Rules& rules() {
  // Built on the first call and kept until the program ends. The language guarantees that the
  // initialiser runs once even if two threads arrive together, and afterwards the rules are only
  // read.
  static const Rules compiled = [] {
    Rules r;
    // The tables are decoded as UTF-8 here and below. Read as Latin-1, an "ä" would turn into two
    // characters, and messages with umlauts, "–" or "…" would no longer be found.
    for (const auto& rule : EXACT_KEYS)
      r.exact_keys.insert(QString::fromUtf8(rule.german), QString::fromUtf8(rule.key));
    for (const auto& rule : KEY_FORMS) {
      r.key_forms.push_back({form_expression(QString::fromUtf8(rule.german)), QString::fromUtf8(rule.key),
                             QString::fromUtf8(rule.placeholder)});
    }
    // Written as an expression of its own and not passed through form_expression, which would
    // escape the "|" and the parentheses of its choice between two nouns.
    r.retry_marked = QRegularExpression(QString::fromUtf8(RETRY_MARKED));
    for (const auto& rule : ENGLISH_EXACT) {
      r.english_exact.insert(QString::fromUtf8(rule.german), QString::fromUtf8(rule.english));
    }
    for (const auto& rule : ENGLISH_FORMS) {
      // The flag has to travel with the compiled form: translate_message looks only at the
      // compiled rules, and without it the unit would stay German inside an English sentence.
      r.english_forms.push_back(
          {form_expression(QString::fromUtf8(rule.german)), QString::fromUtf8(rule.english), rule.duration_first});
    }
    r.retry_scheduled = form_expression(QString::fromUtf8(RETRY_SCHEDULED));
    r.rate_limit_pause = form_expression(QString::fromUtf8(RATE_LIMIT_PAUSE));
    // "[12:00:01] " and the like: a bracketed prefix, white space, then one
    // line of message.
    r.bracket_prefix =
        QRegularExpression(QRegularExpression::anchoredPattern(QStringLiteral(R"((\[[^\]]+\]\s+)([^\r\n]+))")));
    // Compile every expression now, once, rather than lazily on a first match.
    for (auto& form : r.key_forms) form.expression.optimize();
    for (auto& form : r.english_forms) form.expression.optimize();
    r.retry_marked.optimize();
    r.retry_scheduled.optimize();
    r.rate_limit_pause.optimize();
    r.bracket_prefix.optimize();
    return r;
  }();
  return compiled;
}

// Takes its argument by value and changes the copy. Each unit is replaced wherever it occurs, so
// "1 Stunde 5 Minuten" gives "1 hour 5 minutes"; text without a known unit comes back as it was.
QString english_duration(QString duration) {
  for (const auto& [german, english] : DURATION_UNITS) {
    // The space before the unit is part of the search, so only a separate word is replaced. Were "
    // Minute" handled before " Minuten", "5 Minuten" would become "5 minuten", and the
    // case-sensitive search for the plural would then find nothing.
    duration.replace(QString::fromUtf8(german), QString::fromUtf8(english));
  }
  return duration;
}

// Fills "{0}", "{1}" ... of an English rendering in one pass.
QString fill_positional(const QString& english, const QRegularExpressionMatch& match) {
  // Keyed by the digits that stand between the braces, as text. Groups count from 1 and fields
  // from 0, hence the shift by one. A match without groups leaves the map empty, and the English
  // text passes through whole.
  QVariantMap values;
  for (int i = 1; i <= match.lastCapturedIndex(); ++i) values.insert(QString::number(i - 1), match.captured(i));
  QString result;
  static const QRegularExpression field(QStringLiteral(R"(\{([0-9]+)\})"));
  qsizetype position = 0;
  auto fields = field.globalMatch(english);
  // Walks over the fields of the English text, never over the inserted values, so a title that
  // contains "{1}" is shown as it is. For "Import {0} completed: {1}" with "7" and "Liste" the
  // result grows by "Import ", "7", " completed: " and "Liste".
  while (fields.hasNext()) {
    const auto f = fields.next();
    const auto value = values.constFind(f.captured(1));
    // The position stays where it was, so the unfilled field is copied together with the literal
    // text before the next filled field, or with the tail.
    if (value == values.constEnd()) continue;
    result += QStringView(english).mid(position, f.capturedStart() - position);
    result += value.value().toString();
    position = f.capturedEnd();
  }
  // The text after the last filled field; the whole English text if no field was filled.
  result += QStringView(english).mid(position);
  return result;
}

// Takes a catalogue language code, not a setting value. The steps run from general to narrow:
// repair, prefix, the rules that serve every language, then those for English alone. The first
// rule that matches ends the search. Whatever matches nothing is returned with its encoding
// repaired, so callers always get a text they can show.
QString translate_message(const QString& raw, const QString& language) {
  // Comes first because the tables hold correct German: a stored "fÃ¼r" would match no rule, while
  // the repaired "für" does.
  const QString text = repair_encoding(raw);
  const Rules& r = rules();

  const QRegularExpressionMatch prefixed = r.bracket_prefix.match(text);
  // Only the part after the bracket is matched, as the forms cover whole messages and a time in
  // front would defeat them. The call to itself also takes off further prefixes one at a time, and
  // it ends because the rest is shorter each time.
  if (prefixed.hasMatch()) return prefixed.captured(1) + translate_message(prefixed.captured(2), language);

  const auto exact = r.exact_keys.constFind(text);
  if (exact != r.exact_keys.constEnd()) return translate(exact.value(), language);

  for (const CompiledKeyForm& form : r.key_forms) {
    const QRegularExpressionMatch match = form.expression.match(text);
    // The captured text is handed over as a value and is not scanned for fields, so a title with
    // braces in it does no harm to the sentence.
    if (match.hasMatch()) return translate(form.key, language, {{form.placeholder, match.captured(1)}});
  }

  // Handled apart from the key forms because it fills two placeholders, and the second depends on
  // the first.
  const QRegularExpressionMatch marked = r.retry_marked.match(text);
  if (marked.hasMatch()) {
    const QString count = marked.captured(1);
    // Only for choosing the noun; the number shown is the captured digits. Zero takes the plural,
    // and so does a number too large for the type, since a failed conversion gives 0.
    const bool one = count.toULongLong() == 1;
    QString noun;
    if (language == QStringLiteral("de")) {
      noun = one ? QStringLiteral("Eintrag") : QStringLiteral("Einträge");
    } else {
      // Used for every language other than German. A catalogue text that needs its own noun can
      // leave "{noun}" out, as an unused value has no effect.
      noun = one ? QStringLiteral("entry") : QStringLiteral("entries");
    }
    return translate(QStringLiteral("runtime.retry.marked"), language, {{"count", count}, {"noun", noun}});
  }

  // From here on there are only English wordings. Every other language, German included, shows the
  // repaired German message, so rules meant for all languages must stand above this line.
  if (language != QStringLiteral("en")) return text;

  const auto english = r.english_exact.constFind(text);
  if (english != r.english_exact.constEnd()) return english.value();

  for (const CompiledEnglishForm& form : r.english_forms) {
    const QRegularExpressionMatch match = form.expression.match(text);
    // Each form is tried in table order and the search stops at the first that fits, which is why
    // the order of ENGLISH_FORMS matters.
    if (!match.hasMatch()) continue;
    if (!form.duration_first) return fill_positional(form.english, match);
    QString english = form.english;
    // Puts the translated duration in before the general filling, which would otherwise insert the
    // German one. "… nächster Start in 1 Minute." captures "1 Minute" and ends as "… next start in
    // 1 minute.".
    english.replace(QStringLiteral("{0}"), english_duration(match.captured(1)));
    // With "{0}" already gone, this call fills only fields from "{1}" on. The forms that carry the
    // flag today capture nothing but the duration.
    return fill_positional(english, match);
  }

  const QRegularExpressionMatch scheduled = r.retry_scheduled.match(text);
  if (scheduled.hasMatch()) {
    // Only the duration is translated; the subject and the reason are repeated as they were
    // captured.
    return QStringLiteral("Retrying in ") + english_duration(scheduled.captured(1)) + QStringLiteral(": ") +
           scheduled.captured(2) + QStringLiteral(" (") + scheduled.captured(3) + QStringLiteral(")");
  }
  const QRegularExpressionMatch limited = r.rate_limit_pause.match(text);
  if (limited.hasMatch()) {
    return QStringLiteral("The service is limiting requests — pausing for ") + english_duration(limited.captured(1)) +
           QStringLiteral(".");
  }
  return text;
}

}  // namespace

QString translate_runtime(const QString& text, const QString& preference) {
  // The preference is resolved once, before any rule runs, because translate_message compares the
  // code directly with "de" and "en". A raw "system" would equal neither, and an English system
  // would then get German for all messages without a catalogue key.
  return translate_message(text, resolved_language(preference));
}

}  // namespace velmora
