/*
 * Builds the pages of the settings dialog and reads their controls back into a
 * SettingsDialogValues. The editing pages fill their controls from a SettingsSource, which
 * supplies the record's default for a key the given map lacks; the log and about pages take their
 * data directly and have nothing to save. Combo boxes keep the settings value as item data beside
 * a translated label, and read_into copies that data, not the label. Signals carry effects that
 * happen before Save: scale and font previews, and the folder text from which the live page
 * derives its own paths. The log page polls its provider once a second.
 */
#include "ui/settings/settings_pages.h"

#include <QDir>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QTabWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "base/download_layout.h"
#include "base/version.h"
#include "engine/browser_auth.h"
#include "ui/i18n/i18n.h"
#include "ui/settings/settings_text.h"

namespace velmora {
namespace {

// Top margin in pixels shared by group_form and the about group, which builds its own layout; a
// change moves the first row of both.
constexpr int GROUP_TITLE_ROOM = 30;

// Group and tab titles read "&" as a mnemonic marker ("Interface & startup").
QString plain_title(const QString& text) {
  // "Interface & startup" becomes "Interface && startup", which Qt draws with one ampersand. A
  // single one would be swallowed as the shortcut marker.
  QString title = text;
  title.replace(QLatin1Char('&'), QLatin1String("&&"));
  return title;
}

// Stands in for a blank download folder, both as the start of the folder chooser and as the base
// of the live folders.
QString home_downloads_folder() {
  return QDir::home().filePath(QStringLiteral("Downloads"));
}

QVBoxLayout* page_layout(QWidget* page) {
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(12, 13, 12, 10);
  layout->setSpacing(12);
  return layout;
}

QFormLayout* group_form(QGroupBox* group, int row_spacing) {
  auto* form = new QFormLayout(group);
  // The dialog's style sheet gives group boxes no title margin: the first
  // row starts below the title instead of under it.
  form->setContentsMargins(14, GROUP_TITLE_ROOM, 14, 12);
  form->setHorizontalSpacing(16);
  form->setVerticalSpacing(row_spacing);
  form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  return form;
}

QLabel* hint_label(const QString& text, const QString& object_name = QStringLiteral("settingsHint")) {
  auto* label = new QLabel(text);
  label->setObjectName(object_name);
  label->setWordWrap(true);
  return label;
}

// Pairs a translated label with the untranslated value. For prefix "video" and value "720p", the
// label comes from the key "video.720p" while the stored data stays "720p".
std::vector<std::pair<QString, QVariant>> prefixed_choices(const QString& prefix, const QStringList& values,
                                                           const QString& language) {
  std::vector<std::pair<QString, QVariant>> choices;
  for (const QString& value : values) choices.emplace_back(choice_label(prefix, value, language), value);
  return choices;
}

}  // namespace

// ---------------------------------------------------------------------------

SettingsSource::SettingsSource(const QVariantMap& given)
    : given_(given), defaults_(settings_map(Settings::defaults())) {}

// A key that is present wins even when its value is empty or unusable; the defaults answer for
// absent keys. A key in neither map gives an invalid QVariant, which the numeric readers turn into
// their fallback.
QVariant SettingsSource::value(const QString& key) const {
  const auto found = given_.constFind(key);
  return found != given_.constEnd() ? *found : defaults_.value(key);
}

// Goes through double and cuts off the fraction, so a stored 2.7 gives 2. Text that is not a
// number, NaN and infinity give the fallback.
int SettingsSource::whole(const QString& key, int fallback) const {
  bool ok = false;
  const double number = value(key).toDouble(&ok);
  return ok && std::isfinite(number) ? static_cast<int>(number) : fallback;
}

// NaN and infinity convert with ok set, so the isfinite test is what keeps them away from the
// clamping and rounding done by callers.
double SettingsSource::number(const QString& key, double fallback) const {
  bool ok = false;
  const double number = value(key).toDouble(&ok);
  return ok && std::isfinite(number) ? number : fallback;
}

// Selects the value before returning, so handlers that callers connect afterwards do not run for
// the initial choice.
QComboBox* choice_box(const std::vector<std::pair<QString, QVariant>>& choices, const QVariant& value,
                      QWidget* parent) {
  auto* box = new QComboBox(parent);
  for (const auto& [label, stored] : choices) box->addItem(label, stored);
  select_choice(box, value);
  return box;
}

// Compares as text, so the number 0 matches a stored "0". The first match wins, and a value that
// matches nothing selects entry 0. The order of a choice list therefore decides its fallback: an
// unknown "video_option" ends at "none". An empty box stays without a selection.
void select_choice(QComboBox* box, const QVariant& value) {
  int index = 0;
  for (int i = 0; i < box->count(); ++i) {
    if (box->itemData(i).toString() == value.toString()) {
      index = i;
      break;
    }
  }
  box->setCurrentIndex(index);
}

QString choice_label(const QString& prefix, const QString& value, const QString& language) {
  const QString key = prefix + QLatin1Char('.') + value;
  const QString text = settings_translate(key, language);
  // Getting the key itself back counts as having no translation. The listed format names are then
  // shown in capitals, "flac" as "FLAC", and other values as stored, such as "720p". The list is
  // matched case-sensitively against the lower-case settings values.
  if (text != key) return text;
  static const QStringList upper = {QStringLiteral("mp3"),    QStringLiteral("ogg"),  QStringLiteral("opus"),
                                    QStringLiteral("vorbis"), QStringLiteral("flac"), QStringLiteral("m4a"),
                                    QStringLiteral("alac"),   QStringLiteral("aac"),  QStringLiteral("wav"),
                                    QStringLiteral("jpg"),    QStringLiteral("mkv"),  QStringLiteral("mp4"),
                                    QStringLiteral("ts")};
  return upper.contains(value) ? value.toUpper() : value;
}

// ---------------------------------------------------------------------------
// General

GeneralPage::GeneralPage(const SettingsSource& source, const QString& l, QWidget* parent) : QWidget(parent) {
  auto t = [&](const char* key) { return settings_translate(QString::fromLatin1(key), l); };
  QVBoxLayout* layout = page_layout(this);
  auto* group = new QGroupBox(plain_title(t("group.interface")), this);
  QFormLayout* form = group_form(group, 10);

  std::vector<std::pair<QString, QVariant>> languages;
  // Languages show the label of their table entry whatever the interface language is; the "system"
  // entry alone is translated.
  for (const LanguageOption& option : LANGUAGES) {
    languages.emplace_back(option.code == QLatin1String("system") ? t("system") : option.label, option.code);
  }
  language_box_ = choice_box(languages, source.text(QStringLiteral("language")), group);
  form->addRow(t("label.language"), language_box_);

  startup_ = choice_box({{t("label.audio"), QStringLiteral("audio")}, {t("label.video"), QStringLiteral("video")}},
                        source.text(QStringLiteral("startup_media_kind")), group);
  form->addRow(t("label.startup_mode"), startup_);

  auto* scale_row = new QWidget(group);
  auto* scale_layout = new QHBoxLayout(scale_row);
  scale_layout->setContentsMargins(0, 0, 0, 0);
  scale_ = new QSlider(Qt::Horizontal, scale_row);
  scale_->setRange(2, 50);
  scale_->setSingleStep(1);
  scale_->setPageStep(5);
  scale_label_ = new QLabel(scale_row);
  scale_label_->setMinimumWidth(46);
  scale_layout->addWidget(scale_, 1);
  scale_layout->addWidget(scale_label_);
  // The slider works in tenths, so its range 2 to 50 stands for 0.2 to 5.0. A stored 1.25 becomes
  // 12.5, rounds to 13 and is shown as 1.3. Clamping comes first, which brings a stored 9 down to
  // 5.0 and position 50.
  const double scale = std::clamp(source.number(QStringLiteral("ui_scale"), 1.0), 0.2, 5.0);
  scale_->setValue(static_cast<int>(std::lround(scale * 10)));
  // Called by hand because the slider is connected only below. With the connection made before
  // setValue, merely opening the dialog could send out a scale preview.
  show_scale(scale_->value());
  connect(scale_, &QSlider::valueChanged, this, [this](int value) {
    show_scale(value);
    Q_EMIT ui_scale_preview_changed(std::clamp(value / 10.0, 0.2, 5.0));
  });
  form->addRow(t("label.scale"), scale_row);

  font_ = choice_box({{t("font.small"), -1}, {t("font.standard"), 0}, {t("font.large"), 1}},
                     source.whole(QStringLiteral("font_size_step"), 0), group);
  form->addRow(t("label.font_size"), font_);
  diagnostic_font_ = choice_box({{t("font.very_small"), -2}, {t("font.small"), -1}, {t("font.standard"), 0}},
                                source.whole(QStringLiteral("diagnostic_font_size_step"), -1), group);
  form->addRow(t("label.diagnostic_font_size"), diagnostic_font_);
  // One handler serves both boxes and sends both steps together, so a receiver gets the complete
  // pair whichever box moved. It reads both members, so both boxes have to exist before either is
  // connected.
  for (QComboBox* box : {font_, diagnostic_font_}) {
    connect(box, &QComboBox::currentIndexChanged, this, [this] {
      Q_EMIT font_size_preview_changed(font_->currentData().toInt(), diagnostic_font_->currentData().toInt());
    });
  }

  reduce_ = new QCheckBox(t("label.reduce_animations"), group);
  reduce_->setToolTip(t("hint.reduce_animations"));
  reduce_->setChecked(source.flag(QStringLiteral("reduce_animations")));
  resume_ = new QCheckBox(t("label.resume"), group);
  resume_->setChecked(source.flag(QStringLiteral("resume_unfinished_on_start")));
  autostart_ = new QCheckBox(t("label.autostart"), group);
  autostart_->setChecked(source.flag(QStringLiteral("start_with_windows")));
  close_to_tray_ = new QCheckBox(t("label.close_to_tray"), group);
  close_to_tray_->setToolTip(t("hint.close_to_tray"));
  close_to_tray_->setChecked(source.flag(QStringLiteral("close_to_tray")));
  for (QCheckBox* box : {reduce_, resume_, autostart_, close_to_tray_}) form->addRow(box);

  // Without an update mode in the source, the plain flag decides: set means "automatic", unset
  // means "off". "notify" cannot come out of the flag. read_into writes both values, so they agree
  // after a save.
  QString mode = source.text(QStringLiteral("application_update_mode"));
  if (!source.has(QStringLiteral("application_update_mode"))) {
    mode = source.flag(QStringLiteral("check_for_updates_on_launch")) ? QStringLiteral("automatic")
                                                                      : QStringLiteral("off");
  }
  updates_ =
      choice_box(prefixed_choices(QStringLiteral("updates"),
                                  {QStringLiteral("automatic"), QStringLiteral("notify"), QStringLiteral("off")}, l),
                 mode, group);
  form->addRow(t("label.application_updates"), updates_);
  updates_warning_ = hint_label(t("warning.updates.off"), QStringLiteral("settingsWarning"));
  form->addRow(updates_warning_);
  auto refresh_warning = [this] {
    updates_warning_->setVisible(updates_->currentData().toString() == QLatin1String("off"));
  };
  connect(updates_, &QComboBox::currentIndexChanged, this, refresh_warning);
  // The connection reports later changes only, so the initial state is set here. The label has
  // already been added to the form by now; making a label without a parent visible would open it
  // as a window of its own.
  refresh_warning();
  form->addRow(hint_label(t("hint.updates.interval")));

  // The one text of this dialog from the main catalogue: the window's own
  // engine button reads the same.
  auto* engine = new QPushButton(translate(QStringLiteral("check_engine"), l), group);
  connect(engine, &QPushButton::clicked, this, &GeneralPage::engine_update_requested);
  form->addRow(engine);

  layout->addWidget(group);
  layout->addStretch(1);
}

// Takes slider tenths: 13 is shown as "1.3×". QString::number writes a point as the decimal
// separator in every locale.
void GeneralPage::show_scale(int slider_value) {
  const double scale = std::clamp(slider_value / 10.0, 0.2, 5.0);
  scale_label_->setText(QString::number(scale, 'f', 1) + QStringLiteral("×"));
}

void GeneralPage::read_into(SettingsDialogValues& v) const {
  v.language = language_box_->currentData().toString();
  v.startup_media_kind = startup_->currentData().toString();
  // The value returned is that of the slider, not the one that was loaded: a stored 1.25 comes
  // back as 1.3 even if the user did not touch it.
  v.ui_scale = std::round(scale_->value()) / 10.0;
  v.font_size_step = font_->currentData().toInt();
  v.diagnostic_font_size_step = diagnostic_font_->currentData().toInt();
  v.reduce_animations = reduce_->isChecked();
  v.resume_unfinished_on_start = resume_->isChecked();
  v.start_with_windows = autostart_->isChecked();
  v.close_to_tray = close_to_tray_->isChecked();
  v.application_update_mode = updates_->currentData().toString();
  // Derived from the mode instead of a control: "automatic" and "notify" give true, "off" gives
  // false. This keeps the flag usable for the fallback in the constructor.
  v.check_for_updates_on_launch = v.application_update_mode != QLatin1String("off");
}

// ---------------------------------------------------------------------------
// Downloads

DownloadsPage::DownloadsPage(const SettingsSource& source, const QString& l, QWidget* parent)
    : QWidget(parent), language_(l) {
  auto t = [&](const char* key) { return settings_translate(QString::fromLatin1(key), l); };
  QVBoxLayout* layout = page_layout(this);

  auto* location = new QGroupBox(plain_title(t("group.location")), this);
  QFormLayout* form = group_form(location, 10);
  auto* folder_row = new QWidget(location);
  auto* folder_layout = new QHBoxLayout(folder_row);
  folder_layout->setContentsMargins(0, 0, 0, 0);
  folder_ = new QLineEdit(source.text(QStringLiteral("download_directory")), folder_row);
  folder_->setPlaceholderText(t("dialog.choose_directory"));
  auto* browse = new QPushButton(t("button.browse"), folder_row);
  folder_layout->addWidget(folder_, 1);
  folder_layout->addWidget(browse);
  connect(browse, &QPushButton::clicked, this, &DownloadsPage::browse);
  // Emits the raw text on each edit, spaces and empty text included; LivePage::set_download_folder
  // does the trimming. The text loaded above causes no signal, because the connection is made
  // after it, and the live page reads its first folder from the source.
  connect(folder_, &QLineEdit::textChanged, this, [this](const QString& text) { Q_EMIT folder_changed(text); });
  form->addRow(t("label.directory"), folder_row);

  auto* concurrency_row = new QWidget(location);
  concurrency_row->setMinimumWidth(380);
  auto* concurrency_layout = new QHBoxLayout(concurrency_row);
  concurrency_layout->setContentsMargins(0, 0, 0, 0);
  concurrency_layout->setSpacing(10);
  auto* shell = new QWidget(concurrency_row);
  shell->setObjectName(QStringLiteral("caretSpinShell"));
  // The sizes belong together: 170 less a 1-pixel margin on each side leaves 168, which is the
  // field's 140 plus the arrow column's 28. In height, 38 leaves 36 for both. Changing one width
  // means changing the others.
  shell->setFixedSize(170, 38);
  auto* shell_layout = new QHBoxLayout(shell);
  shell_layout->setContentsMargins(1, 1, 1, 1);
  shell_layout->setSpacing(0);
  concurrent_ = new CaretSpinBox(shell);
  concurrent_->setFixedSize(140, 36);
  concurrent_->setSuffix(t("suffix.concurrent"));
  concurrent_->set_limits(1, 3);
  // A stored 8 becomes 3 and a stored 0 becomes 1; a value that is no number gives 1.
  concurrent_->setValue(std::clamp(source.whole(QStringLiteral("max_concurrent_downloads"), 1), 1, 3));
  concurrent_->set_arrow_tooltips(t("tooltip.concurrent.up"), t("tooltip.concurrent.down"));
  concurrent_->arrow_column()->setFixedSize(28, 36);
  shell_layout->addWidget(concurrent_);
  shell_layout->addWidget(concurrent_->arrow_column());
  QLabel* max_hint = hint_label(t("hint.concurrent.max"));
  max_hint->setMinimumWidth(150);
  max_hint->setMaximumWidth(190);
  concurrency_layout->addWidget(shell, 0, Qt::AlignTop);
  concurrency_layout->addWidget(max_hint, 0, Qt::AlignTop);
  concurrency_layout->addStretch(1);
  form->addRow(t("label.concurrent"), concurrency_row);

  global_ = new QCheckBox(t("label.global"), location);
  global_->setChecked(source.flag(QStringLiteral("use_global_download_settings")));
  form->addRow(global_);

  // Sign-in browsers: only those whose cookie store exists can be chosen.
  const QStringList available = available_cookie_browsers();
  // Without a detected default browser this is empty, and the automatic entry shows a dash in
  // place of a name.
  const QString detected = windows_default_browser().value_or(QString());
  cookies_ = new QComboBox(location);
  cookies_->addItem(settings_translate(QStringLiteral("cookies.auto"), l,
                                       {{QStringLiteral("browser"),
                                         detected.isEmpty() ? QStringLiteral("–") : browser_display_name(detected)}}),
                    QStringLiteral("auto"));
  cookies_->addItem(t("cookies.none"), QStringLiteral("none"));
  for (const QString& browser : SUPPORTED_BROWSERS) {
    if (available.contains(browser)) {
      cookies_->addItem(choice_label(QStringLiteral("cookies"), browser, l), browser);
    } else {
      cookies_->addItem(settings_translate(QStringLiteral("cookies.unavailable"), l,
                                           {{QStringLiteral("browser"), browser_display_name(browser)}}),
                        browser);
      // The default model of a QComboBox is a QStandardItemModel, so the cast succeeds here, and
      // count() - 1 is the row just added. Disabling stops the user from picking the entry, but
      // code could still select it, which is why the configured value is checked separately below.
      if (auto* model = qobject_cast<QStandardItemModel*>(cookies_->model())) {
        model->item(cookies_->count() - 1)->setEnabled(false);
      }
    }
  }
  QString configured = source.text(QStringLiteral("youtube_cookies_from_browser"));
  // A browser without an available cookie store, an unknown name and an empty text all turn into
  // "auto", and a save then writes "auto". "none" has to be exempted: it is no browser and would
  // otherwise change from "no cookies" to automatic choice.
  if (configured != QLatin1String("none") && !available.contains(configured)) configured = QStringLiteral("auto");
  select_choice(cookies_, configured);
  form->addRow(t("label.youtube_cookies"), cookies_);
  form->addRow(hint_label(t("hint.youtube_cookies")));

  access_mode_ = choice_box(
      prefixed_choices(QStringLiteral("youtube_access"), {QStringLiteral("manual"), QStringLiteral("stable")}, l),
      source.text(QStringLiteral("youtube_access_mode")), location);
  form->addRow(t("label.youtube_access_mode"), access_mode_);
  access_hint_ = hint_label(QString());
  form->addRow(access_hint_);
  // The profile box and its hint share one wrapper widget, so refresh_access_hints can hide or
  // show them as a unit.
  safe_profile_row_ = new QWidget(location);
  auto* safe_form = new QFormLayout(safe_profile_row_);
  safe_form->setContentsMargins(0, 0, 0, 0);
  safe_form->setHorizontalSpacing(16);
  safe_profile_ = choice_box(
      prefixed_choices(QStringLiteral("youtube_safe_profile"),
                       {QStringLiteral("balanced"), QStringLiteral("careful"), QStringLiteral("overnight")}, l),
      source.text(QStringLiteral("youtube_safe_profile")), safe_profile_row_);
  safe_form->addRow(t("label.youtube_safe_profile"), safe_profile_);
  safe_profile_hint_ = hint_label(QString());
  safe_form->addRow(safe_profile_hint_);
  form->addRow(safe_profile_row_);
  connect(access_mode_, &QComboBox::currentIndexChanged, this, &DownloadsPage::refresh_access_hints);
  connect(safe_profile_, &QComboBox::currentIndexChanged, this, &DownloadsPage::refresh_access_hints);
  // Uses both boxes, both hint labels and the wrapper row, so it may run only after all five
  // exist. It also fills the two hints, which were created with empty text.
  refresh_access_hints();
  layout->addWidget(location);

  auto* defaults = new QGroupBox(plain_title(t("group.defaults")), this);
  QFormLayout* defaults_form = group_form(defaults, 10);
  video_ = choice_box(prefixed_choices(QStringLiteral("video"),
                                       {QStringLiteral("none"), QStringLiteral("240p"), QStringLiteral("360p"),
                                        QStringLiteral("480p"), QStringLiteral("720p"), QStringLiteral("1080p")},
                                       l),
                      source.text(QStringLiteral("video_option")), defaults);
  defaults_form->addRow(t("label.video"), video_);
  // When no audio option is stored, the default format supplies the choice. A format missing from
  // the list below selects its first entry, "none".
  QString audio = source.has(QStringLiteral("audio_option")) ? source.text(QStringLiteral("audio_option"))
                                                             : source.text(QStringLiteral("default_format"));
  audio_ = choice_box(
      prefixed_choices(QStringLiteral("audio"),
                       {QStringLiteral("none"), QStringLiteral("best"), QStringLiteral("mp3"), QStringLiteral("m4a"),
                        QStringLiteral("aac"), QStringLiteral("opus"), QStringLiteral("ogg"), QStringLiteral("vorbis"),
                        QStringLiteral("flac"), QStringLiteral("alac"), QStringLiteral("wav")},
                       l),
      audio, defaults);
  defaults_form->addRow(t("label.audio"), audio_);
  subtitles_ =
      choice_box(prefixed_choices(QStringLiteral("subtitles"), {QStringLiteral("none"), QStringLiteral("all")}, l),
                 source.text(QStringLiteral("subtitles_option")), defaults);
  defaults_form->addRow(t("label.subtitles"), subtitles_);
  thumbnail_ =
      choice_box(prefixed_choices(QStringLiteral("thumbnail"), {QStringLiteral("none"), QStringLiteral("jpg")}, l),
                 source.text(QStringLiteral("thumbnail_option")), defaults);
  defaults_form->addRow(t("label.thumbnail"), thumbnail_);
  layout->addWidget(defaults);
  layout->addStretch(1);
}

// The catalogue keys are put together from the stored values: mode "stable" looks up
// "hint.youtube_access.stable". A new mode or profile in the boxes therefore needs a hint text
// under the matching key.
void DownloadsPage::refresh_access_hints() {
  const QString mode = access_mode_->currentData().toString();
  access_hint_->setText(settings_translate(QStringLiteral("hint.youtube_access.") + mode, language_));
  safe_profile_hint_->setText(settings_translate(
      QStringLiteral("hint.youtube_safe_profile.") + safe_profile_->currentData().toString(), language_));
  // Hiding the row does not reset it: the chosen profile is kept and is saved by read_into in
  // either mode.
  safe_profile_row_->setVisible(mode == QLatin1String("stable"));
}

void DownloadsPage::browse() {
  const QString start = folder_->text().trimmed().isEmpty() ? home_downloads_folder() : folder_->text().trimmed();
  const QString chosen = QFileDialog::getExistingDirectory(
      this, settings_translate(QStringLiteral("dialog.choose_directory"), language_), start);
  // A cancelled chooser returns an empty string and leaves the field as it was. Qt reports paths
  // with forward slashes, so they are turned into the platform's form, "D:/Media" into "D:\Media"
  // on Windows. setText also emits folder_changed, which updates the live folders.
  if (!chosen.isEmpty()) folder_->setText(QDir::toNativeSeparators(chosen));
}

void DownloadsPage::read_into(SettingsDialogValues& v) const {
  // Text made of spaces alone becomes empty here, and SettingsDialog::accept refuses to save an
  // empty folder.
  v.download_directory = folder_->text().trimmed();
  v.max_concurrent_downloads = concurrent_->value();
  v.use_global_download_settings = global_->isChecked();
  v.youtube_cookies_from_browser = cookies_->currentData().toString();
  v.youtube_access_mode = access_mode_->currentData().toString();
  v.youtube_safe_profile = safe_profile_->currentData().toString();
  v.video_option = video_->currentData().toString();
  v.audio_option = audio_->currentData().toString();
  v.subtitles_option = subtitles_->currentData().toString();
  v.thumbnail_option = thumbnail_->currentData().toString();
}

// ---------------------------------------------------------------------------
// Live recordings

LivePage::LivePage(const SettingsSource& source, const QString& l, QWidget* parent) : QWidget(parent) {
  auto t = [&](const char* key) { return settings_translate(QString::fromLatin1(key), l); };
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  // The page layout has no margins of its own; those of page_layout apply inside the scrolled
  // content. The resizable content follows the width of the view, which is needed because the
  // horizontal scroll bar is switched off and anything wider could not be reached.
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("settingsScrollArea"));
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setFrameShape(QFrame::NoFrame);
  outer->addWidget(scroll);
  auto* content = new QWidget(scroll);
  QVBoxLayout* layout = page_layout(content);
  layout->setSpacing(16);
  scroll->setWidget(content);

  auto* defaults = new QGroupBox(plain_title(t("group.live.defaults")), content);
  QFormLayout* form = group_form(defaults, 13);
  enabled_ = new QCheckBox(t("label.live.enabled"), defaults);
  enabled_->setChecked(source.flag(QStringLiteral("live_enabled")));
  form->addRow(enabled_);
  mode_ =
      choice_box(prefixed_choices(QStringLiteral("live.mode"), {QStringLiteral("video"), QStringLiteral("audio")}, l),
                 source.text(QStringLiteral("live_default_mode")), defaults);
  form->addRow(t("label.live.mode"), mode_);
  quality_ = choice_box(prefixed_choices(QStringLiteral("live.quality"),
                                         {QStringLiteral("max"), QStringLiteral("4320p"), QStringLiteral("2160p"),
                                          QStringLiteral("1440p"), QStringLiteral("1080p"), QStringLiteral("720p"),
                                          QStringLiteral("480p"), QStringLiteral("360p"), QStringLiteral("240p")},
                                         l),
                        source.text(QStringLiteral("live_quality")), defaults);
  form->addRow(t("label.live.quality"), quality_);
  container_ = choice_box(prefixed_choices(QStringLiteral("live.container"),
                                           {QStringLiteral("mkv"), QStringLiteral("mp4"), QStringLiteral("ts")}, l),
                          source.text(QStringLiteral("live_video_container")), defaults);
  form->addRow(t("label.live.container"), container_);
  audio_format_ =
      choice_box(prefixed_choices(QStringLiteral("live.audio"),
                                  {QStringLiteral("mp3"), QStringLiteral("wav"), QStringLiteral("flac")}, l),
                 source.text(QStringLiteral("live_audio_format")), defaults);
  form->addRow(t("label.live.audio_format"), audio_format_);
  layout->addWidget(defaults);

  auto* storage = new QGroupBox(plain_title(t("group.live.storage")), content);
  QFormLayout* storage_form = group_form(storage, 13);
  live_folder_ = new QLineEdit(storage);
  temp_folder_ = new QLineEdit(storage);
  // These paths are computed from the download folder and cannot be typed. They are line edits all
  // the same, and SettingsDialog::current_values takes the live folders to save from their text.
  for (QLineEdit* field : {live_folder_, temp_folder_}) field->setReadOnly(true);
  storage_form->addRow(t("label.live.directory"), live_folder_);
  storage_form->addRow(t("label.live.temp_directory"), temp_folder_);
  storage_form->addRow(hint_label(t("hint.live.storage")));
  channel_folders_ = new QCheckBox(t("label.live.channel_folders"), storage);
  channel_folders_->setChecked(source.flag(QStringLiteral("live_channel_subfolders")));
  storage_form->addRow(channel_folders_);
  // Fills both folder fields, so it has to follow their creation.
  set_download_folder(source.text(QStringLiteral("download_directory")));
  layout->addWidget(storage);

  auto* behaviour = new QGroupBox(plain_title(t("group.behaviour")), content);
  QFormLayout* behaviour_form = group_form(behaviour, 12);
  auto* column = new QWidget(behaviour);
  auto* column_layout = new QVBoxLayout(column);
  column_layout->setContentsMargins(0, 0, 0, 0);
  column_layout->setSpacing(6);
  auto* row = new QWidget(column);
  auto* row_layout = new QHBoxLayout(row);
  row_layout->setContentsMargins(0, 0, 0, 0);
  row_layout->setSpacing(10);
  auto* shell = new QWidget(row);
  shell->setObjectName(QStringLiteral("caretSpinShell"));
  // As on the downloads page, the widths add up: 104 less two 1-pixel margins is 102, the field's
  // 74 plus the column's 28.
  shell->setFixedSize(104, 38);
  auto* shell_layout = new QHBoxLayout(shell);
  shell_layout->setContentsMargins(1, 1, 1, 1);
  shell_layout->setSpacing(0);
  recordings_ = new CaretSpinBox(shell);
  recordings_->setFixedSize(74, 36);
  recordings_->set_arrow_tooltips(t("tooltip.concurrent.up"), t("tooltip.concurrent.down"));
  recordings_->arrow_column()->setFixedSize(28, 36);
  shell_layout->addWidget(recordings_);
  shell_layout->addWidget(recordings_->arrow_column());
  high_ = new QCheckBox(t("label.live.high_concurrency"), row);
  high_->setToolTip(t("hint.live.high_concurrency"));
  row_layout->addWidget(shell);
  row_layout->addWidget(high_, 1);
  high_hint_ = hint_label(t("hint.live.concurrent"));
  column_layout->addWidget(row);
  column_layout->addWidget(high_hint_);
  behaviour_form->addRow(t("label.live.concurrent"), column);

  // The box is checked before toggled is connected, so the limit, value and hint for the loaded
  // state are set by hand in the lines that follow.
  const bool high = source.flag(QStringLiteral("live_high_concurrency_enabled"));
  high_->setChecked(high);
  // The limit has to be in place before the value. With high concurrency on, a stored 8 fits under
  // 10 and is kept; with it off, the limit is 5 and the 8 becomes 5. A value that is no number
  // gives 2.
  recordings_->set_limits(1, high ? 10 : 5);
  recordings_->setValue(
      std::clamp(source.whole(QStringLiteral("live_max_concurrent_recordings"), 2), 1, high ? 10 : 5));
  high_hint_->setVisible(high);
  connect(high_, &QCheckBox::toggled, this, &LivePage::apply_high_concurrency);

  // Ties a label key to a settings key and adds the finished box to the form, so the order of the
  // calls below is the order on screen.
  auto check = [&](const char* key, const char* field) {
    auto* box = new QCheckBox(t(key), behaviour);
    box->setChecked(source.flag(QString::fromLatin1(field)));
    behaviour_form->addRow(box);
    return box;
  };
  sleep_ = check("label.live.sleep", "live_prevent_sleep");
  shutdown_ = check("label.live.shutdown", "live_block_shutdown");
  warning_ = check("label.live.warning", "live_size_warning_enabled");
  notify_started_ = check("label.live.notify.started", "live_notify_started");
  notify_completed_ = check("label.live.notify.completed", "live_notify_completed");
  notify_errors_ = check("label.live.notify.errors", "live_notify_errors");
  layout->addWidget(behaviour);
  layout->addStretch(1);
  // No control shows this setting. It is kept aside and handed back by read_into, so a save
  // carries the loaded value through unchanged.
  run_in_tray_ = source.flag(QStringLiteral("live_run_in_tray"));
}

// Switching off with 8 recordings chosen lowers the value to 5. Switching on again raises the
// limit to 10 but leaves the 5, as the earlier 8 is not remembered.
void LivePage::apply_high_concurrency(bool on) {
  const int maximum = on ? 10 : 5;
  recordings_->set_limits(1, maximum);  // QSpinBox lowers a larger value itself
  high_hint_->setVisible(on);
}

// Runs at construction, on each edit of the download folder, and once more when the dialog
// collects its values. It depends on its argument alone, so repeated calls are harmless. While the
// field is blank, the paths shown lie under the Downloads folder in the user's home.
void LivePage::set_download_folder(const QString& folder) {
  const QString base = folder.trimmed().isEmpty() ? home_downloads_folder() : folder.trimmed();
  const DownloadLayout layout = download_layout(base, false);
  live_folder_->setText(QDir::toNativeSeparators(layout.live_directory));
  temp_folder_->setText(QDir::toNativeSeparators(layout.live_working_directory));
}

// Leaves out the two live folders: the dialog adds them after it has recomputed them from the
// download folder being saved.
void LivePage::read_into(SettingsDialogValues& v) const {
  v.live_enabled = enabled_->isChecked();
  v.live_default_mode = mode_->currentData().toString();
  v.live_quality = quality_->currentData().toString();
  v.live_video_container = container_->currentData().toString();
  v.live_audio_format = audio_format_->currentData().toString();
  v.live_channel_subfolders = channel_folders_->isChecked();
  v.live_max_concurrent_recordings = recordings_->value();
  v.live_high_concurrency_enabled = high_->isChecked();
  v.live_prevent_sleep = sleep_->isChecked();
  v.live_block_shutdown = shutdown_->isChecked();
  v.live_size_warning_enabled = warning_->isChecked();
  v.live_notify_started = notify_started_->isChecked();
  v.live_notify_completed = notify_completed_->isChecked();
  v.live_notify_errors = notify_errors_->isChecked();
  v.live_run_in_tray = run_in_tray_;
}

// ---------------------------------------------------------------------------
// Advanced

AdvancedPage::AdvancedPage(const SettingsSource& source, const QString& l, QWidget* parent) : QWidget(parent) {
  auto t = [&](const char* key) { return settings_translate(QString::fromLatin1(key), l); };
  QVBoxLayout* layout = page_layout(this);
  auto* behaviour = new QGroupBox(plain_title(t("group.behaviour")), this);
  QFormLayout* form = group_form(behaviour, 10);
  notifications_ = new QCheckBox(t("label.notifications"), behaviour);
  notifications_->setChecked(source.flag(QStringLiteral("notifications_enabled")));
  form->addRow(t("label.system_notifications"), notifications_);
  events_ = choice_box(
      prefixed_choices(
          QStringLiteral("events"),
          {QStringLiteral("all"), QStringLiteral("completed"), QStringLiteral("errors"), QStringLiteral("live")}, l),
      source.text(QStringLiteral("notification_events")), behaviour);
  form->addRow(t("label.notification_events"), events_);
  // An unknown stored action selects the first entry, so "nothing" has to stay in front; with
  // "shutdown" first, an unreadable value would turn into switching the computer off.
  completion_ =
      choice_box(prefixed_choices(QStringLiteral("completion"),
                                  {QStringLiteral("nothing"), QStringLiteral("close"), QStringLiteral("shutdown")}, l),
                 source.text(QStringLiteral("on_download_complete")), behaviour);
  form->addRow(t("label.completion"), completion_);
  layout->addWidget(behaviour);

  auto* performance = new QGroupBox(plain_title(t("group.performance")), this);
  QFormLayout* performance_form = group_form(performance, 10);
  gpu_ = choice_box(prefixed_choices(QStringLiteral("gpu"),
                                     {QStringLiteral("auto"), QStringLiteral("cpu"), QStringLiteral("nvidia")}, l),
                    source.text(QStringLiteral("gpu_acceleration")), performance);
  performance_form->addRow(t("label.gpu"), gpu_);
  performance_form->addRow(hint_label(t("hint.gpu")));
  layout->addWidget(performance);
  layout->addStretch(1);
}

void AdvancedPage::read_into(SettingsDialogValues& v) const {
  // The event choice is saved even with notifications switched off, so it is still there when they
  // are switched on again.
  v.notifications_enabled = notifications_->isChecked();
  v.notification_events = events_->currentData().toString();
  v.on_download_complete = completion_->currentData().toString();
  v.gpu_acceleration = gpu_->currentData().toString();
}

// ---------------------------------------------------------------------------
// Log

LogPage::LogPage(std::vector<ProblemLogRow> problems, std::vector<DiagnosticLogRow> diagnostics,
                 DiagnosticProvider provider, const QString& l, QWidget* parent)
    : QWidget(parent), given_(std::move(diagnostics)), provider_(std::move(provider)), language_(l) {
  auto t = [&](const char* key) { return settings_translate(QString::fromLatin1(key), l); };
  QVBoxLayout* layout = page_layout(this);
  layout->addWidget(hint_label(t("protocol.description")));
  auto* tabs = new QTabWidget(this);
  activity_ = new QPlainTextEdit(tabs);
  activity_->setObjectName(QStringLiteral("diagnosticLog"));
  activity_->setReadOnly(true);
  activity_->setLineWrapMode(QPlainTextEdit::NoWrap);
  // Has to agree with the limit of 5000 lines in refresh. If refresh passed on more, the widget
  // would drop the oldest lines, its text would differ from the new text on each tick, and the log
  // would be rebuilt every second.
  activity_->setMaximumBlockCount(5000);
  tabs->addTab(activity_, plain_title(t("protocol.activity")));

  // The problem table is filled once from the rows given here; the timer refreshes the activity
  // tab alone.
  problems_ = new QTableWidget(static_cast<int>(problems.size()), 6, tabs);
  problems_->setObjectName(QStringLiteral("problemTable"));
  problems_->setHorizontalHeaderLabels({t("column.timestamp"), t("column.title"), t("column.link"), t("column.status"),
                                        t("column.attempts"), t("column.reason")});
  problems_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  problems_->setSelectionBehavior(QAbstractItemView::SelectRows);
  problems_->setSelectionMode(QAbstractItemView::SingleSelection);
  problems_->setAlternatingRowColors(true);
  problems_->setShowGrid(false);
  problems_->verticalHeader()->setVisible(false);
  // Five widths for six columns: the last one, the reason, takes whatever space is left.
  const int widths[] = {140, 210, 245, 110, 70};
  for (int c = 0; c < 5; ++c) problems_->setColumnWidth(c, widths[c]);
  problems_->horizontalHeader()->setStretchLastSection(true);
  for (int r = 0; r < static_cast<int>(problems.size()); ++r) {
    const ProblemLogRow& row = problems[r];
    const QString title = row.title.trimmed().isEmpty() ? t("title.unavailable") : row.title.trimmed();
    // The cells follow the order of the header labels above. The time is printed as a whole number
    // with its fraction cut off, 1234.9 as "1234", and zero or a negative time leaves the cell
    // empty. An empty status shows the quarantine text.
    const QStringList cells = {row.updated_at > 0 ? QString::number(static_cast<qint64>(row.updated_at)) : QString(),
                               title,
                               row.source,
                               row.status.isEmpty() ? t("status.quarantine") : row.status,
                               QString::number(row.attempt_count),
                               row.reason};
    for (int c = 0; c < cells.size(); ++c) {
      auto* item = new QTableWidgetItem(cells[c]);
      // Repeats the full text, because a column narrower than its content cuts it short. setItem
      // then hands the item to the table, which deletes it.
      item->setToolTip(cells[c]);
      problems_->setItem(r, c, item);
    }
  }
  tabs->addTab(problems_, plain_title(t("protocol.problems")));
  layout->addWidget(tabs, 1);

  // The first fill happens at once instead of a second later. It needs activity_ to exist. The
  // timer is a member, so polling ends with the page.
  refresh();
  connect(&timer_, &QTimer::timeout, this, &LogPage::refresh);
  timer_.start(1000);
}

// Rebuilds the complete log text from the current rows and replaces the shown text only if it
// differs. Rows with a blank message are left out.
void LogPage::refresh() {
  std::vector<DiagnosticLogRow> rows;
  try {
    // With a provider, its rows are used on every tick; without one, the rows given at
    // construction. Those also stand in when the provider throws, since the exception would
    // otherwise leave a slot called from the Qt event loop. Other exception types than
    // std::exception are not caught.
    rows = provider_ ? provider_() : given_;
  } catch (const std::exception&) {
    rows = given_;
  }
  QStringList lines;
  for (const DiagnosticLogRow& row : rows) {
    const QString message = row.message.trimmed();
    if (message.isEmpty()) continue;
    const QString shown = translate_runtime(message, language_);
    const QString stamp = row.timestamp.trimmed();
    // A stamp "12:00" puts "[12:00] " before the message; without a stamp the brackets are dropped
    // too. Passing both texts to one arg call matters: they are inserted in a single pass, so a
    // "%1" or "%2" inside a message stays as it is.
    lines << (stamp.isEmpty() ? shown : QStringLiteral("[%1] %2").arg(stamp, shown));
  }
  // Keeps the newest lines: of 5200, the first 200 are dropped.
  if (lines.size() > 5000) lines = lines.mid(lines.size() - 5000);
  const QString text = lines.join(u'\n');
  // Most of the point of the comparison is the reader: setPlainText would clear a selection and
  // reset the scroll position on each tick, even with nothing new.
  if (text == activity_->toPlainText()) return;
  QScrollBar* bar = activity_->verticalScrollBar();
  // The position has to be read before setPlainText resets it. Within two steps of the end counts
  // as reading the end, and the view then follows new lines; otherwise the old position is
  // restored. An empty log, with value and maximum both 0, counts as being at the end.
  const bool at_bottom = bar->value() >= bar->maximum() - 2;
  const int kept = bar->value();
  activity_->setPlainText(text);
  bar->setValue(at_bottom ? bar->maximum() : kept);
}

// ---------------------------------------------------------------------------
// About

AboutPage::AboutPage(const QString& website_url, const QString& support_email, const QString& l, QWidget* parent)
    : QWidget(parent) {
  auto t = [&](const char* key) { return settings_translate(QString::fromLatin1(key), l); };
  QVBoxLayout* layout = page_layout(this);
  auto* group = new QGroupBox(plain_title(t("group.about")), this);
  auto* group_layout = new QVBoxLayout(group);
  group_layout->setContentsMargins(14, GROUP_TITLE_ROOM, 14, 12);
  auto* title_row = new QHBoxLayout();
  auto* heading = new QLabel(QStringLiteral("Ferrowin"), group);
  heading->setObjectName(QStringLiteral("aboutHeading"));
  auto* version = new QLabel(QStringLiteral("Version ") + APPLICATION_VERSION, group);
  version->setObjectName(QStringLiteral("settingsVersion"));
  title_row->addWidget(heading);
  title_row->addWidget(version);
  title_row->addStretch(1);
  group_layout->addLayout(title_row);
  group_layout->addWidget(hint_label(t("about.version")));
  group_layout->addSpacing(6);
  auto* check = new QPushButton(t("button.check_updates"), group);
  check->setObjectName(QStringLiteral("primaryButton"));
  connect(check, &QPushButton::clicked, this, &AboutPage::manual_update_requested);
  group_layout->addWidget(check, 0, Qt::AlignLeft);
  // The label is rich text, so all three parts are escaped; a quote or ampersand in an address
  // would otherwise break the link. The single arg call inserts them in one pass and leaves
  // percent codes in an address, such as "%20", untouched. Clicks go straight to the desktop's
  // handler, so no signal is needed.
  auto link = [&](const QString& label, const QString& address, const QString& shown) {
    auto* line = new QLabel(QStringLiteral("%1: <a href=\"%2\">%3</a>")
                                .arg(label.toHtmlEscaped(), address.toHtmlEscaped(), shown.toHtmlEscaped()),
                            group);
    line->setTextFormat(Qt::RichText);
    line->setOpenExternalLinks(true);
    line->setTextInteractionFlags(Qt::TextBrowserInteraction);
    // Shows the real target, which can differ from the visible text: the support line displays the
    // plain address without its "mailto:" prefix.
    line->setToolTip(address);
    group_layout->addWidget(line);
  };
  link(t("link.website"), website_url, website_url);
  link(t("link.support"), QStringLiteral("mailto:") + support_email, support_email);
  layout->addWidget(group);
  layout->addStretch(1);
}

}  // namespace velmora
