/*
 * Builds the form that turns a link or search text, a media kind and a format into a download
 * request. It has a compact and a detailed layout; the detailed selectors hold the choice and the
 * compact ones mirror it. submit reads that choice and hands the request on by signal, either as a
 * live capture or as a queue entry. The output folder comes in through set_output_folder, which
 * also starts the measurement that feeds both disk indicators.
 */
#include "ui/download_form.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QVBoxLayout>

#include "base/text.h"
#include "ui/disk_space.h"
#include "ui/i18n/i18n.h"
#include "ui/widgets.h"

namespace velmora {

namespace window {

// These texts are both what the list shows and what the request carries, so they are not
// translated. The first entry is the fallback when a wanted format is not found.
const QStringList AUDIO_FORMATS = {QStringLiteral("BEST"),   QStringLiteral("MP3"),  QStringLiteral("M4A"),
                                   QStringLiteral("AAC"),    QStringLiteral("OPUS"), QStringLiteral("OGG"),
                                   QStringLiteral("VORBIS"), QStringLiteral("FLAC"), QStringLiteral("ALAC"),
                                   QStringLiteral("WAV")};
const QStringList VIDEO_QUALITIES = {QStringLiteral("240p"), QStringLiteral("360p"), QStringLiteral("480p"),
                                     QStringLiteral("720p"), QStringLiteral("1080p")};

}  // namespace window

namespace {

// The kind is read from the item data, because the visible text is translated. The order is fixed:
// retranslate writes the audio text to item 0 and the video text to item 1.
QComboBox* make_media_selector(QWidget* parent) {
  auto* selector = new QComboBox(parent);
  selector->addItem(QStringLiteral("Audio"), QStringLiteral("audio"));
  selector->addItem(QStringLiteral("Video"), QStringLiteral("video"));
  return selector;
}

ContainedComboBox* make_format_selector(QWidget* parent) {
  auto* selector = new ContainedComboBox(parent);
  selector->setMaxVisibleItems(12);
  // The scroll bar policy is set only if the popup really is a list view; another view is left as
  // it is.
  if (auto* view = qobject_cast<QListView*>(selector->view())) {
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  }
  return selector;
}

}  // namespace

DownloadForm::DownloadForm(LiveLinkDetector detector, std::function<void(const QString&)> show_status,
                           FreeSpaceSource free_space, QWidget* parent)
    : QGroupBox(parent), detector_(std::move(detector)), show_status_(std::move(show_status)) {
  free_space_ = new FreeSpaceProbe(std::move(free_space), this);
  // The order matters: connect_controls needs the widgets that build creates, and filling the
  // lists before anything is connected sets off no handlers.
  build();
  connect_controls();
  set_expanded(false);
}

void DownloadForm::build() {
  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(9);

  auto* compact_row = new QHBoxLayout();
  compact_row->setSpacing(10);
  url_label_ = new QLabel(this);
  source_field_ = new QLineEdit(this);
  source_field_->setMinimumWidth(360);
  source_field_->setClearButtonEnabled(true);
  compact_add_button_ = new QPushButton(this);
  compact_add_button_->setObjectName(QStringLiteral("primaryButton"));
  compact_row->addWidget(url_label_);
  compact_row->addWidget(source_field_, 1);
  // This button sits in the row that both layouts share, so set_expanded has to hide it separately
  // when the details bring their own.
  compact_row->addWidget(compact_add_button_);
  layout->addLayout(compact_row);

  compact_options_ = new QWidget(this);
  auto* options = new QHBoxLayout(compact_options_);
  options->setContentsMargins(0, 0, 0, 0);
  options->setSpacing(10);
  compact_download_label_ = new QLabel(compact_options_);
  compact_media_selector_ = make_media_selector(compact_options_);
  compact_media_selector_->setMinimumWidth(104);
  compact_media_selector_->setMaximumWidth(180);
  compact_format_label_ = new QLabel(compact_options_);
  compact_format_selector_ = make_format_selector(compact_options_);
  compact_format_selector_->setMinimumWidth(118);
  compact_format_selector_->setMaximumWidth(210);
  compact_storage_label_ = new QLabel(compact_options_);
  compact_disk_space_ = new DiskSpaceWidget(QString(), compact_options_);
  compact_import_button_ = new QPushButton(compact_options_);
  compact_import_button_->setObjectName(QStringLiteral("secondaryButton"));
  compact_disk_space_->add_action_before_refresh(compact_import_button_);
  options->addWidget(compact_download_label_);
  options->addWidget(compact_media_selector_);
  options->addWidget(compact_format_label_);
  options->addWidget(compact_format_selector_);
  options->addWidget(compact_storage_label_);
  options->addWidget(compact_disk_space_, 1);
  layout->addWidget(compact_options_);

  details_ = new QWidget(this);
  auto* grid = new QGridLayout(details_);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setHorizontalSpacing(10);
  grid->setVerticalSpacing(9);
  download_label_ = new QLabel(details_);
  media_selector_ = make_media_selector(details_);
  format_label_ = new QLabel(details_);
  format_selector_ = make_format_selector(details_);
  add_button_ = new QPushButton(details_);
  add_button_->setObjectName(QStringLiteral("primaryButton"));
  add_button_->setDefault(true);
  storage_label_ = new QLabel(details_);
  disk_space_ = new DiskSpaceWidget(QString(), details_);
  import_button_ = new QPushButton(details_);
  import_button_->setObjectName(QStringLiteral("secondaryButton"));
  disk_space_->add_action_before_refresh(import_button_);
  grid->addWidget(download_label_, 0, 0);
  grid->addWidget(media_selector_, 0, 1);
  grid->addWidget(format_label_, 0, 2);
  grid->addWidget(format_selector_, 0, 3);
  grid->addWidget(add_button_, 0, 4);
  grid->addWidget(storage_label_, 1, 0);
  // Spans columns 1 to 4, below both selectors and the add button.
  grid->addWidget(disk_space_, 1, 1, 1, 4);
  // Spare width is shared 2 to 1 between the media and the format selector.
  grid->setColumnStretch(1, 2);
  grid->setColumnStretch(3, 1);
  layout->addWidget(details_);

  // The output folder is not edited here: it is the settings' download
  // folder, kept in a hidden field that also drives both indicators.
  folder_field_ = new QLineEdit(this);
  folder_field_->setVisible(false);

  // First fill: no format is remembered yet, so both lists start at the first audio entry, BEST.
  refresh_format_lists();
  style_combo_popup(format_selector_);
  style_combo_popup(compact_format_selector_);
  // Runs once per start and collapses the form 3 seconds after a request was handed on, unless new
  // text stops it.
  collapse_timer_.setSingleShot(true);
  collapse_timer_.setInterval(3000);
}

void DownloadForm::connect_controls() {
  // One measurement feeds both indicators; either refresh button asks again.
  connect(free_space_, &FreeSpaceProbe::answered, this,
          [this](const QString& path, const std::optional<DiskSpaceInfo>& info) {
            disk_space_->show_space(path, info);
            compact_disk_space_->show_space(path, info);
          });
  // Both indicators ask with the hidden field's text rather than their own path; set_output_folder
  // gives all three the same folder.
  for (DiskSpaceWidget* indicator : {disk_space_, compact_disk_space_}) {
    connect(indicator, &DiskSpaceWidget::refresh_requested, this,
            [this] { free_space_->request(folder_field_->text().trimmed()); });
  }
  connect(add_button_, &QPushButton::clicked, this, [this] { guarded([this] { submit(); }); });
  connect(compact_add_button_, &QPushButton::clicked, this, [this] { guarded([this] { submit(); }); });
  connect(source_field_, &QLineEdit::returnPressed, this, [this] { guarded([this] { submit(); }); });
  // Text that is more than blanks opens the details at once and cancels a pending collapse.
  // Emptying the field by hand does not start the timer, so the details stay open.
  connect(source_field_, &QLineEdit::textChanged, this, [this](const QString& text) {
    if (!text.trimmed().isEmpty()) {
      collapse_timer_.stop();
      set_expanded(true);
    }
  });
  connect(&collapse_timer_, &QTimer::timeout, this, [this] {
    // Checked again when the timer fires; a field holding only blanks counts as empty and
    // collapses.
    if (source_field_->text().trimmed().isEmpty()) set_expanded(false);
  });
  connect(import_button_, &QPushButton::clicked, this, [this] { Q_EMIT import_clicked(); });
  connect(compact_import_button_, &QPushButton::clicked, this, [this] { Q_EMIT import_clicked(); });

  // Two selectors, one choice: the compact ones follow the full ones, and a
  // copy back never echoes.
  connect(compact_media_selector_, &QComboBox::currentIndexChanged, this, [this](int) {
    // Matched by item data, so the translated texts play no part. Changing the full selector runs
    // its own handler, which rebuilds both format lists; the index comparison ends the round trip.
    const int index = media_selector_->findData(compact_media_selector_->currentData());
    if (index >= 0 && index != media_selector_->currentIndex()) media_selector_->setCurrentIndex(index);
  });
  connect(media_selector_, &QComboBox::currentIndexChanged, this, [this](int) { refresh_format_lists(); });
  // An empty text appears while a list is being cleared and is no choice. Setting the full
  // selector runs the handler below, which finds the compact one already in place.
  connect(compact_format_selector_, &QComboBox::currentTextChanged, this, [this](const QString& text) {
    if (!text.isEmpty() && text != format_selector_->currentText()) select_format(text);
  });
  connect(format_selector_, &QComboBox::currentTextChanged, this, [this](const QString& text) {
    // Without the blocker the compact selector would report this copy as a new choice.
    const QSignalBlocker blocker(compact_format_selector_);
    const int index = compact_format_selector_->findText(text);
    if (index >= 0) compact_format_selector_->setCurrentIndex(index);
  });
}

// Exceptions must not escape into Qt's event loop, so each submit runs through here and a failure
// becomes a status text. show_status_ is called without a test, so the form has to be given one.
void DownloadForm::guarded(const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& error) {
    show_status_(QString::fromUtf8(error.what()));
  } catch (...) {
    show_status_(QStringLiteral("Unbekannter Fehler"));
  }
}

window::DownloadRequest DownloadForm::current_request() const {
  // Reading the full selectors is enough in both layouts, since each compact change has already
  // been copied to them.
  return window::DownloadRequest{source_field_->text().trimmed(), media_type(), format_selector_->currentText(),
                                 folder_field_->text().trimmed()};
}

QString DownloadForm::media_type() const {
  // Whatever is not "video", a missing selection included, counts as audio.
  return media_selector_->currentData().toString() == QLatin1String("video") ? QStringLiteral("video")
                                                                             : QStringLiteral("audio");
}

void DownloadForm::submit() {
  const window::DownloadRequest request = current_request();
  if (request.source.isEmpty()) {
    show_status_(QStringLiteral("Bitte zuerst eine YouTube-URL oder einen Suchbegriff eingeben."));
    source_field_->setFocus();
    return;
  }
  // Live captures do not use the form's output folder, so they are
  // recognised before the folder is checked.
  if (const std::optional<QString> live_link = detector_ ? detector_(request.source) : std::nullopt) {
    // The request goes along unchanged and its folder may be empty. The source field is not
    // cleared on this path by submit itself.
    Q_EMIT live_capture_requested(*live_link, request);
    return;
  }
  if (request.output_folder.isEmpty()) {
    show_status_(QStringLiteral("Bitte einen Download-Ordner auswählen."));
    folder_field_->setFocus();
    return;
  }
  // The request is a copy made at the start, so clearing the field afterwards does not change what
  // was handed on.
  Q_EMIT add_requested(request);
  clear_after_hand_on();
}

void DownloadForm::clear_after_hand_on() {
  // Clearing reports an empty text, which neither expands the form nor stops the timer started
  // next.
  source_field_->clear();
  collapse_timer_.start();
}

void DownloadForm::set_output_folder(const QString& folder) {
  folder_field_->setText(folder);
  // The indicators learn the folder before the measurement is requested, because show_space
  // ignores an answer for any path other than the current one.
  disk_space_->set_path(folder);
  compact_disk_space_->set_path(folder);
  free_space_->request(folder.trimmed());
}

void DownloadForm::apply_startup_choice(const Settings& settings) {
  {
    // With both selectors blocked no handler runs halfway through, so the lists are refreshed by
    // hand below and the compact format is copied at the end. The blocker inside
    // refresh_format_lists restores the blocked state it found, so the format selector stays
    // silent for the whole block.
    const QSignalBlocker media(media_selector_);
    const QSignalBlocker format(format_selector_);
    const bool video = case_fold(settings.startup_media_kind) == QLatin1String("video");
    media_selector_->setCurrentIndex(
        media_selector_->findData(video ? QStringLiteral("video") : QStringLiteral("audio")));
    refresh_format_lists();
    QString wanted;
    if (video) {
      // A startup kind of video with the option "none" or an empty one still needs a quality, and
      // takes 1080p.
      wanted = settings.video_option == QLatin1String("none") || settings.video_option.isEmpty()
                   ? QStringLiteral("1080p")
                   : settings.video_option;
    } else {
      QString audio = settings.audio_option;
      // Null and empty differ here: a null option takes the default format, while an empty one
      // skips it and becomes "best". The list holds capitals, so "mp3" is looked up as "MP3".
      if (audio.isNull()) audio = settings.default_format;
      if (audio.isEmpty()) audio = QStringLiteral("best");
      wanted = audio.toUpper();
    }
    // A value the list does not hold (an audio option "none") leaves the
    // first entry selected.
    const int index = format_selector_->findText(wanted);
    format_selector_->setCurrentIndex(index >= 0 ? index : 0);
  }
  const QSignalBlocker blocker(compact_format_selector_);
  // refresh_format_lists gave both lists the same entries, so an index from one is valid in the
  // other.
  compact_format_selector_->setCurrentIndex(format_selector_->currentIndex());
}

void DownloadForm::retranslate(const QString& l) {
  setTitle(plain_title(translate(QStringLiteral("add_to_queue"), l)));
  for (QPushButton* button : {import_button_, compact_import_button_}) {
    button->setText(translate(QStringLiteral("import_txt"), l));
    button->setToolTip(translate(QStringLiteral("tooltip.import"), l));
  }
  add_button_->setText(translate(QStringLiteral("button.add_queue"), l));
  compact_add_button_->setText(translate(QStringLiteral("button.add_queue"), l));
  for (QComboBox* selector : {media_selector_, compact_media_selector_}) {
    // Only the visible text changes; the item data and the selected index stay, so no media
    // handler runs.
    selector->setItemText(0, translate(QStringLiteral("audio"), l));
    selector->setItemText(1, translate(QStringLiteral("video"), l));
  }
  source_field_->setPlaceholderText(translate(QStringLiteral("placeholder.search"), l));
  url_label_->setText(translate(QStringLiteral("label.url_search"), l));
  for (QLabel* label : {download_label_, compact_download_label_})
    label->setText(translate(QStringLiteral("label.download"), l));
  for (QLabel* label : {format_label_, compact_format_label_})
    label->setText(translate(QStringLiteral("format_quality"), l));
  for (QLabel* label : {storage_label_, compact_storage_label_})
    label->setText(translate(QStringLiteral("label.storage"), l));
  disk_space_->set_language(l);
  compact_disk_space_->set_language(l);
}

void DownloadForm::set_expanded(bool expanded) {
  expanded_ = expanded;
  // One of the two option areas is visible at a time, while the source row stays in both layouts.
  compact_options_->setVisible(!expanded);
  details_->setVisible(expanded);
  compact_add_button_->setVisible(!expanded);
}

void DownloadForm::refresh_format_lists() {
  // Taken before the list is cleared, to keep the choice if the new list has it. Switching from
  // video at 720p to audio finds no such entry and falls back to BEST.
  const QString remembered = format_selector_->currentText();
  const QStringList& entries = media_type() == QLatin1String("video") ? window::VIDEO_QUALITIES : window::AUDIO_FORMATS;
  {
    // Clearing and refilling passes through an empty and a first-entry state; blocked, neither
    // reaches the compact selector as a choice.
    const QSignalBlocker blocker(format_selector_);
    format_selector_->clear();
    format_selector_->addItems(entries);
    const int index = format_selector_->findText(remembered);
    format_selector_->setCurrentIndex(index >= 0 ? index : 0);
  }
  {
    const QSignalBlocker media_blocker(compact_media_selector_);
    // Blocked as well, because the media handler of the compact selector would otherwise answer
    // this copy.
    compact_media_selector_->setCurrentIndex(compact_media_selector_->findData(media_selector_->currentData()));
  }
  const QSignalBlocker blocker(compact_format_selector_);
  compact_format_selector_->clear();
  compact_format_selector_->addItems(entries);
  // The full selector was silent during its refill, so the compact one is brought in line here.
  compact_format_selector_->setCurrentIndex(format_selector_->currentIndex());
}

void DownloadForm::select_format(const QString& text) {
  // A text the current list does not hold changes nothing.
  const int index = format_selector_->findText(text);
  if (index >= 0 && index != format_selector_->currentIndex()) format_selector_->setCurrentIndex(index);
}

}  // namespace velmora
