#pragma once

// The question whether an available engine update is installed now, and the
// helpers that make release texts safe to show: the release answer's notes
// and links are not covered by the signature, so notes are shown as plain,
// shortened text and only links to the release host ever reach the desktop.

#include <QDialog>
#include <QString>
#include <QUrl>
#include <optional>

class QLabel;

namespace velmora {

struct UpdatePromptResult {
  QString action = QStringLiteral("later");  // "now" or "later"
  bool install_now() const { return action == QLatin1String("now"); }
};

class UpdatePromptDialog : public QDialog {
  Q_OBJECT
 public:
  UpdatePromptDialog(const QString& current_version, const QString& latest_version,
                     const QString& component_name = QStringLiteral("Download-Engine"),
                     const QString& release_notes = QString(), QWidget* parent = nullptr);

  UpdatePromptResult update_result() const { return result_; }
  bool install_now() const { return result_.install_now(); }
  QLabel* message_label() const { return message_; }
  QLabel* notes_label() const { return notes_; }

 private:
  UpdatePromptResult result_;
  QLabel* message_ = nullptr;
  QLabel* notes_ = nullptr;
};

// Longest release note shown; the rest is cut with "…".
inline constexpr int MAX_RELEASE_NOTES_CHARS = 4000;

// Trimmed, without control characters other than line breaks and tabs, and
// cut to MAX_RELEASE_NOTES_CHARS.
QString plain_release_notes(const QString& notes);

// The release page as a link the desktop may open: an https address on the
// release host without user info; nothing for anything else.
std::optional<QUrl> release_page_link(const QString& address);

// An updater message in the interface language: unchanged unless the
// resolved language is English, where the known German messages are
// replaced by their English texts.
QString translate_updater_error(const QString& message, const QString& language_preference);

}  // namespace velmora
