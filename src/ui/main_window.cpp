#include "ui/main_window.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QScrollBar>
#include <QStatusBar>
#include <QStyleFactory>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTableView>
#include <QTableWidget>
#include <QTextDocument>
#include <QThread>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <cmath>

#include "app/shell_integration.h"
#include "base/errors.h"
#include "base/text.h"
#include "base/version.h"
#include "live/live_platforms.h"
#include "ui/disk_space.h"
#include "ui/i18n/i18n.h"
#include "ui/live_panel.h"
#include "ui/queue_panel.h"
#include "ui/theme.h"
#include "ui/widgets.h"

#ifndef VELMORA_VERSION
#define VELMORA_VERSION "0.0.0"
#endif

namespace velmora {

namespace window {

const QStringList AUDIO_FORMATS = {QStringLiteral("BEST"),   QStringLiteral("MP3"),  QStringLiteral("M4A"),
                                   QStringLiteral("AAC"),    QStringLiteral("OPUS"), QStringLiteral("OGG"),
                                   QStringLiteral("VORBIS"), QStringLiteral("FLAC"), QStringLiteral("ALAC"),
                                   QStringLiteral("WAV")};
const QStringList VIDEO_QUALITIES = {QStringLiteral("240p"), QStringLiteral("360p"), QStringLiteral("480p"),
                                     QStringLiteral("720p"), QStringLiteral("1080p")};

}  // namespace window

namespace {

constexpr int MAX_LOG_LINES = 1000;
const QString WINDOW_TITLE = QStringLiteral("Ferrowin — Velmora Downloader");

// Group box and button titles read "&" as a shortcut marker; catalogue texts
// such as "Status & diagnostics" mean the character itself.
QString plain_title(QString text) {
  return text.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

QString home_downloads() {
  return QDir(QDir::homePath()).filePath(QStringLiteral("Downloads"));
}

// A stand-in mark for the heading when the artwork is not installed, so the
// brand area never shows an empty frame.
QPixmap fallback_brand_pixmap(int edge) {
  QPixmap pixmap(edge, edge);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  QLinearGradient gradient(0, 0, edge, edge);
  gradient.setColorAt(0, palette_colour(QStringLiteral("cyan_deep")));
  gradient.setColorAt(1, palette_colour(QStringLiteral("violet")));
  painter.setPen(Qt::NoPen);
  painter.setBrush(gradient);
  painter.drawRoundedRect(QRectF(2, 2, edge - 4, edge - 4), edge / 5.0, edge / 5.0);
  painter.setPen(QPen(QColor(QStringLiteral("#f4f8fc")), edge / 11.0, Qt::SolidLine, Qt::RoundCap));
  const double l = edge * 0.34, t = edge * 0.26, b = edge * 0.74, r = edge * 0.68;
  painter.drawLine(QPointF(l, t), QPointF(l, b));
  painter.drawLine(QPointF(l, t), QPointF(r, t));
  painter.drawLine(QPointF(l, edge * 0.5), QPointF(r - edge * 0.06, edge * 0.5));
  return pixmap;
}

}  // namespace

// ---------------------------------------------------------------------------
// Application

QIcon application_icon() {
  const QString path = icon_path();
  return QFileInfo::exists(path) ? QIcon(path) : QIcon();
}

QApplication* create_application(int& argc, char** argv) {
  if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) {
    existing->setWindowIcon(application_icon());
    return existing;
  }
  auto* app = new QApplication(argc, argv);
  app->setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  const QStringList families = QFontDatabase::families();
  for (const QString& family : {QStringLiteral("Segoe UI Variable Text"), QStringLiteral("Segoe UI"),
                                QStringLiteral("Inter"), QStringLiteral("Arial")}) {
    if (families.contains(family)) {
      app->setFont(QFont(family, 10));
      break;
    }
  }
  app->setWindowIcon(application_icon());
  return app;
}

std::optional<QString> detect_live_link(const QString& source) {
  const LivePlatformAdapter* adapter = detect_live_platform(source);
  if (!adapter) return std::nullopt;
  const QString id = adapter->platform_id;
  const bool live = id == live_platform_id::TWITCH || id == live_platform_id::TIKTOK || id == live_platform_id::KICK ||
                    (id == live_platform_id::YOUTUBE && case_fold(source).contains(QStringLiteral("/live")));
  if (!live) return std::nullopt;
  try {
    return adapter->normalize_url(source);
  } catch (const std::invalid_argument&) {
    return std::nullopt;  // not a channel link after all: an ordinary download
  }
}

// ---------------------------------------------------------------------------
// Construction

DownloadMainWindow::DownloadMainWindow(ControllerApi* controller, QWidget* parent, LiveLinkDetector detector)
    : QMainWindow(parent), controller_(controller), detector_(detector ? std::move(detector) : detect_live_link) {
  qRegisterMetaType<velmora::QueueRow>();
  qRegisterMetaType<velmora::LiveRow>();
  qRegisterMetaType<velmora::window::DownloadRequest>();
  qRegisterMetaType<std::vector<velmora::QueueRow>>();
  qRegisterMetaType<std::vector<velmora::LiveRow>>();

  setWindowIcon(application_icon());
  download_directory_ = home_downloads();
  last_import_directory_ = download_directory_;
  const double point_size = font().pointSizeF();
  base_font_point_size_ = point_size > 0 ? std::max(8.0, point_size) : 10.0;

  bridge_ = new UiBridge(this);
  connect(bridge_, &UiBridge::queue_items, this, [this](const std::vector<QueueRow>& rows) { on_queue_items(rows); });
  connect(bridge_, &UiBridge::queue_item, this, [this](const QueueRow& row) { on_queue_item(row); });
  connect(bridge_, &UiBridge::live_items, this, [this](const std::vector<LiveRow>& rows) { on_live_items(rows); });
  connect(bridge_, &UiBridge::log_line, this, [this](const QString& line) { on_log_line(line); });
  connect(bridge_, &UiBridge::status_text, this, [this](const QString& text) { on_status_text(text); });
  connect(bridge_, &UiBridge::busy, this, [this](bool busy) { on_busy(busy); });
  connect(bridge_, &UiBridge::notification, this,
          [this](const QString& title, const QString& message) { on_notification(title, message); });
  connect(bridge_, &UiBridge::completion_action, this, [this](const QString& action) { on_completion_action(action); });
  connect(bridge_, &UiBridge::youtube_access_required, this,
          [this](const QString& url) { on_youtube_access_required(url); });

  build();
  connect_controls();
  setStyleSheet(main_stylesheet());
  retranslate();
  set_request_expanded(false);
  import_banner_timer_.setInterval(5000);
  connect(&import_banner_timer_, &QTimer::timeout, this, [this] { guarded([this] { refresh_import_banner(); }); });
  import_banner_timer_.start();
}

DownloadMainWindow::~DownloadMainWindow() = default;

void DownloadMainWindow::build() {
  setWindowTitle(WINDOW_TITLE);
  resize(1320, 820);
  setMinimumSize(1100, 700);

  auto* central = new QWidget(this);
  auto* layout = new QVBoxLayout(central);
  layout->setContentsMargins(18, 18, 18, 12);
  layout->setSpacing(12);
  layout->addWidget(build_heading());
  layout->addWidget(build_request_form());

  import_banner_ = new QFrame(central);
  import_banner_->setObjectName(QStringLiteral("importStatusBanner"));
  auto* banner_layout = new QHBoxLayout(import_banner_);
  banner_layout->setContentsMargins(12, 6, 12, 6);
  import_banner_title_ = new QLabel(import_banner_);
  import_banner_title_->setObjectName(QStringLiteral("importStatusTitle"));
  banner_layout->addWidget(import_banner_title_);
  banner_layout->addStretch(1);
  import_banner_->setVisible(false);
  layout->addWidget(import_banner_);

  splitter_ = new CenteredSplitter(Qt::Vertical, central);
  splitter_->setHandleWidth(9);
  splitter_->setChildrenCollapsible(false);
  tabs_ = new QTabWidget(splitter_);
  tabs_->setObjectName(QStringLiteral("downloadTabs"));
  auto show_status = [this](const QString& text) { set_status(text); };
  queue_panel_ = new QueuePanel(controller_, show_status, tabs_);
  live_panel_ = new LivePanel(controller_, show_status, tabs_);
  live_panel_->set_tab_visible_check([this] { return tabs_->currentWidget() == live_panel_; });
  tabs_->addTab(queue_panel_, QStringLiteral("Warteschlange"));
  tabs_->addTab(live_panel_, QStringLiteral("Live"));
  splitter_->addWidget(tabs_);
  splitter_->addWidget(build_diagnostics());
  splitter_->setStretchFactor(0, 4);
  splitter_->setStretchFactor(1, 1);
  splitter_->setSizes({500, 160});
  layout->addWidget(splitter_, 1);
  setCentralWidget(central);

  statusBar()->showMessage(QStringLiteral("Bereit"));
  version_label_ = new QLabel(QStringLiteral("Version ") + APPLICATION_VERSION, this);
  version_label_->setObjectName(QStringLiteral("versionLabel"));
  version_label_->setToolTip(QStringLiteral("Installierte Velmora-Downloader-Version"));
  statusBar()->addPermanentWidget(version_label_);

  // Once the event loop runs the sizes are real: settle the diagnostics
  // panel and the splitter limits then.
  QTimer::singleShot(0, this, [this] { guarded([this] { set_diagnostics_mode(diagnostics_mode_); }); });
}

QWidget* DownloadMainWindow::build_heading() {
  heading_ = new QFrame(this);
  heading_->setObjectName(QStringLiteral("headingFrame"));
  auto* shadow = new QGraphicsDropShadowEffect(heading_);
  shadow->setBlurRadius(26);
  shadow->setOffset(0, 5);
  shadow->setColor(QColor(1, 7, 15, 175));
  heading_->setGraphicsEffect(shadow);
  auto* layout = new QHBoxLayout(heading_);
  layout->setContentsMargins(18, 14, 18, 14);
  layout->setSpacing(14);
  brand_icon_ = new QLabel(heading_);
  brand_icon_->setObjectName(QStringLiteral("brandIcon"));
  brand_icon_->setToolTip(QStringLiteral("Ferrowin"));
  brand_icon_->setFixedSize(60, 60);
  brand_icon_->setAlignment(Qt::AlignCenter);
  const QIcon icon = application_icon();
  brand_icon_->setPixmap(icon.isNull() ? fallback_brand_pixmap(50) : icon.pixmap(50, 50));
  layout->addWidget(brand_icon_);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(3);
  auto* title = new QLabel(QStringLiteral("Ferrowin"), heading_);
  title->setObjectName(QStringLiteral("appTitle"));
  subtitle_ = new QLabel(heading_);
  subtitle_->setObjectName(QStringLiteral("appSubtitle"));
  texts->addWidget(title);
  texts->addWidget(subtitle_);
  layout->addLayout(texts);
  layout->addStretch(1);
  settings_button_ = new QPushButton(heading_);
  settings_button_->setObjectName(QStringLiteral("settingsGearButton"));
  settings_button_->setIcon(action_icon(QStringLiteral("settings"), QColor(QStringLiteral("#f4f8fc"))));
  settings_button_->setIconSize(QSize(22, 22));
  settings_button_->setFixedSize(46, 42);
  layout->addWidget(settings_button_);
  return heading_;
}

QGroupBox* DownloadMainWindow::build_request_form() {
  request_box_ = new QGroupBox(this);
  auto* layout = new QVBoxLayout(request_box_);
  layout->setSpacing(9);

  auto* compact_row = new QHBoxLayout();
  compact_row->setSpacing(10);
  url_label_ = new QLabel(request_box_);
  source_field_ = new QLineEdit(request_box_);
  source_field_->setMinimumWidth(360);
  source_field_->setClearButtonEnabled(true);
  compact_add_button_ = new QPushButton(request_box_);
  compact_add_button_->setObjectName(QStringLiteral("primaryButton"));
  compact_row->addWidget(url_label_);
  compact_row->addWidget(source_field_, 1);
  compact_row->addWidget(compact_add_button_);
  layout->addLayout(compact_row);

  auto make_media_selector = [this](QWidget* parent) {
    auto* selector = new QComboBox(parent);
    selector->addItem(QStringLiteral("Audio"), QStringLiteral("audio"));
    selector->addItem(QStringLiteral("Video"), QStringLiteral("video"));
    return selector;
  };
  auto make_format_selector = [](QWidget* parent) {
    auto* selector = new ContainedComboBox(parent);
    selector->setMaxVisibleItems(12);
    if (auto* view = qobject_cast<QListView*>(selector->view())) {
      view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    }
    return selector;
  };

  compact_options_ = new QWidget(request_box_);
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

  details_ = new QWidget(request_box_);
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
  grid->addWidget(disk_space_, 1, 1, 1, 4);
  grid->setColumnStretch(1, 2);
  grid->setColumnStretch(3, 1);
  layout->addWidget(details_);

  // The output folder is not edited here: it is the settings' download
  // folder, kept in a hidden field that also drives both indicators.
  folder_field_ = new QLineEdit(request_box_);
  folder_field_->setVisible(false);
  folder_field_->setText(download_directory_);
  disk_space_->set_path(download_directory_);
  compact_disk_space_->set_path(download_directory_);

  refresh_format_lists();
  style_combo_popup(format_selector_);
  style_combo_popup(compact_format_selector_);
  collapse_timer_.setSingleShot(true);
  collapse_timer_.setInterval(3000);
  return request_box_;
}

QWidget* DownloadMainWindow::build_diagnostics() {
  diagnostics_box_ = new QGroupBox(this);
  auto* layout = new QVBoxLayout(diagnostics_box_);
  layout->setContentsMargins(11, 7, 11, 11);
  diagnostics_editor_ = new OverlayPlainTextEdit(diagnostics_box_);
  diagnostics_editor_->setReadOnly(true);
  diagnostics_editor_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  diagnostics_editor_->setMaximumBlockCount(MAX_LOG_LINES);
  diagnostics_button_ = new QToolButton();
  diagnostics_button_->setObjectName(QStringLiteral("diagnosticsExpandButton"));
  diagnostics_button_->setFixedSize(38, 28);
  diagnostics_button_->setIcon(action_icon(QStringLiteral("expand"), QColor(QStringLiteral("#f4f8fc"))));
  diagnostics_button_->setIconSize(QSize(16, 16));
  diagnostics_button_->setToolTip(QStringLiteral("Diagnose im Programm maximieren"));
  diagnostics_editor_->set_overlay(diagnostics_button_);
  layout->addWidget(diagnostics_editor_);
  return diagnostics_box_;
}

void DownloadMainWindow::connect_controls() {
  // Request adapters: the buttons emit, the adapters call the controller.
  connect(this, &DownloadMainWindow::add_requested, this, [this](const window::DownloadRequest& request) {
    guarded([&] {
      if (offers(ControllerOperation::add_request)) apply_result(controller_->add_request(request));
    });
  });
  connect(this, &DownloadMainWindow::start_requested, this, [this] {
    guarded([&] {
      if (offers(ControllerOperation::start)) apply_result(controller_->start());
    });
  });
  connect(this, &DownloadMainWindow::pause_requested, this, [this] {
    guarded([&] {
      if (offers(ControllerOperation::pause)) apply_result(controller_->pause());
    });
  });
  connect(this, &DownloadMainWindow::retry_requested, this, [this](const QStringList& ids) {
    guarded([&] {
      if (offers(ControllerOperation::retry_selected)) apply_result(controller_->retry_selected(ids));
    });
  });
  connect(this, &DownloadMainWindow::clear_requested, this, [this](bool completed_only) {
    guarded([&] {
      if (offers(ControllerOperation::clear_queue)) apply_result(controller_->clear_queue(completed_only));
    });
  });

  connect(add_button_, &QPushButton::clicked, this, [this] { guarded([this] { submit_request(); }); });
  connect(compact_add_button_, &QPushButton::clicked, this, [this] { guarded([this] { submit_request(); }); });
  connect(source_field_, &QLineEdit::returnPressed, this, [this] { guarded([this] { submit_request(); }); });
  connect(source_field_, &QLineEdit::textChanged, this, [this](const QString& text) {
    if (!text.trimmed().isEmpty()) {
      collapse_timer_.stop();
      set_request_expanded(true);
    }
  });
  connect(&collapse_timer_, &QTimer::timeout, this, [this] {
    if (source_field_->text().trimmed().isEmpty()) set_request_expanded(false);
  });
  connect(import_button_, &QPushButton::clicked, this, [this] { guarded([this] { choose_import_file(); }); });
  connect(compact_import_button_, &QPushButton::clicked, this, [this] { guarded([this] { choose_import_file(); }); });
  connect(settings_button_, &QPushButton::clicked, this, [this] { guarded([this] { open_settings(); }); });

  // Two selectors, one choice.
  connect(compact_media_selector_, &QComboBox::currentIndexChanged, this, [this](int) {
    const int index = media_selector_->findData(compact_media_selector_->currentData());
    if (index >= 0 && index != media_selector_->currentIndex()) media_selector_->setCurrentIndex(index);
  });
  connect(media_selector_, &QComboBox::currentIndexChanged, this, [this](int) { refresh_format_lists(); });
  connect(compact_format_selector_, &QComboBox::currentTextChanged, this, [this](const QString& text) {
    if (!text.isEmpty() && text != format_selector_->currentText()) select_format(text);
  });
  connect(format_selector_, &QComboBox::currentTextChanged, this, [this](const QString& text) {
    const QSignalBlocker blocker(compact_format_selector_);
    const int index = compact_format_selector_->findText(text);
    if (index >= 0) compact_format_selector_->setCurrentIndex(index);
  });

  // Queue panel.
  connect(queue_panel_, &QueuePanel::start_requested, this, [this] { Q_EMIT start_requested(); });
  connect(queue_panel_, &QueuePanel::pause_clicked, this, [this] {
    on_status_text(QStringLiteral("Warteschlange pausiert – laufende Prozesse werden im Hintergrund sicher gestoppt."));
    Q_EMIT pause_requested();
  });
  connect(queue_panel_, &QueuePanel::retry_clicked, this, [this] {
    const QStringList ids = selected_item_ids();
    if (ids.isEmpty()) {
      set_status(QStringLiteral("Bitte mindestens einen Eintrag in der Warteschlange auswählen."));
      return;
    }
    Q_EMIT retry_requested(ids);
  });
  connect(queue_panel_, &QueuePanel::clear_requested, this,
          [this](bool completed) { Q_EMIT clear_requested(completed); });
  connect(queue_panel_->verification_button(), &QPushButton::clicked, this, [this] {
    // Without the controller's isolated verification browser the link opens
    // in the system browser; only web links are handed on.
    const QUrl url(youtube_access_url_);
    if (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http")) {
      QDesktopServices::openUrl(url);
    }
  });
  connect(live_panel_, &LivePanel::follow_manager_requested, this, [this] { Q_EMIT follow_manager_requested(); });
  connect(tabs_, &QTabWidget::currentChanged, this, [this](int) {
    if (tabs_->currentWidget() == live_panel_ && !live_panel_->raw_rows().empty()) {
      guarded([this] { live_panel_->render(); });
    }
  });

  connect(diagnostics_button_, &QToolButton::clicked, this, [this] {
    const QString next = diagnostics_mode_ == QLatin1String("compact")    ? QStringLiteral("expanded")
                         : diagnostics_mode_ == QLatin1String("expanded") ? QStringLiteral("fullscreen")
                                                                          : QStringLiteral("compact");
    guarded([&] { set_diagnostics_mode(next); });
  });
}

// ---------------------------------------------------------------------------
// Thread-safe window operations: each only emits on the bridge.

void DownloadMainWindow::set_queue_items(std::vector<QueueRow> rows) {
  Q_EMIT bridge_->queue_items(std::move(rows));
}
void DownloadMainWindow::update_queue_item(QueueRow row) {
  Q_EMIT bridge_->queue_item(std::move(row));
}
void DownloadMainWindow::set_live_items(std::vector<LiveRow> rows) {
  Q_EMIT bridge_->live_items(std::move(rows));
}
void DownloadMainWindow::append_log(const QString& line) {
  Q_EMIT bridge_->log_line(QString(line));
}
void DownloadMainWindow::set_status(const QString& text) {
  Q_EMIT bridge_->status_text(QString(text));
}
void DownloadMainWindow::set_busy(bool busy) {
  Q_EMIT bridge_->busy(busy);
}
void DownloadMainWindow::set_youtube_access_required(const QString& url) {
  Q_EMIT bridge_->youtube_access_required(QString(url));
}
void DownloadMainWindow::show_notification(const QString& title, const QString& message) {
  Q_EMIT bridge_->notification(QString(title), QString(message));
}
void DownloadMainWindow::handle_completion_action(const QString& action) {
  Q_EMIT bridge_->completion_action(QString(action));
}

std::uintptr_t DownloadMainWindow::native_window_handle() const {
  return native_handle_.load();
}

// ---------------------------------------------------------------------------
// GUI-side handlers

void DownloadMainWindow::guarded(const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& error) {
    // An exception leaving a slot would end the process; the user sees the
    // message instead and the window keeps running.
    on_status_text(QString::fromUtf8(error.what()));
  } catch (...) {
    on_status_text(QStringLiteral("Unbekannter Fehler"));
  }
}

bool DownloadMainWindow::offers(ControllerOperation op) const {
  return controller_ && controller_->offers(op);
}

void DownloadMainWindow::apply_result(const QueueRowsResult& result) {
  if (result) on_queue_items(*result);
}

void DownloadMainWindow::on_queue_items(const std::vector<QueueRow>& rows) {
  guarded([&] {
    queue_panel_->set_queue_items(rows);
    update_motion_policy();
  });
}

void DownloadMainWindow::on_queue_item(const QueueRow& row) {
  guarded([&] {
    queue_panel_->update_queue_item(row);
    update_motion_policy();
  });
}

void DownloadMainWindow::on_live_items(const std::vector<LiveRow>& rows) {
  guarded([&] { live_panel_->set_live_items(rows); });
}

void DownloadMainWindow::on_log_line(const QString& line) {
  raw_log_lines_.push_back(line);
  while (raw_log_lines_.size() > MAX_LOG_LINES) raw_log_lines_.pop_front();
  diagnostics_editor_->appendPlainText(translate_runtime(line, language_));
}

void DownloadMainWindow::on_status_text(const QString& text) {
  raw_status_ = text;
  if (offers(ControllerOperation::persist_status_log)) {
    try {
      controller_->persist_status_log(text);
    } catch (const std::exception&) {
      // The activity log is best effort; the status still shows.
    }
  }
  statusBar()->showMessage(translate_runtime(text, language_));
  on_log_line(text);
}

void DownloadMainWindow::on_busy(bool busy) {
  queue_panel_->set_busy(busy);
}

void DownloadMainWindow::on_notification(const QString& title, const QString& message) {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
  if (!tray_icon_) {
    tray_icon_ = new QSystemTrayIcon(windowIcon().isNull() ? application_icon() : windowIcon(), this);
    tray_icon_->show();
  }
  tray_icon_->showMessage(title, message, QSystemTrayIcon::Information, 10000);
}

void DownloadMainWindow::on_completion_action(const QString& action) {
  if (action == QLatin1String("close")) guarded([this] { safe_exit(); });
  // "shutdown" needs the countdown dialog, which attaches later.
}

void DownloadMainWindow::on_youtube_access_required(const QString& url) {
  youtube_access_url_ = url;
  QPushButton* button = queue_panel_->verification_button();
  button->setText(translate(QStringLiteral("queue.verify.action"), language_));
  button->setVisible(!url.trimmed().isEmpty());
}

void DownloadMainWindow::safe_exit() {
  std::vector<LiveRow> active;
  if (offers(ControllerOperation::active_live_rows)) active = controller_->active_live_rows();
  if (!active.empty()) {
    QMessageBox::information(this, QStringLiteral("Live-Aufnahme wird gespeichert"),
                             QStringLiteral("Velmora stoppt und finalisiert die laufende Aufnahme jetzt. Das kann bei "
                                            "großen Dateien mehrere Minuten dauern. Das Programm schließt erst danach "
                                            "vollständig. Bitte den PC nicht ausschalten."));
    on_status_text(QStringLiteral("Live-Aufnahme wird finalisiert – Velmora schließt anschließend automatisch …"));
    QCoreApplication::processEvents();
  }
  if (offers(ControllerOperation::close)) controller_->close();
  QCoreApplication::quit();
}

void DownloadMainWindow::activate_from_outside() {
  if (isMinimized()) showNormal();
  show();
  raise();
  activateWindow();
}

// ---------------------------------------------------------------------------
// Download form

window::DownloadRequest DownloadMainWindow::current_request() const {
  return window::DownloadRequest{source_field_->text().trimmed(), media_type(), format_selector_->currentText(),
                                 folder_field_->text().trimmed()};
}

QString DownloadMainWindow::media_type() const {
  return media_selector_->currentData().toString() == QLatin1String("video") ? QStringLiteral("video")
                                                                             : QStringLiteral("audio");
}

QStringList DownloadMainWindow::selected_item_ids() const {
  return queue_panel_->selected_item_ids();
}

void DownloadMainWindow::submit_request() {
  const window::DownloadRequest request = current_request();
  if (request.source.isEmpty()) {
    set_status(QStringLiteral("Bitte zuerst eine YouTube-URL oder einen Suchbegriff eingeben."));
    source_field_->setFocus();
    return;
  }
  if (const std::optional<QString> live_link = detector_(request.source)) {
    add_live_capture(*live_link, request);
    return;
  }
  if (request.output_folder.isEmpty()) {
    set_status(QStringLiteral("Bitte einen Download-Ordner auswählen."));
    folder_field_->setFocus();
    return;
  }
  Q_EMIT add_requested(request);
  source_field_->clear();
  collapse_timer_.start();
}

void DownloadMainWindow::add_live_capture(const QString& link, const window::DownloadRequest& request) {
  if (!offers(ControllerOperation::add_live_one_shot)) {
    set_status(QStringLiteral("Live-Aufnahmen sind in dieser Konfiguration nicht verfügbar."));
    return;
  }
  const Settings settings = settings_copy();
  const QString format = request.format_or_quality.trimmed().toLower();
  LiveOneShotOptions options;
  options.recording_mode = request.media_type;
  options.audio_format =
      (format == QLatin1String("mp3") || format == QLatin1String("wav") || format == QLatin1String("flac"))
          ? format
          : (settings.live_audio_format.isEmpty() ? QStringLiteral("mp3") : settings.live_audio_format);
  options.preferred_quality = request.media_type == QLatin1String("video")
                                  ? request.format_or_quality
                                  : (settings.live_quality.isEmpty() ? QStringLiteral("max") : settings.live_quality);
  options.video_container =
      settings.live_video_container.isEmpty() ? QStringLiteral("mkv") : settings.live_video_container;
  try {
    controller_->add_live_one_shot(link, options);
  } catch (const std::exception& error) {
    set_status(
        QStringLiteral("Live-Aufnahme konnte nicht hinzugefügt werden: %1").arg(QString::fromUtf8(error.what())));
    return;
  }
  source_field_->clear();
  collapse_timer_.start();
  tabs_->setCurrentWidget(live_panel_);
  set_status(QStringLiteral("Einmalige Live-Aufnahme wird sofort geprüft und startet nur bei Live-Status."));
}

Settings DownloadMainWindow::settings_copy() const {
  if (offers(ControllerOperation::settings)) return controller_->settings();
  Settings settings;
  settings.download_directory = home_downloads();
  settings.last_import_directory = settings.download_directory;
  return settings;
}

void DownloadMainWindow::choose_import_file() {
  const bool checked = offers(ControllerOperation::begin_import_review);
  if (!checked && !offers(ControllerOperation::import_text_file)) return;
  const QString path = QFileDialog::getOpenFileName(this, translate(QStringLiteral("import_txt"), language_),
                                                    last_import_directory_, QStringLiteral("*.txt"));
  if (path.isEmpty()) return;
  window::DownloadRequest defaults = current_request();
  defaults.source.clear();
  if (offers(ControllerOperation::remember_import_source_directory)) {
    controller_->remember_import_source_directory(path);
  }
  last_import_directory_ = QFileInfo(path).absolutePath();
  Q_EMIT import_requested(path, defaults);
  if (checked) {
    controller_->begin_import_review(path, defaults);
  } else {
    apply_result(controller_->import_text_file(path, defaults));
  }
  refresh_import_banner();
}

void DownloadMainWindow::open_settings() {
  if (!offers(ControllerOperation::settings)) {
    set_status(QStringLiteral("Einstellungen sind in dieser Konfiguration nicht verfügbar."));
    return;
  }
  Q_EMIT settings_requested();
}

void DownloadMainWindow::refresh_format_lists() {
  const QString remembered = format_selector_->currentText();
  const QStringList& entries = media_type() == QLatin1String("video") ? window::VIDEO_QUALITIES : window::AUDIO_FORMATS;
  {
    const QSignalBlocker blocker(format_selector_);
    format_selector_->clear();
    format_selector_->addItems(entries);
    const int index = format_selector_->findText(remembered);
    format_selector_->setCurrentIndex(index >= 0 ? index : 0);
  }
  {
    const QSignalBlocker media_blocker(compact_media_selector_);
    compact_media_selector_->setCurrentIndex(compact_media_selector_->findData(media_selector_->currentData()));
  }
  const QSignalBlocker blocker(compact_format_selector_);
  compact_format_selector_->clear();
  compact_format_selector_->addItems(entries);
  compact_format_selector_->setCurrentIndex(format_selector_->currentIndex());
}

void DownloadMainWindow::select_format(const QString& text) {
  const int index = format_selector_->findText(text);
  if (index >= 0 && index != format_selector_->currentIndex()) format_selector_->setCurrentIndex(index);
}

void DownloadMainWindow::set_request_expanded(bool expanded) {
  request_expanded_ = expanded;
  compact_options_->setVisible(!expanded);
  details_->setVisible(expanded);
  compact_add_button_->setVisible(!expanded);
}

// ---------------------------------------------------------------------------
// Preferences, language, scale

void DownloadMainWindow::apply_preferences(const Settings& settings) {
  guarded([&] {
    language_ = settings.language.isEmpty() ? QStringLiteral("system") : settings.language;
    download_directory_ = settings.download_directory.isEmpty() ? home_downloads() : settings.download_directory;
    last_import_directory_ =
        settings.last_import_directory.trimmed().isEmpty() ? download_directory_ : settings.last_import_directory;
    reduce_animations_ = settings.reduce_animations;
    font_size_step_ = static_cast<int>(settings.font_size_step);
    diagnostic_font_size_step_ = static_cast<int>(settings.diagnostic_font_size_step);

    folder_field_->setText(download_directory_);
    disk_space_->set_path(download_directory_);
    compact_disk_space_->set_path(download_directory_);

    {
      const QSignalBlocker media(media_selector_);
      const QSignalBlocker format(format_selector_);
      const bool video = case_fold(settings.startup_media_kind) == QLatin1String("video");
      media_selector_->setCurrentIndex(
          media_selector_->findData(video ? QStringLiteral("video") : QStringLiteral("audio")));
      refresh_format_lists();
      QString wanted;
      if (video) {
        wanted = settings.video_option == QLatin1String("none") || settings.video_option.isEmpty()
                     ? QStringLiteral("1080p")
                     : settings.video_option;
      } else {
        QString audio = settings.audio_option;
        if (audio.isNull()) audio = settings.default_format;
        if (audio.isEmpty()) audio = QStringLiteral("best");
        wanted = audio.toUpper();
      }
      const int index = format_selector_->findText(wanted);
      format_selector_->setCurrentIndex(index >= 0 ? index : 0);
    }
    {
      const QSignalBlocker blocker(compact_format_selector_);
      compact_format_selector_->setCurrentIndex(format_selector_->currentIndex());
    }
    queue_panel_->set_focus_group_size(static_cast<int>(settings.max_concurrent_downloads));
    update_motion_policy();
    retranslate();
    preview_ui_scale(settings.ui_scale);
  });
}

void DownloadMainWindow::update_motion_policy() {
  queue_panel_->set_reduce_animations(reduce_animations_);
  live_panel_->set_reduced_motion(queue_panel_->reduced_motion());
}

void DownloadMainWindow::retranslate() {
  const QString& l = language_;
  setWindowTitle(WINDOW_TITLE);
  subtitle_->setText(translate(QStringLiteral("subtitle"), l));
  settings_button_->setAccessibleName(translate(QStringLiteral("settings"), l));
  settings_button_->setToolTip(translate(QStringLiteral("tooltip.settings"), l));
  for (QPushButton* button : {import_button_, compact_import_button_}) {
    button->setText(translate(QStringLiteral("import_txt"), l));
    button->setToolTip(translate(QStringLiteral("tooltip.import"), l));
  }
  request_box_->setTitle(plain_title(translate(QStringLiteral("add_to_queue"), l)));
  add_button_->setText(translate(QStringLiteral("button.add_queue"), l));
  compact_add_button_->setText(translate(QStringLiteral("button.add_queue"), l));
  diagnostics_box_->setTitle(plain_title(translate(QStringLiteral("status_diagnostics"), l)));
  for (QComboBox* selector : {media_selector_, compact_media_selector_}) {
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
  tabs_->setTabText(0, translate(QStringLiteral("tab.queue"), l));
  tabs_->setTabText(1, translate(QStringLiteral("tab.live"), l));
  import_banner_title_->setText(translate(QStringLiteral("import.jobs"), l, {{QStringLiteral("count"), 0}}));
  diagnostics_editor_->setPlaceholderText(translate(QStringLiteral("placeholder.log"), l));
  queue_panel_->retranslate(l);
  live_panel_->retranslate(l);
  queue_panel_->verification_button()->setText(translate(QStringLiteral("queue.verify.action"), l));

  statusBar()->showMessage(raw_status_.isEmpty() ? translate(QStringLiteral("status.ready"), l)
                                                 : translate_runtime(raw_status_, l));
  QStringList lines;
  for (const QString& line : raw_log_lines_) lines << translate_runtime(line, l);
  diagnostics_editor_->setPlainText(lines.join(QLatin1Char('\n')));
  diagnostics_editor_->verticalScrollBar()->setValue(diagnostics_editor_->verticalScrollBar()->maximum());
  refresh_import_banner();
}

ScaleGeometry scale_geometry(double requested, const std::optional<QRect>& available) {
  ScaleGeometry geometry;
  geometry.requested = std::clamp(requested, 0.2, 5.0);
  geometry.effective = geometry.requested;
  if (!available) return geometry;
  // The 1320 x 820 design must fit into 92 % of the width and 90 % of the
  // height the screen offers.
  const double ceiling =
      std::max(0.2, std::min(available->width() * 0.92 / 1320.0, available->height() * 0.90 / 820.0));
  const double scale = std::min(geometry.requested, ceiling);
  geometry.effective = scale;
  geometry.minimum = QSize(std::max(760, static_cast<int>(std::min(1100 * scale, available->width() * 0.92))),
                           std::max(520, static_cast<int>(std::min(700 * scale, available->height() * 0.90))));
  geometry.initial = QSize(static_cast<int>(std::min(1320 * scale, available->width() * 0.92)),
                           static_cast<int>(std::min(820 * scale, available->height() * 0.90)));
  return geometry;
}

void DownloadMainWindow::preview_ui_scale(double requested) {
  QScreen* screen = this->screen();
  const ScaleGeometry geometry =
      scale_geometry(requested, screen ? std::optional<QRect>(screen->availableGeometry()) : std::nullopt);
  last_requested_scale_ = geometry.requested;
  effective_scale_ = geometry.effective;
  QFont window_font = font();
  window_font.setPointSizeF(std::max(6.0, base_font_point_size_ * effective_scale_ + font_size_step_));
  setFont(window_font);
  apply_diagnostics_font();
  update_responsive_widths();
  if (!geometry.minimum) return;
  if (isVisible()) {
    // A visible window is never resized by a preview; only its limits follow.
    setMinimumSize(std::min(geometry.minimum->width(), width()), std::min(geometry.minimum->height(), height()));
  } else {
    setMinimumSize(*geometry.minimum);
    resize(*geometry.initial);
  }
}

void DownloadMainWindow::preview_font_sizes(int font_step, int diagnostic_step) {
  font_size_step_ = std::clamp(font_step, -1, 1);
  diagnostic_font_size_step_ = std::clamp(diagnostic_step, -2, 0);
  preview_ui_scale(last_requested_scale_);
}

void DownloadMainWindow::update_responsive_widths() {
  queue_panel_->update_column_widths();
  live_panel_->update_column_widths();
}

void DownloadMainWindow::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  guarded([this] {
    update_responsive_widths();
    refresh_splitter_limits();
  });
}

void DownloadMainWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  native_handle_.store(static_cast<std::uintptr_t>(winId()));
}

// ---------------------------------------------------------------------------
// Diagnostics panel

void DownloadMainWindow::apply_diagnostics_font() {
  QFont diagnostics_font = font();
  diagnostics_font.setPointSizeF(std::max(6.0, font().pointSizeF() + diagnostic_font_size_step_));
  diagnostics_editor_->setFont(diagnostics_font);
  if (diagnostics_mode_ != QLatin1String("fullscreen")) set_diagnostics_mode(diagnostics_mode_);
}

int DownloadMainWindow::editor_height(int lines) const {
  const QFontMetrics metrics(diagnostics_editor_->font());
  // 18 pixels cover a plain editor's frame and margins; the themed editor's
  // padding needs more, and the lines must not be cut off.
  const int chrome = diagnostics_editor_->height() - diagnostics_editor_->viewport()->height() +
                     2 * static_cast<int>(std::ceil(diagnostics_editor_->document()->documentMargin()));
  return std::max(34, lines * metrics.lineSpacing() + std::max(18, chrome));
}

int DownloadMainWindow::preferred_panel_height(int lines) const {
  const int difference = diagnostics_box_->height() - diagnostics_editor_->height();
  const int frame = difference >= 44 && difference <= 96 ? difference : 56;
  return editor_height(lines) + frame;
}

int DownloadMainWindow::tab_area_minimum_height() const {
  auto table_minimum = [this](QAbstractItemView* view, QHeaderView* header, int first_row_hint) {
    const int top = view->mapTo(tabs_, QPoint(0, 0)).y();
    const int row = std::max(header->defaultSectionSize(), first_row_hint);
    QHeaderView* horizontal = nullptr;
    if (auto* table = qobject_cast<QTableView*>(view)) horizontal = table->horizontalHeader();
    const int header_height = horizontal ? horizontal->sizeHint().height() : 0;
    return top + header_height + 2 * row + 2 * qobject_cast<QFrame*>(view)->frameWidth() + 8;
  };
  QTableView* queue = queue_panel_->table();
  const int queue_hint = queue->model()->rowCount() > 0 ? queue->rowHeight(0) : 0;
  QTableWidget* live = live_panel_->table();
  const int live_hint = live->rowCount() > 0 ? live->rowHeight(0) : 0;
  return std::max({180, table_minimum(queue, queue->verticalHeader(), queue_hint),
                   table_minimum(live, live->verticalHeader(), live_hint)});
}

void DownloadMainWindow::refresh_splitter_limits() {
  if (diagnostics_mode_ == QLatin1String("fullscreen")) return;
  tabs_->setMinimumHeight(tab_area_minimum_height());
}

void DownloadMainWindow::set_diagnostics_mode(const QString& requested) {
  QString mode = requested;
  if (mode != QLatin1String("expanded") && mode != QLatin1String("fullscreen")) mode = QStringLiteral("compact");
  diagnostics_mode_ = mode;
  if (mode == QLatin1String("fullscreen")) {
    diagnostics_box_->setMinimumHeight(0);
    diagnostics_box_->setMaximumHeight(QWIDGETSIZE_MAX);
    diagnostics_editor_->setMinimumHeight(0);
    diagnostics_editor_->setMaximumHeight(QWIDGETSIZE_MAX);
    heading_->setVisible(false);
    request_box_->setVisible(false);
    import_banner_->setVisible(false);
    tabs_->setVisible(false);
    tabs_->setMinimumHeight(0);
    diagnostics_button_->setIcon(action_icon(QStringLiteral("collapse"), QColor(QStringLiteral("#f4f8fc"))));
    diagnostics_button_->setToolTip(QStringLiteral("Normale Downloader-Ansicht wiederherstellen"));
    splitter_->setSizes({0, std::max(1, splitter_->height())});
    diagnostics_editor_->setFocus();
    return;
  }
  heading_->setVisible(true);
  request_box_->setVisible(true);
  tabs_->setVisible(true);
  diagnostics_button_->setIcon(action_icon(QStringLiteral("expand"), QColor(QStringLiteral("#f4f8fc"))));
  const int lines = mode == QLatin1String("expanded") ? 4 : 2;
  diagnostics_editor_->setMinimumHeight(editor_height(2));
  diagnostics_editor_->setMaximumHeight(QWIDGETSIZE_MAX);
  int panel_minimum = preferred_panel_height(2);
  if (mode == QLatin1String("expanded")) {
    panel_minimum = std::max(editor_height(2) + 44, preferred_panel_height(4) - (editor_height(4) - editor_height(2)));
  }
  diagnostics_box_->setMinimumHeight(panel_minimum);
  diagnostics_box_->setMaximumHeight(QWIDGETSIZE_MAX);
  refresh_splitter_limits();
  const QList<int> sizes = splitter_->sizes();
  int total = 0;
  for (int size : sizes) total += size;
  total = std::max(1, total);
  const int panel = preferred_panel_height(lines);
  splitter_->setSizes({std::max(1, total - panel), panel});
  diagnostics_button_->setToolTip(mode == QLatin1String("compact") ? QStringLiteral("Vier Diagnosezeilen anzeigen")
                                                                   : QStringLiteral("Diagnose im Programm maximieren"));
  refresh_import_banner();
}

// ---------------------------------------------------------------------------
// Import banner and update prompts (the detailed controls attach later)

void DownloadMainWindow::refresh_import_banner() {
  std::vector<ImportRow> rows;
  if (offers(ControllerOperation::import_session_rows)) rows = controller_->import_session_rows();
  import_banner_title_->setText(
      translate(QStringLiteral("import.jobs"), language_, {{QStringLiteral("count"), static_cast<int>(rows.size())}}));
  import_banner_->setVisible(!rows.empty() && diagnostics_mode_ != QLatin1String("fullscreen"));
  const bool preparing =
      offers(ControllerOperation::import_preparation_active) && controller_->import_preparation_active();
  queue_panel_->import_activity()->setVisible(preparing);
  queue_panel_->import_spinner()->set_running(preparing);
}

void DownloadMainWindow::schedule_engine_update_check() {
  QTimer::singleShot(0, this, [this] { guarded([this] { prompt_engine_update(); }); });
}

void DownloadMainWindow::schedule_application_update_check() {
  // The application update prompt attaches with the update dialogs; until
  // then nothing is queued.
}

void DownloadMainWindow::prompt_engine_update() {
  if (!offers(ControllerOperation::engine_update_status)) return;
  EngineUpdateStatus status;
  try {
    status = controller_->engine_update_status();
  } catch (const std::exception& error) {
    on_status_text(
        QStringLiteral("Engine-Update konnte nicht geprüft werden: %1").arg(QString::fromUtf8(error.what())));
    return;
  }
  if (status.installed_version == status.latest_version) {
    on_status_text(QStringLiteral("Download-Engine ist aktuell (%1).").arg(status.installed_version));
    return;
  }
  Q_EMIT engine_update_offered(status.installed_version, status.latest_version);
}

}  // namespace velmora
