/*
 * Asks whether an engine update should be installed now, and prepares release texts and updater
 * messages for display. The dialog starts from the answer "later" and records a click in result_
 * before it closes, so only the install button yields "now". The free functions keep no changing
 * state: one filters and shortens notes, one turns an address into a link or nothing, and one maps
 * German updater messages to English, trying exact texts before prefixes.
 */
#include "ui/update_prompt_dialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <utility>

#include "ui/i18n/i18n.h"
#include "updates/app_updater.h"

namespace velmora {

UpdatePromptDialog::UpdatePromptDialog(const QString& current_version, const QString& latest_version,
                                       const QString& component_name, const QString& release_notes, QWidget* parent)
    : QDialog(parent) {
  setWindowTitle(QStringLiteral("Update verfügbar"));
  setModal(true);
  setMinimumWidth(460);
  auto* layout = new QVBoxLayout(this);
  auto* heading = new QLabel(QStringLiteral("Update für ") + component_name + QStringLiteral(" verfügbar"), this);
  heading->setObjectName(QStringLiteral("sectionTitle"));
  heading->setWordWrap(true);
  // Without this, Qt's automatic format detection could render markup in the component name. The
  // labels below need it for the versions and notes.
  heading->setTextFormat(Qt::PlainText);
  const QString unknown = QStringLiteral("unbekannt");
  // Both versions go into one arg call, which fills the placeholders in a single pass, so a "%2"
  // inside the first version would stay as text.
  message_ = new QLabel(QStringLiteral("Installiert: %1\nVerfügbar: %2\n\nDas Update wird erst zwischen zwei "
                                       "Downloads installiert. Du kannst es auch später über die Einstellungen "
                                       "nachholen.")
                            .arg(current_version.isEmpty() ? unknown : current_version,
                                 latest_version.isEmpty() ? unknown : latest_version),
                        this);
  message_->setWordWrap(true);
  message_->setTextFormat(Qt::PlainText);
  layout->addWidget(heading);
  layout->addWidget(message_);
  const QString notes = plain_release_notes(release_notes);
  // Without notes no label is created and notes_label() stays null, so callers must check it.
  if (!notes.isEmpty()) {
    notes_ = new QLabel(notes, this);
    notes_->setObjectName(QStringLiteral("mutedLabel"));
    notes_->setWordWrap(true);
    notes_->setTextFormat(Qt::PlainText);
    layout->addWidget(notes_);
  }
  auto* buttons = new QDialogButtonBox(this);
  QPushButton* later = buttons->addButton(QStringLiteral("Später"), QDialogButtonBox::RejectRole);
  QPushButton* now =
      buttons->addButton(QStringLiteral("Jetzt herunterladen & installieren"), QDialogButtonBox::AcceptRole);
  // The action is set before reject, because reject lets exec return. Escape skips this handler,
  // but the default action already is "later".
  connect(later, &QPushButton::clicked, this, [this] {
    result_.action = QStringLiteral("later");
    reject();
  });
  connect(now, &QPushButton::clicked, this, [this] {
    result_.action = QStringLiteral("now");
    accept();
  });
  layout->addWidget(buttons);
}

QString plain_release_notes(const QString& notes) {
  QString text;
  text.reserve(std::min<qsizetype>(notes.size(), MAX_RELEASE_NOTES_CHARS + 1));
  for (const QChar c : notes) {
    // Line feed and tab are kept although they are control characters; a carriage return is
    // dropped, so CRLF becomes LF. Dropping format characters removes invisible marks such as
    // direction overrides, which could reorder the visible text.
    if (c == u'\n' || c == u'\t' || !(c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)) {
      text.append(c);
    }
  }
  text = text.trimmed();
  // The limit counts what is left after filtering and trimming. 5000 characters become the first
  // 4000, trimmed again, plus two for " …", so the result can reach 4002.
  if (text.size() > MAX_RELEASE_NOTES_CHARS) text = text.left(MAX_RELEASE_NOTES_CHARS).trimmed() + QStringLiteral(" …");
  return text;
}

std::optional<QUrl> release_page_link(const QString& address) {
  const QString trimmed = address.trimmed();
  if (trimmed.isEmpty() || !is_trusted_download_address(trimmed, ReleaseChannel{}.download_origin)) return std::nullopt;
  // Strict mode refuses a malformed address instead of repairing it, so the link keeps to the text
  // that was checked above.
  const QUrl url(trimmed, QUrl::StrictMode);
  if (!url.isValid()) return std::nullopt;
  return url;
}

QString translate_updater_error(const QString& message, const QString& language_preference) {
  if (resolved_language(language_preference) != QLatin1String("en")) return message;
  static const std::pair<const char*, const char*> exact[] = {
      {"Der öffentliche Release-Kanal wurde noch nicht veröffentlicht.",
       "The public release channel has not been published yet."},
      {"Das GitHub-Release enthält keine Versionsnummer.", "The GitHub release does not contain a version number."},
      {"Die SHA-256-Prüfsumme stimmt nicht. Das Update wurde verworfen.",
       "The SHA-256 checksum does not match. The update was discarded."},
      {"Das verifizierte Updatepaket wurde nicht gefunden.", "The verified update package could not be found."},
      {"Das portable Update ist kein ZIP-Paket.", "The portable update is not a ZIP package."},
      {"Portable Updates können nur aus der installierten Anwendung gestartet werden.",
       "Portable updates can only be started from the installed application."},
      {"Der öffentliche GitHub-Release-Kanal ist noch nicht eingerichtet.",
       "The public GitHub release channel has not been configured yet."},
      {"Der konfigurierte GitHub-Release-Kanal ist ungültig.", "The configured GitHub release channel is invalid."},
  };
  // The German texts must equal the updater's wording exactly; a reworded sentence falls through
  // and is shown in German.
  for (const auto& [german, english] : exact) {
    if (message == QString::fromUtf8(german)) return QString::fromUtf8(english);
  }
  static const std::pair<const char*, const char*> prefixes[] = {
      {"GitHub antwortete mit HTTP ", "GitHub responded with HTTP "},
      {"Der GitHub-Release-Kanal konnte nicht erreicht werden: ", "Could not reach the GitHub release channel: "},
      {"Update-Download fehlgeschlagen: ", "Update download failed: "},
      {"Unvollständiger Download: ", "Incomplete download: "},
      {"Installer konnte nicht gestartet werden: ", "Could not start the installer: "},
      {"Update-Helfer konnte nicht gestartet werden: ", "Could not start the update helper: "},
  };
  for (const auto& [german, english] : prefixes) {
    const QString prefix = QString::fromUtf8(german);
    // The variable tail is kept as it is: "GitHub antwortete mit HTTP 404" becomes "GitHub
    // responded with HTTP 404".
    if (message.startsWith(prefix)) return QString::fromUtf8(english) + message.mid(prefix.size());
  }
  const QString no_package = QStringLiteral(" enthält kein passendes Windows-");
  if (message.startsWith(QLatin1String("Release ")) && message.contains(no_package)) {
    // The variable parts sit between the fixed ones, so those are replaced in place: "Release 1.4
    // enthält kein passendes Windows-x64-Paket." becomes "Release 1.4 does not contain a matching
    // Windows-x64 package."
    QString text = message;
    text.replace(no_package, QStringLiteral(" does not contain a matching Windows-"));
    text.replace(QStringLiteral("-Paket."), QStringLiteral(" package."));
    return text;
  }
  const QString no_digest = QStringLiteral(" fehlt eine gültige SHA-256-Prüfsumme.");
  if (message.startsWith(QLatin1String("Für ")) && message.contains(no_digest)) {
    const qsizetype end = message.indexOf(no_digest);
    return message.mid(4, end - 4) + QStringLiteral(" does not have a valid SHA-256 checksum.");
  }
  return message;
}

}  // namespace velmora
