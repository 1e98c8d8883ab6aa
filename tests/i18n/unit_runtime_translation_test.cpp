/*
 * Checks the wording a user sees for German status and log texts, by running literal inputs
 * through translate_runtime and comparing the result byte for byte. Three tests hold tables of
 * input and expected output and hand them, with a language code, to expect_renderings, which does
 * the comparing. The last test first covers damaged text on that same path, then calls
 * repair_encoding directly, so a fault in the repair can be told from a fault in message matching.
 * The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "ui/i18n/i18n.h"

namespace velmora {
namespace {

// One table row, filled by brace initialisation, so the order of the two fields matters. Both
// pointers refer to string literals, which live for the whole program, and nothing here owns or
// frees them.
struct Rendering {
  // Input as UTF-8. It need not be clean German: rows also carry bracketed prefixes, wrongly
  // decoded text, unknown messages or nothing at all.
  const char* german;
  // Expected output as UTF-8. Where a message must pass through untouched, this repeats the input
  // in full.
  const char* shown;
};

// Uses EXPECT and not ASSERT, so one wrong row does not hide the rows after it. A failure is
// reported at the line inside this helper, the same for all tables, so the language and German
// text added to the message are what identify the row.
void expect_renderings(const std::vector<Rendering>& cases, const char* language) {
  for (const Rendering& c : cases) {
    // The literal is decoded from UTF-8 and the result encoded back to UTF-8, so punctuation
    // counts: an en dash where the table has an em dash is a failure, and so is three dots in
    // place of the single ellipsis character.
    EXPECT_EQ(translate_runtime(QString::fromUtf8(c.german), language).toStdString(), std::string(c.shown))
        << "[" << language << "] " << c.german;
  }
}

// The status and log texts of the controller and the live runtime, as an
// English user sees them.
TEST(RuntimeTranslation, EnglishRenderingsOfKnownMessages) {
  // Captured text is passed on as it stands: "Import 12 abgeschlossen: 7 eingeordnet." keeps "7
  // eingeordnet." in German. In the manual review row only the first " – " belongs to the form and
  // becomes " — "; the second lies in the captured reason and stays. Units are the exception, as
  // "30 Minuten" becomes "30 minutes" and "1 Stunde" becomes "1 hour". The noun follows the count,
  // with 0 taking the plural. The MP3 and MP4 failures also fit the general "Live-Aufnahme
  // fehlgeschlagen:" form, so the specific wording has to win, or their explanation would stay
  // German.
  expect_renderings(
      {
          // Exact messages with a catalogue key.
          {"Warteschlange wird gestartet …", "Preparing queue …"},
          {"Warteschlange wird vorbereitet …", "Preparing queue …"},
          {"Pausierte Downloads werden fortgesetzt …", "Preparing queue …"},
          {"Download-Engine wird vorbereitet …", "Preparing download engine …"},
          {"Warteschlange sucht den nächsten Download …", "Queue is looking for the next download …"},
          {"Warteschlange abgeschlossen.", "Queue completed."},
          {"Warteschlange pausiert.", "Queue paused."},
          {"Die Warteschlange läuft bereits.", "The queue is already running."},
          {"Einstellungen gespeichert.", "Settings saved."},
          {"Download-Engine wird geprüft …", "Checking download engine …"},
          {"Pausierung angefordert – aktive Downloads werden an ihrer .part-Datei angehalten.",
           "Pause requested — active downloads will stop at their .part file."},
          {"Ein TXT-Import läuft bereits. Die Datei wurde nicht erneut importiert; dadurch entstehen keine doppelten "
           "Prüfungen.",
           "A TXT import is already running. The file was not imported again, preventing duplicate checks."},
          {"YouTube verlangt derzeit eine Zugriffsprüfung. Das aktuelle Paket bleibt erhalten und wird später erneut "
           "geprüft; optional kann unter Einstellungen eine vorhandene Browser-Anmeldung ausgewählt werden.",
           "YouTube currently requires an access check. The current batch is preserved and will be checked again "
           "later; you can optionally select an existing browser login in Settings."},
          // Forms with a catalogue key.
          {"Download wird gestartet: https://youtu.be/AbCdEf12345", "Starting download: https://youtu.be/AbCdEf12345"},
          {"Download-Engine bereit: 2025.04.30", "Download engine ready: 2025.04.30"},
          {"Start: Mein Lied", "Started: Mein Lied"},
          {"Fertig: Mein Lied (Live)", "Completed: Mein Lied (Live)"},
          {"2 TXT-Import wurde nach einer vorherigen YouTube-Zugriffsprüfung zur sicheren Wiederholung vorbereitet.",
           "2 TXT import was prepared for a safe retry after a previous YouTube access check."},
          {"3 Einträge erneut vorgemerkt.", "3 entries queued for another attempt."},
          {"1 Eintrag erneut vorgemerkt.", "1 entry queued for another attempt."},
          {"0 Einträge erneut vorgemerkt.", "0 entries queued for another attempt."},
          // English-only exact messages.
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
          // English-only forms.
          {"Zur Warteschlange hinzugefügt: ytsearch1:lofi", "Added to queue: ytsearch1:lofi"},
          {"Schon vorhanden – übersprungen: https://youtu.be/x", "Already present — skipped: https://youtu.be/x"},
          {"TXT-Datei konnte nicht gelesen werden: Zugriff verweigert", "Could not read TXT file: Zugriff verweigert"},
          {"Import konnte nicht vorbereitet werden: kaputt", "Could not prepare import: kaputt"},
          {"Import 12 abgeschlossen: 7 eingeordnet.", "Import 12 completed: 7 eingeordnet."},
          {"Import 4 wurde angehalten: Limit", "Import 4 was paused: Limit"},
          {"Import 9 fehlgeschlagen: database is locked", "Import 9 failed: database is locked"},
          {"5 abgeschlossene Einträge aus der Liste entfernt.", "Removed 5 completed entries from the list."},
          {"Parallele Downloads eingestellt: 3", "Parallel downloads set to 3."},
          {"Pausiert (Teil-Datei bleibt erhalten): https://youtu.be/x",
           "Paused (partial file kept): https://youtu.be/x"},
          {"Manuell prüfen: https://youtu.be/x – Video unavailable – private",
           "Manual review: https://youtu.be/x — Video unavailable – private"},
          {"Endgültig fehlgeschlagen nach 5 Versuchen: https://youtu.be/x",
           "Permanently failed after 5 attempts: https://youtu.be/x"},
          {"Quarantäne gespeichert: /tmp/a.FEHLER.txt", "Quarantine saved: /tmp/a.FEHLER.txt"},
          {"Quarantäne konnte nicht angelegt werden: voll", "Could not create quarantine: voll"},
          {"Engine erfolgreich auf 2025.04.30 aktualisiert.", "Engine successfully updated to 2025.04.30."},
          {"Engine-Update fehlgeschlagen: Prüfsumme", "Engine update failed: Prüfsumme"},
          {"Engine konnte nicht geprüft werden: offline", "Could not check engine: offline"},
          {"Engine-Update auf 2025.04.30 ist geprüft und wird installiert, sobald 2 laufende Engine-Prozess(e) "
           "beendet sind …",
           "Engine update to 2025.04.30 is verified and will be installed once 2 running engine process(es) have "
           "finished …"},
          {"Download-Engine wird auf 2025.05.01 aktualisiert …", "Updating download engine to 2025.05.01 …"},
          {"Twitch-Kanal folgt jetzt lokal: somechannel", "Now following Twitch channel locally: somechannel"},
          {"Einmalige Twitch-Aufnahme angefordert: somechannel", "One-time Twitch recording requested: somechannel"},
          {"Twitch-Follow entfernt: 7", "Twitch follow removed: 7"},
          // Durations inside a form, and the general live failure after the specific one.
          {"Dienst antwortet mit Limit – Pause für 30 Minuten.",
           "The service is limiting requests — pausing for 30 minutes."},
          {"Live-Aufnahme fehlgeschlagen: Die Aufnahme konnte nicht als MP3 gespeichert werden. Die ursprüngliche "
           "Aufnahme bleibt im Temp-Ordner erhalten. Technische Details stehen unter Einstellungen > Log.",
           "Live recording failed: The recording could not be saved as MP3. The original recording remains in the "
           "temporary folder. Technical details are available under Settings > Log."},
          {"Live-Aufnahme fehlgeschlagen: ffmpeg exit 1", "Live recording failed: ffmpeg exit 1"},
          {"Sofort abgebrochen und aus der Warteschlange entfernt: https://youtu.be/x; 2 temporäre Datei(en) gelöscht",
           "Cancelled at once and removed from the queue: https://youtu.be/x; deleted 2 temporary file(s)"},
          {"Live-Aufnahme wird manuell gestoppt: follow:3", "Stopping live recording manually: follow:3"},
          {"Live-Aufnahme wird manuell geprüft: capture:2", "Checking live recording manually: capture:2"},
          {"Twitch-Aufnahme wird final verschoben: a.mp4", "Moving finalized Twitch recording: a.mp4"},
          {"Live-Teile erfolgreich zusammengefügt: a.mkv", "Live parts joined successfully: a.mkv"},
          {"Live-Teilaufnahme wird finalisiert: a.ts", "Finalizing partial live recording: a.ts"},
          {"Live-Aufnahme fehlgeschlagen: Die Aufnahme konnte nicht als MP4 gespeichert werden. Die ursprüngliche "
           "Aufnahme bleibt im Temp-Ordner erhalten. Technische Details stehen unter Einstellungen > Log.",
           "Live recording failed: The recording could not be saved as MP4. The original recording remains in the "
           "temporary folder. Technical details are available under Settings > Log."},
          // Retry schedule notice: the shortest source, the unit words translated.
          {"Wird in 5 Minuten erneut versucht: abc (HTTP Error 503 (x))",
           "Retrying in 5 minutes: abc (HTTP Error 503 (x))"},
          {"Wird in 45 Sekunden erneut versucht: ytsearch1:a (b) (Timeout)",
           "Retrying in 45 seconds: ytsearch1:a (b) (Timeout)"},
          {"Wird in 1 Sekunde erneut versucht: x (y)", "Retrying in 1 second: x (y)"},
          {"Wird in 1 Minute erneut versucht: x (y)", "Retrying in 1 minute: x (y)"},
          {"Wird in 6.0 Stunden erneut versucht: x (y)", "Retrying in 6.0 hours: x (y)"},
          {"Wird in 1 Stunde erneut versucht: x (y)", "Retrying in 1 hour: x (y)"},
          // YouTube access safety.
          {"YouTube verlangt eine Zugriffsprüfung. Die gesamte Warteschlange wurde pausiert.",
           "YouTube requires an access check. The whole queue was paused."},
          {"YouTube hat vorübergehend gebremst – automatische Fortsetzung in 10 Minuten.",
           "YouTube slowed down temporarily — continuing automatically in 10 minutes."},
          {"YouTube-Stabilitätsmodus – nächster Start in 8 Sekunden.",
           "YouTube stability mode — next start in 8 seconds."},
          {"Separates YouTube-Verifizierungsfenster in Google Chrome geöffnet.",
           "Separate YouTube verification window opened in Google Chrome."},
          {"Brave ist noch geöffnet und sperrt die Cookie-Datenbank.",
           "Brave is still open and locks the cookie database."},
          {"YouTube-Sitzung bestätigt. Die Warteschlange läuft vorübergehend mit einem Download gleichzeitig weiter; 3 "
           "pausierte Einträge haben einen frischen Versuchszähler erhalten.",
           "YouTube session confirmed. The queue continues with one download at a time for now; 3 paused entries got a "
           "fresh attempt counter."},
      },
      "en");
}

// A message known only in English must come back in German as a whole for other languages, neither
// falling back to English nor coming out half translated. Giving such a message a catalogue key
// changes what these rows should expect.
TEST(RuntimeTranslation, OtherLanguagesTranslateOnlyKeyedMessages) {
  // The first three rows have a catalogue key and the last three do not. "Start: Mein Lied"
  // becomes "Démarré : Mein Lied", with the space before the colon coming from the French wording,
  // not from the input. In the retry row even "5 Minuten" stays, which shows that unit words are
  // translated only as part of a form that matches.
  expect_renderings(
      {
          {"[12:00:01] Warteschlange abgeschlossen.", "[12:00:01] File terminée."},
          {"Start: Mein Lied", "Démarré : Mein Lied"},
          {"3 Einträge erneut vorgemerkt.", "3 entries remis en file pour une nouvelle tentative."},
          {"Zur Warteschlange hinzugefügt: x", "Zur Warteschlange hinzugefügt: x"},
          {"Wird in 5 Minuten erneut versucht: abc (x)", "Wird in 5 Minuten erneut versucht: abc (x)"},
          {"Der Eintrag ist leer oder ungültig.", "Der Eintrag ist leer oder ungültig."},
      },
      "fr");
  // A source refused at add time reads in every language.
  expect_renderings({{"Quelle wird nicht unterstützt (nur Links unterstützter Seiten oder ein Suchbegriff): foo://x",
                      "Source non prise en charge (uniquement des liens de sites pris en charge ou un terme de "
                      "recherche) : foo://x"}},
                    "fr");
  // The captured title is itself Japanese, so a form must accept text outside the Latin alphabet
  // and put it back unchanged. The second row has no captured part and takes its wording, full
  // stop included, from the catalogue.
  expect_renderings({{"Fertig: 歌", "完了: 歌"}, {"Warteschlange pausiert.", "キューを一時停止しました。"}}, "ja");
  // A form with a captured version: "1.0" lands behind the Russian wording unchanged.
  expect_renderings({{"Download-Engine bereit: 1.0", "Движок загрузки готов: 1.0"}}, "ru");
  expect_renderings({{"Einstellungen gespeichert.", "Ajustes guardados."}}, "es");
  // German keeps its catalogue wording; the noun follows the number.
  expect_renderings(
      {
          {"Warteschlange wird gestartet …", "Warteschlange wird vorbereitet …"},
          {"1 Eintrag erneut vorgemerkt.", "1 Eintrag erneut vorgemerkt."},
          {"2 Eintrag erneut vorgemerkt.", "2 Einträge erneut vorgemerkt."},
          {"Zur Warteschlange hinzugefügt: x", "Zur Warteschlange hinzugefügt: x"},
      },
      "de");
}

// Bracketed prefixes are set aside, the rest is matched as one message, and the prefixes go back
// in front exactly as they were. If the rest is unknown, the whole line comes out unchanged.
TEST(RuntimeTranslation, PrefixesWholeMessagesAndUnknownTexts) {
  // Spacing after a prefix survives, as the three spaces before "Start: x" show, and several
  // prefixes may follow one another. Empty brackets are no prefix, so "[] Warteschlange pausiert."
  // matches nothing. "Start: " fails because a captured part may not be empty, and "Import x"
  // because that form wants a number, as in "Import 12". The row ending in a line break guards the
  // end of the match: in a regular expression a plain "$" also matches just before a final newline
  // and would let it through.
  expect_renderings(
      {
          {"[12:00:01] Warteschlange abgeschlossen.", "[12:00:01] Queue completed."},
          {"[2026-01-02 10:00:00]   Start: x", "[2026-01-02 10:00:00]   Started: x"},
          {"[a] [b] Warteschlange pausiert.", "[a] [b] Queue paused."},
          {"[12:00:01] Unbekannte Meldung", "[12:00:01] Unbekannte Meldung"},
          {"[12:00:01]", "[12:00:01]"},
          {"[] Warteschlange pausiert.", "[] Warteschlange pausiert."},
          // Messages match as a whole, and captured text never spans lines.
          {"Warteschlange pausiert. ", "Warteschlange pausiert. "},
          {"Hinweis: Warteschlange abgeschlossen.", "Hinweis: Warteschlange abgeschlossen."},
          {"Start: ", "Start: "},
          {"Start: a\nb", "Start: a\nb"},
          {"[12:00:01] Start: a\nStart: b", "[12:00:01] Start: a\nStart: b"},
          {"Warteschlange abgeschlossen.\n", "Warteschlange abgeschlossen.\n"},
          {"Import x abgeschlossen: y", "Import x abgeschlossen: y"},
          {"Irgendetwas anderes", "Irgendetwas anderes"},
          {"", ""},
      },
      "en");
}

// Lines stored by older versions were UTF-8 read back as Windows-1252.
TEST(RuntimeTranslation, RepairsWronglyDecodedTextAndLeavesCorrectTextAlone) {
  // The repair has to come before matching, since "nÃ¤chsten" would never equal the German key.
  // "ü" is the bytes C3 BC in UTF-8, which Windows-1252 reads as "Ã¼"; turning the characters back
  // into bytes and decoding them as UTF-8 undoes that, and a second round undoes a double fault.
  // It is all or nothing: in "Fertig: Ã¼ber 日本" the Japanese has no Windows-1252 byte, so even
  // "Ã¼" stays, yet the prefix is still translated. "façade" stays because E7 followed by a plain
  // "a" is not valid UTF-8.
  expect_renderings(
      {
          {"Fertig: Ã¼ber", "Completed: über"},
          {"Warteschlange sucht den nÃ¤chsten Download â€¦", "Queue is looking for the next download …"},
          {"Schon vorhanden â€“ Ã¼bersprungen: x", "Already present — skipped: x"},
          {"Fertig: ÃƒÂ¼ber", "Completed: über"},                           // decoded wrongly twice
          {"Fertig: Ãœberblick", "Completed: Überblick"},                   // 0x9C maps to "œ" in Windows-1252
          {"Fertig: Ã¼ber \xEF\xBF\xBD", "Completed: Ã¼ber \xEF\xBF\xBD"},  // U+FFFD has no Windows-1252 byte
          {"Fertig: Ã¼ber 日本", "Completed: Ã¼ber 日本"},                  // nor has Japanese
          {"Fertig: Ã", "Completed: Ã"},                                    // a cut-off sequence is not UTF-8
          {"Fertig: Â x", "Completed: Â x"},                                // "Â " is not valid UTF-8
          {"Fertig: 音楽", "Completed: 音楽"},
          {"Fertig: Песня", "Completed: Песня"},
          {"Fertig: façade — naïve", "Completed: façade — naïve"},
      },
      "en");
  // Separate from Rendering because these rows go to repair_encoding alone, with no language and
  // no message form involved.
  struct Case {
    const char* stored;
    // Equal to the stored text where the repair must keep its hands off.
    const char* repaired;
  };
  // "â‚¬" gives the bytes E2 82 AC, which are "€". "Ã¢â‚¬â€œ" needs two rounds: its eight
  // characters become the three "â€“"-style characters whose bytes E2 80 93 then decode to "–". In
  // "Ã©tÃ© Ã© Ã" the lone last "Ã" is an unfinished sequence, so the valid pairs before it stay
  // too. The last row differs from the "ÃŸ" in the first: byte 9F stands for "Ÿ", not for U+009F,
  // and mapping that control character straight to 9F would wrongly produce "ß".
  const std::vector<Case> cases = {
      {"Ã¤Ã¶Ã¼ÃŸ", "äöüß"},
      {"â‚¬ 5", "€ 5"},
      {"ðŸŽµ Ã¼", "\xF0\x9F\x8E\xB5 ü"},  // a character outside the basic plane
      {"Ã¢â‚¬â€œ", "–"},
      {"Â©", "©"},
      {"é", "é"},
      {"Ã©tÃ© Ã© Ã", "Ã©tÃ© Ã© Ã"},
      {"Crème brûlée à château", "Crème brûlée à château"},  // "â" here is a real letter
      {"Ã\xC2\x9F", "Ã\xC2\x9F"},                            // U+009F is not a Windows-1252 character
  };
  for (const Case& c : cases) {
    // The stored text is added to the failure message because the repaired one alone would not
    // show which row it came from.
    EXPECT_EQ(repair_encoding(QString::fromUtf8(c.stored)).toStdString(), std::string(c.repaired)) << c.stored;
  }
}

}  // namespace
}  // namespace velmora
