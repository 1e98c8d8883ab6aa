/*
 * Builds a modal form for one TXT import and turns the user's choices into a download request. The
 * constructor seeds the widgets from the given defaults, and fill_formats rebuilds the format list
 * whenever the media kind changes. browse edits just the folder field, while confirm checks that
 * field, stores the request and closes the dialog. Until confirm succeeds the request stays empty,
 * so a cancelled dialog leaves nothing to read.
 */
#include "ui/txt_import_options_dialog.h"

#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/download_form.h"
#include "ui/i18n/i18n.h"

namespace velmora {

TxtImportOptionsDialog::TxtImportOptionsDialog(const QString& path, const window::DownloadRequest& defaults,
                                               const QString& language, QWidget* parent)
    : QDialog(parent), language_(language) {
  const auto tr = [&](const char* key) { return translate(QLatin1String(key), language_); };
  setWindowTitle(tr("import.options.title"));
  setModal(true);
  setMinimumWidth(520);
  auto* layout = new QVBoxLayout(this);
  auto* description = new QLabel(tr("import.options.description"), this);
  description->setWordWrap(true);
  layout->addWidget(description);
  auto* file = new QLabel(QFileInfo(path).fileName(), this);
  file->setObjectName(QStringLiteral("importOptionsFile"));
  file->setToolTip(path);
  layout->addWidget(file);

  auto* form = new QFormLayout();
  media_ = new QComboBox(this);
  media_->addItem(tr("media.audio"), QStringLiteral("audio"));
  media_->addItem(tr("media.video"), QStringLiteral("video"));
  // An unknown or blank media type gives -1 and falls back to entry 0, audio. " Video " is trimmed
  // and lowered first, so it still finds "video".
  const int start = media_->findData(defaults.media_type.trimmed().toLower());
  media_->setCurrentIndex(start < 0 ? 0 : start);
  form->addRow(tr("import.options.download"), media_);
  format_ = new QComboBox(this);
  format_label_ = new QLabel(this);
  form->addRow(format_label_, format_);
  auto* folder_row = new QHBoxLayout();
  folder_row->setSpacing(6);
  folder_ = new QLineEdit(defaults.output_folder, this);
  folder_->setClearButtonEnabled(true);
  auto* browse_button = new QPushButton(tr("button.browse"), this);
  folder_row->addWidget(folder_, 1);
  folder_row->addWidget(browse_button);
  form->addRow(tr("import.options.folder"), folder_row);
  layout->addLayout(form);
  auto* note = new QLabel(tr("import.options.note"), this);
  note->setObjectName(QStringLiteral("mutedLabel"));
  note->setWordWrap(true);
  layout->addWidget(note);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  auto* cancel = new QPushButton(tr("import.options.cancel"), this);
  auto* confirm_button = new QPushButton(tr("import.options.confirm"), this);
  confirm_button->setObjectName(QStringLiteral("primaryButton"));
  confirm_button->setDefault(true);
  buttons->addWidget(cancel);
  buttons->addWidget(confirm_button);
  layout->addLayout(buttons);

  // An audio start of "best" becomes MP3: a file import wants one format.
  QString preferred = defaults.format_or_quality.trimmed();
  if (media_->currentData().toString() == QLatin1String("audio") &&
      preferred.compare(QLatin1String("best"), Qt::CaseInsensitive) == 0)
    preferred = QStringLiteral("MP3");
  // Needs both combo boxes and the label in place. It runs before the connection below, so the
  // list is filled once during construction.
  fill_formats(preferred);
  // Hands the old choice on, so a name found in both lists survives the switch.
  connect(media_, &QComboBox::currentIndexChanged, this, [this] { fill_formats(format_->currentText()); });
  connect(browse_button, &QPushButton::clicked, this, [this] { browse(); });
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(confirm_button, &QPushButton::clicked, this, &TxtImportOptionsDialog::confirm);
}

void TxtImportOptionsDialog::fill_formats(const QString& wanted) {
  const bool audio = media_->currentData().toString() == QLatin1String("audio");
  format_label_->setText(
      translate(audio ? QStringLiteral("import.options.audio_format") : QStringLiteral("import.options.video_quality"),
                language_));
  const QStringList& entries = audio ? window::AUDIO_FORMATS : window::VIDEO_QUALITIES;
  // wanted survives the clear: the media handler passes the copy that currentText returns, not a
  // reference into the combo box.
  format_->clear();
  format_->addItems(entries);
  int index = -1;
  // Matching ignores case, so "mp3" selects an entry "MP3"; among duplicates the last one wins.
  for (int i = 0; i < entries.size(); ++i) {
    if (entries[i].compare(wanted, Qt::CaseInsensitive) == 0) index = i;
  }
  // No match, for example an audio format carried over to video: take BEST or 1080p. This lookup
  // is case-sensitive, and if it fails too, its -1 is raised to 0, the first entry.
  if (index < 0)
    index = std::max(0, static_cast<int>(entries.indexOf(audio ? QStringLiteral("BEST") : QStringLiteral("1080p"))));
  format_->setCurrentIndex(index);
}

void TxtImportOptionsDialog::browse() {
  const QString start = folder_->text().trimmed().isEmpty() ? QDir::home().filePath(QStringLiteral("Downloads"))
                                                            : folder_->text().trimmed();
  const QString chosen =
      QFileDialog::getExistingDirectory(this, translate(QStringLiteral("import.options.folder"), language_), start);
  // A cancelled picker returns an empty string, and the typed folder must then stay.
  if (!chosen.isEmpty()) folder_->setText(chosen);
}

void TxtImportOptionsDialog::confirm() {
  // Spaces alone count as no folder. The early return keeps the dialog open and selected_ unset.
  if (folder_->text().trimmed().isEmpty()) {
    QMessageBox::warning(this, translate(QStringLiteral("import.options.title"), language_),
                         translate(QStringLiteral("import.options.folder_required"), language_));
    return;
  }
  // The values are positional: empty source, media kind, format, folder. The kind comes from the
  // item data, not the translated label, so it does not depend on the language. It is stored
  // before accept, because accept lets exec return to a caller that may read it at once.
  selected_ = window::DownloadRequest{QString(), media_->currentData().toString(), format_->currentText(),
                                      folder_->text().trimmed()};
  accept();
}

}  // namespace velmora
