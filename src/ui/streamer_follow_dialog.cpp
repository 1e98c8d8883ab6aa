/*
 * Lets the user paste a channel link and turns it into a follow request while they type. Every
 * change to the link or an option runs current_validation(), which calls validate_follow_url() and
 * then adds what only the dialog knows: a stored interval outside the list and the channels
 * already followed. refresh_detection() shows the outcome and enables the submit button only for a
 * valid link. accept() validates once more and stores the request, so the result is set only after
 * a successful submit.
 */
#include "ui/streamer_follow_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QUrl>
#include <QUrlQuery>
#include <QVBoxLayout>
#include <algorithm>

#include "base/errors.h"
#include "live/live_platforms.h"
#include "ui/follow_texts.h"
#include "ui/theme.h"
#include "ui/widgets.h"

namespace velmora {

namespace {

bool listed_interval(int minutes) {
  return std::find(std::begin(POLL_INTERVALS), std::end(POLL_INTERVALS), minutes) != std::end(POLL_INTERVALS);
}

QLabel* plain_label(const QString& text, const char* name, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  if (name) label->setObjectName(QString::fromLatin1(name));
  // Names and messages derived from pasted links are never markup.
  label->setTextFormat(Qt::PlainText);
  return label;
}

void set_state(QLabel* label, const char* state) {
  // This runs on each keystroke, so an unchanged state returns before the costly restyling.
  if (label->property("state").toString() == QLatin1String(state)) return;
  label->setProperty("state", QString::fromLatin1(state));
  // Qt evaluates property selectors such as [state="error"] when a widget is polished, so without
  // these two calls the label would keep its old colour.
  label->style()->unpolish(label);
  label->style()->polish(label);
}

}  // namespace

// Takes the name from the path alone, without a lookup. On YouTube, /watch?v=abc gives "abc",
// /channel/XYZ gives "XYZ" with its case kept, and /@name/live falls through to the general rule
// and gives "name". A bare /channel has no second segment, so it gives "channel". Without any path
// the host is used, and without a host the whole link.
QString streamer_name_from_url(const QString& platform_id, const QString& canonical_url) {
  const QUrl url(canonical_url);
  const QStringList segments = url.path().split(u'/', Qt::SkipEmptyParts);
  const auto without_at = [](QString segment) {
    while (segment.startsWith(u'@')) segment.remove(0, 1);
    return segment;
  };
  if (platform_id == live_platform_id::YOUTUBE && !segments.isEmpty()) {
    if (segments.first() == QLatin1String("watch")) {
      const QString video = QUrlQuery(url).queryItemValue(QStringLiteral("v"), QUrl::FullyDecoded);
      return video.isEmpty() ? QStringLiteral("YouTube Live") : video;
    }
    const QString first = segments.first().toCaseFolded();
    if ((first == QLatin1String("user") || first == QLatin1String("c") || first == QLatin1String("channel")) &&
        segments.size() > 1) {
      return segments.at(1);
    }
  }
  if (!segments.isEmpty()) return without_at(segments.first());
  return url.host().isEmpty() ? canonical_url : url.host();
}

// Checks run from cheap to specific, and the first failure returns with its error_key set and no
// request. A request is present exactly when supported is true.
FollowUrlValidation validate_follow_url(const QString& value, bool auto_record, int poll_interval_minutes,
                                        const QString& recording_mode, const QString& format_or_quality) {
  FollowUrlValidation validation;
  const QString link = value.trimmed();
  if (link.isEmpty()) {
    validation.error_key = QStringLiteral("empty");
    return validation;
  }
  const LivePlatformAdapter* adapter = detect_live_platform(link);
  if (!adapter) {
    validation.error_key = QStringLiteral("unknown_platform");
    return validation;
  }
  // Set before the remaining checks, so that a failure further down can still show which platform
  // was recognised.
  validation.adapter = adapter;
  if (!adapter->capabilities.available || !adapter->capabilities.follow) {
    validation.error_key = QStringLiteral("unsupported_") + adapter->platform_id;
    validation.detail = adapter->capabilities.unavailable_reason.value_or(QString());
    return validation;
  }
  QString canonical;
  // normalize_url() reports a link it cannot accept by throwing Error; it is caught here because
  // half-typed links are normal while the user is typing.
  try {
    canonical = adapter->normalize_url(link);
  } catch (const Error& error) {
    validation.error_key = QStringLiteral("invalid_url");
    validation.detail = error.message();
    return validation;
  }
  StreamerFollowRequest request;
  request.url = canonical;
  request.platform_id = adapter->platform_id;
  request.platform_name = adapter->display_name;
  request.streamer_name = streamer_name_from_url(adapter->platform_id, canonical);
  request.auto_record = auto_record;
  // An interval outside POLL_INTERVALS becomes 5, so 7 turns into 5 here; current_validation()
  // puts a kept interval back afterwards.
  request.poll_interval_minutes = listed_interval(poll_interval_minutes) ? poll_interval_minutes : 5;
  const QString mode = recording_mode.trimmed().toCaseFolded();
  request.recording_mode =
      mode == QLatin1String("audio") || mode == QLatin1String("video") ? mode : QStringLiteral("inherit");
  const QString format = format_or_quality.trimmed().toCaseFolded();
  // Unlike the mode, the format is not compared with a list: text that is not empty passes through
  // trimmed and case-folded, so " MP3 " becomes "mp3".
  request.format_or_quality = format.isEmpty() ? QStringLiteral("inherit") : format;
  validation.supported = true;
  validation.request = request;
  return validation;
}

// Builds the widgets, fills in the initial request if there is one, and only then connects the
// change signals, so that no detection runs on half-built controls. An initial request means
// editing, which also changes the submit button's text.
StreamerFollowDialog::StreamerFollowDialog(const QString& language,
                                           const std::optional<StreamerFollowRequest>& initial_request, QWidget* parent)
    : QDialog(parent), language_(language) {
  setObjectName(QStringLiteral("streamerFollowDialog"));
  setWindowTitle(text("follow.title"));
  setModal(true);
  setMinimumWidth(570);
  setStyleSheet(dialog_stylesheet());
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(22, 20, 22, 18);
  layout->setSpacing(14);
  layout->addWidget(plain_label(text("follow.heading"), "dialogHeading", this));
  QLabel* hint = plain_label(text("follow.description"), "dialogHint", this);
  hint->setWordWrap(true);
  layout->addWidget(hint);

  auto* form = new QFormLayout();
  form->setHorizontalSpacing(18);
  form->setVerticalSpacing(11);
  url_ = new QLineEdit(this);
  url_->setObjectName(QStringLiteral("streamerUrlInput"));
  url_->setPlaceholderText(text("follow.placeholder"));
  url_->setClearButtonEnabled(true);
  form->addRow(text("follow.url"), url_);

  auto* preview = new QFrame(this);
  preview->setObjectName(QStringLiteral("detectionPreview"));
  auto* preview_layout = new QFormLayout(preview);
  preview_layout->setContentsMargins(12, 9, 12, 9);
  platform_ = plain_label(QStringLiteral("–"), "detectedPlatform", preview);
  streamer_ = plain_label(QStringLiteral("–"), "detectedStreamer", preview);
  preview_layout->addRow(text("follow.platform"), platform_);
  preview_layout->addRow(text("follow.streamer"), streamer_);
  form->addRow(preview);

  auto_ = new QCheckBox(text("follow.auto"), this);
  auto_->setChecked(initial_request ? initial_request->auto_record : true);
  form->addRow(auto_);

  interval_ = new QComboBox(this);
  const int wanted = initial_request ? initial_request->poll_interval_minutes : 5;
  std::vector<int> choices(std::begin(POLL_INTERVALS), std::end(POLL_INTERVALS));
  // An interval stored outside the list (set by hand, or by an older
  // version) stays a choice of its own: saving the follow again must not
  // quietly change how often it is checked.
  if (initial_request && wanted >= 1 && !listed_interval(wanted)) {
    kept_interval_ = wanted;
    // Inserting at the upper bound keeps the choices ascending: a stored 7 lands between 5 and 10,
    // and 45 goes to the end.
    choices.insert(std::upper_bound(choices.begin(), choices.end(), wanted), wanted);
  }
  for (int minutes : choices) {
    interval_->addItem(text("follow.minutes").replace(QStringLiteral("{value}"), QString::number(minutes)), minutes);
  }
  // findData() returns -1 for a value without an entry, and max() turns that into the first entry.
  // The same pattern selects "inherit" for the mode and the format.
  interval_->setCurrentIndex(std::max(0, interval_->findData(wanted)));
  style_combo_popup(interval_);
  form->addRow(text("follow.interval"), interval_);

  mode_ = new QComboBox(this);
  mode_->addItem(text("follow.inherit"), QStringLiteral("inherit"));
  mode_->addItem(text("follow.audio"), QStringLiteral("audio"));
  mode_->addItem(text("follow.video"), QStringLiteral("video"));
  mode_->setCurrentIndex(std::max(0, mode_->findData(initial_request ? initial_request->recording_mode : QString())));
  style_combo_popup(mode_);
  form->addRow(text("follow.mode"), mode_);

  format_ = new QComboBox(this);
  style_combo_popup(format_);
  form->addRow(text("follow.profile"), format_);
  layout->addLayout(form);

  message_ = plain_label(text("follow.detecting"), "validationMessage", this);
  message_->setWordWrap(true);
  message_->setProperty("state", QStringLiteral("idle"));
  layout->addWidget(message_);

  auto* buttons = new QDialogButtonBox(this);
  buttons->addButton(text("button.cancel"), QDialogButtonBox::RejectRole);
  submit_ =
      buttons->addButton(initial_request ? text("follow.save") : text("follow.submit"), QDialogButtonBox::AcceptRole);
  submit_->setObjectName(QStringLiteral("primaryButton"));
  submit_->setEnabled(false);
  submit_->setDefault(true);
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &StreamerFollowDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &StreamerFollowDialog::reject);

  // The formats on offer depend on the mode, so the list has to be built after the mode is set and
  // before the stored format is looked up in it.
  rebuild_format_choice();
  if (initial_request) {
    format_->setCurrentIndex(std::max(0, format_->findData(initial_request->format_or_quality)));
  }
  connect(url_, &QLineEdit::textChanged, this, &StreamerFollowDialog::refresh_detection);
  connect(auto_, &QCheckBox::toggled, this, &StreamerFollowDialog::refresh_detection);
  connect(interval_, &QComboBox::currentIndexChanged, this, &StreamerFollowDialog::refresh_detection);
  connect(mode_, &QComboBox::currentIndexChanged, this, [this] {
    rebuild_format_choice();
    refresh_detection();
  });
  connect(format_, &QComboBox::currentIndexChanged, this, [this] {
    if (!rebuilding_) refresh_detection();
  });
  if (initial_request) {
    url_->setText(initial_request->url);  // runs the detection
  }
  // setText() sends no signal when the text stays the same, so an empty link or a new follow needs
  // this call to get its first state.
  refresh_detection();
}

QString StreamerFollowDialog::text(const char* key) const {
  return follow_text(QString::fromLatin1(key), language_);
}

// May be called before or after a link is entered, since the current link is checked again at
// once.
void StreamerFollowDialog::set_followed_identities(const QSet<QString>& identities) {
  followed_ = identities;
  refresh_detection();
}

// Refills the formats for the chosen mode and keeps the previous choice if the new list has it.
// Going from audio with "flac" to video finds no such entry and falls back to "inherit", which is
// first in every list.
void StreamerFollowDialog::rebuild_format_choice() {
  // Clearing and refilling change the current index and so send signals; the flag keeps them from
  // validating against a half-filled list. The mode handler refreshes once after the rebuild.
  rebuilding_ = true;
  const QString previous = format_->currentData().toString();
  format_->clear();
  format_->addItem(text("follow.inherit"), QStringLiteral("inherit"));
  const QString mode = mode_->currentData().toString();
  if (mode == QLatin1String("audio")) {
    for (const char* format : {"mp3", "flac", "wav"}) {
      format_->addItem(QString::fromLatin1(format).toUpper(), QString::fromLatin1(format));
    }
  } else if (mode == QLatin1String("video")) {
    format_->addItem(text("follow.maximum"), QStringLiteral("max"));
    for (const char* quality : {"4320p", "2160p", "1440p", "1080p", "720p", "480p", "360p", "240p"}) {
      format_->addItem(QString::fromLatin1(quality), QString::fromLatin1(quality));
    }
  }
  format_->setCurrentIndex(std::max(0, format_->findData(previous)));
  format_->setEnabled(mode != QLatin1String("inherit"));
  rebuilding_ = false;
}

FollowUrlValidation StreamerFollowDialog::current_validation() const {
  const int interval = interval_->currentData().toInt();
  FollowUrlValidation validation = validate_follow_url(
      url_->text(), auto_->isChecked(), interval, mode_->currentData().toString(), format_->currentData().toString());
  if (!validation.supported) return validation;
  // Validation has just replaced the unlisted interval with 5. It is restored only while the kept
  // entry is still selected, so choosing another interval takes effect.
  if (kept_interval_ && interval == *kept_interval_) validation.request->poll_interval_minutes = interval;
  if (!followed_.isEmpty()) {
    QString identity;
    // If no identity can be derived, the string stays empty and the link is not refused for that
    // reason alone.
    try {
      identity = channel_identity_of_url(validation.request->platform_id, validation.request->url);
    } catch (const Error&) {
    }
    if (followed_.contains(identity)) {
      validation.supported = false;
      // The request is dropped together with supported, because current_result() returns it
      // without looking at the flag. The adapter stays, so the platform's name is still shown.
      validation.request.reset();
      validation.error_key = QStringLiteral("duplicate");
    }
  }
  return validation;
}

std::optional<StreamerFollowRequest> StreamerFollowDialog::current_result() const {
  return current_validation().request;
}

void StreamerFollowDialog::refresh_detection() {
  const FollowUrlValidation validation = current_validation();
  if (validation.supported) {
    platform_->setText(validation.request->platform_name);
    streamer_->setText(validation.request->streamer_name);
    message_->setText(validation.request->platform_name + QStringLiteral(" · ") + validation.request->streamer_name);
    set_state(message_, "valid");
    submit_->setEnabled(true);
    return;
  }
  platform_->setText(validation.adapter ? validation.adapter->display_name : QStringLiteral("–"));
  streamer_->setText(QStringLiteral("–"));
  QString message = text("follow.detecting");
  if (!validation.error_key.isEmpty()) {
    const QString key = QStringLiteral("error.") + validation.error_key;
    message = follow_text(key, language_);
    // Platforms without a text of their own share the general one.
    if (message == key && validation.error_key.startsWith(QStringLiteral("unsupported_"))) {
      message = text("error.unsupported");
    }
  }
  message_->setText(message);
  // An untouched field should not look like a mistake, so it gets the neutral colour. Spaces alone
  // already count as input and show the error colour.
  set_state(message_, url_->text().isEmpty() ? "idle" : "error");
  submit_->setEnabled(false);
}

void StreamerFollowDialog::accept() {
  // Validated again rather than relying on the button's state, since accept() is a public slot and
  // can be called without the button.
  const FollowUrlValidation validation = current_validation();
  if (!validation.supported) {
    refresh_detection();
    url_->setFocus();
    return;
  }
  // Stored before QDialog::accept(), whose signals may make the caller read follow_result().
  result_ = validation.request;
  QDialog::accept();
}

void StreamerFollowDialog::reject() {
  // Clears a result left from an earlier acceptance if the same dialog is shown again.
  result_.reset();
  QDialog::reject();
}

}  // namespace velmora
