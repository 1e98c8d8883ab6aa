/*
 * Finds the space of the drive behind a folder, formats byte counts, and shows both in a small
 * indicator. The indicator does not measure: set_path forgets the old answer, refresh only emits a
 * signal, and the owner brings the result to show_space. render then picks the text from the path,
 * the answer and the language.
 */
#include "ui/disk_space.h"

#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStorageInfo>
#include <cmath>

#include "ui/i18n/i18n.h"
#include "ui/widgets.h"

namespace velmora {

std::optional<DiskSpaceInfo> disk_space_for_path(const QString& path) {
  QString expanded = path.trimmed();
  if (expanded.isEmpty()) return std::nullopt;
  // Only a bare "~" or a leading "~/" means the home folder: "~/Music" becomes the home path plus
  // "/Music", while "~name" stays an ordinary relative name.
  if (expanded == QLatin1String("~") || expanded.startsWith(QLatin1String("~/"))) {
    expanded = QDir::homePath() + expanded.mid(1);
  }
  // Absolute, with links resolved where they exist, without requiring the
  // folder to exist: a download folder that has not been created yet still
  // shows the space of its drive.
  QString resolved = QDir::cleanPath(QFileInfo(expanded).absoluteFilePath());
  // Empty when the path does not exist; the cleaned absolute path is kept then.
  const QString canonical = QFileInfo(resolved).canonicalFilePath();
  if (!canonical.isEmpty()) resolved = canonical;

  QString existing = resolved;
  // Climbs to the nearest existing folder: for /data/a/b with only /data present it tests b, a and
  // then /data. A path naming a file ends at its folder. The root is its own parent, which ends
  // the loop.
  while (!QFileInfo(existing).isDir()) {
    const QString parent = QFileInfo(existing).dir().absolutePath();
    if (parent == existing) break;
    existing = parent;
  }
  if (!QFileInfo(existing).isDir()) return std::nullopt;
  QStorageInfo storage(existing);
  if (!storage.isValid() || !storage.isReady()) return std::nullopt;
  const qint64 total = storage.bytesTotal();
  const qint64 free = storage.bytesAvailable();
  if (total < 0 || free < 0) return std::nullopt;
  // The path is the folder asked about, not the parent that was measured.
  return DiskSpaceInfo{resolved, total, free};
}

QString format_bytes(double count) {
  static const char* const units[] = {"B", "KB", "MB", "GB", "TB", "PB"};
  // NaN, infinite and negative counts become 0. The fraction is dropped before the unit is chosen,
  // so 1023.9 gives "1023 B".
  double value = std::isfinite(count) ? std::max(0.0, std::trunc(count)) : 0.0;
  int unit = 0;
  // Each step divides by 1024: 1536 becomes 1.5 with unit 1, "1.5 KB". The bound of 5 is the last
  // index of the table, so larger values stay in PB.
  while (value >= 1024.0 && unit < 5) {
    value /= 1024.0;
    ++unit;
  }
  if (unit == 0) return QStringLiteral("%1 B").arg(static_cast<qint64>(value));
  return QStringLiteral("%1 %2").arg(QString::number(value, 'f', 1), QLatin1String(units[unit]));
}

DiskSpaceWidget::DiskSpaceWidget(const QString& path, QWidget* parent) : QWidget(parent) {
  layout_ = new QHBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(6);
  label_ = new QLabel(QStringLiteral("Freier Speicher: Speicherort auswählen"), this);
  label_->setObjectName(QStringLiteral("diskSpaceLabel"));
  label_->setTextFormat(Qt::PlainText);
  refresh_button_ = new QPushButton(QStringLiteral("Aktualisieren"), this);
  refresh_button_->setObjectName(QStringLiteral("secondaryButton"));
  refresh_button_->setToolTip(QStringLiteral("Freien Speicher erneut prüfen"));
  layout_->addWidget(label_, 1);
  layout_->addWidget(refresh_button_);
  connect(refresh_button_, &QPushButton::clicked, this, [this] { refresh(); });
  // The label keeps its first text until show_space delivers an answer for this path.
  if (!path.trimmed().isEmpty()) set_path(path);
}

void DiskSpaceWidget::set_path(const QString& path) {
  const QString trimmed = path.trimmed();
  // Setting the same folder again keeps the answer already shown.
  if (trimmed == path_) return;
  path_ = trimmed;
  info_.reset();
  answered_ = false;
  render();
}

void DiskSpaceWidget::set_language(const QString& language) {
  language_ = language;
  language_set_ = true;
  refresh_button_->setText(translate(QStringLiteral("disk.refresh"), language_));
  refresh_button_->setToolTip(translate(QStringLiteral("disk.refresh.tooltip"), language_));
  render();
}

void DiskSpaceWidget::show_space(const QString& path, const std::optional<DiskSpaceInfo>& info) {
  // A measurement may finish after the folder has changed; its late answer must not appear under
  // the new folder.
  if (path.trimmed() != path_) return;
  info_ = info;
  answered_ = true;
  render();
}

void DiskSpaceWidget::refresh() {
  Q_EMIT refresh_requested();
}

void DiskSpaceWidget::render() {
  // Until a language is chosen the indicator speaks German, like the rest of
  // the window before its first retranslation.
  const QString language = language_set_ ? language_ : QStringLiteral("de");
  // While the answer is on its way the old text stays rather than claiming
  // the folder is unavailable.
  if (!path_.isEmpty() && !answered_) return;
  // Reached without a path, or with an answer that holds no figures; the path tells the two apart.
  if (!info_) {
    label_->setText(
        translate(path_.isEmpty() ? QStringLiteral("disk.choose") : QStringLiteral("disk.unavailable"), language));
    label_->setToolTip(QString());
    return;
  }
  const QString free_text = format_bytes(static_cast<double>(info_->free_bytes));
  label_->setText(translate(QStringLiteral("disk.free"), language,
                            {{QStringLiteral("free"), free_text}, {QStringLiteral("percent"), info_->free_percent()}}));
  label_->setToolTip(
      plain_tooltip(translate(QStringLiteral("disk.tooltip"), language,
                              {{QStringLiteral("path"), info_->path},
                               {QStringLiteral("free"), free_text},
                               {QStringLiteral("total"), format_bytes(static_cast<double>(info_->total_bytes))}})));
}

void DiskSpaceWidget::add_action_before_refresh(QWidget* widget) {
  // The widget takes the button's index and pushes the button to the right, so several added
  // widgets stand in the order of the calls.
  layout_->insertWidget(layout_->indexOf(refresh_button_), widget);
}

}  // namespace velmora
