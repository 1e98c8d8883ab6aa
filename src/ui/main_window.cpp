/*
 * Builds the downloader's main window and joins the controller, which does the work, to the panels
 * that show it. Calls into the window from other threads only emit on bridge_, whose handlers run
 * on the window's own thread and update the panels. User actions go the other way: a panel's
 * signal reaches the controller through request() or guarded(), after offers() has said that the
 * operation exists. Widgets come first, then the connections, then texts and sizes, because the
 * later steps use the objects of the earlier ones. Language, scale and font steps are window state
 * that apply_preferences sets and the settings previews change.
 */
#include "ui/main_window.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QStatusBar>
#include <QStyleFactory>
#include <QTabWidget>
#include <QTableView>
#include <QTableWidget>
#include <QThread>
#include <QUrl>
#include <QVBoxLayout>

#include "app/shell_integration.h"
#include "base/errors.h"
#include "base/text.h"
#include "base/version.h"
#include "live/live_platforms.h"
#include "ui/desktop_integration.h"
#include "ui/desktop_services.h"
#include "ui/diagnostics_panel.h"
#include "ui/follow_manager_flow.h"
#include "ui/i18n/i18n.h"
#include "ui/import_banner.h"
#include "ui/live_panel.h"
#include "ui/queue_panel.h"
#include "ui/settings/settings_dialog.h"
#include "ui/theme.h"
#include "ui/txt_import_options_dialog.h"
#include "ui/update_prompts.h"
#include "ui/widgets.h"
#include "ui/window_placement.h"
#include "ui/youtube_verification_prompt.h"

namespace velmora {

namespace {

// Not translated: retranslate() sets this same title again whatever the language is.
const QString WINDOW_TITLE = QStringLiteral("Ferrowin — Velmora Downloader");

QString home_downloads() {
  return QDir(QDir::homePath()).filePath(QStringLiteral("Downloads"));
}

// A stand-in mark for the heading when the artwork is not installed, so the
// brand area never shows an empty frame.
QPixmap fallback_brand_pixmap(int edge) {
  // All sizes are fractions of the edge. With 50 the square runs from 2 to 48 with corner radius
  // 10, and the strokes form an F: a stem at x 17 from y 13 to 37, a top bar to x 34 and a middle
  // bar that stops 3 pixels earlier, at 31.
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
  // Returns a null icon when the file is absent; build_heading() tests for that and draws the
  // fallback mark instead.
  const QString path = icon_path();
  return QFileInfo::exists(path) ? QIcon(path) : QIcon();
}

// Returns the running QApplication if there is one and gives it only the icon, so its style and
// font stay as they were. A new one has no parent and belongs to the caller. Qt keeps the
// reference to argc, so argc and argv must outlive the application.
QApplication* create_application(int& argc, char** argv) {
  if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) {
    existing->setWindowIcon(application_icon());
    return existing;
  }
  auto* app = new QApplication(argc, argv);
  app->setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  const QStringList families = QFontDatabase::families();
  // The first installed family in this order wins, at 10 points. If none is installed, Qt's
  // default font stays. The window later reads its base point size from the font it inherits.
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

// Decides whether a pasted link is a live capture or an ordinary download. An empty result means
// ordinary, whether no platform matched, the platform is not treated as live here, or its adapter
// refused the link.
std::optional<QString> detect_live_link(const QString& source) {
  const LivePlatformAdapter* adapter = detect_live_platform(source);
  if (!adapter) return std::nullopt;
  const QString id = adapter->platform_id;
  // Twitch, TikTok and Kick links count as live by platform alone. YouTube also serves ordinary
  // videos, so its link must contain "/live" as well; the text is case-folded first, so "/LIVE"
  // matches too.
  const bool live = id == live_platform_id::TWITCH || id == live_platform_id::TIKTOK || id == live_platform_id::KICK ||
                    (id == live_platform_id::YOUTUBE && case_fold(source).contains(QStringLiteral("/live")));
  if (!live) return std::nullopt;
  try {
    return adapter->normalize_url(source);
  } catch (const InvalidArgument&) {
    return std::nullopt;  // not a channel link after all: an ordinary download
  }
}

// ---------------------------------------------------------------------------
// Construction

DownloadMainWindow::DownloadMainWindow(ControllerApi* controller, QWidget* parent, LiveLinkDetector detector,
                                       DesktopServices* desktop)
    : QMainWindow(parent), controller_(controller) {
  // Qt must know these types by name to copy them into a queued signal. Without that, rows emitted
  // on the bridge from another thread could not be delivered.
  qRegisterMetaType<velmora::QueueRow>();
  qRegisterMetaType<velmora::LiveRow>();
  qRegisterMetaType<velmora::window::DownloadRequest>();
  qRegisterMetaType<std::vector<velmora::QueueRow>>();
  qRegisterMetaType<std::vector<velmora::LiveRow>>();

  setWindowIcon(application_icon());
  // Starting values only: apply_preferences() replaces both folders once a settings record
  // arrives.
  download_directory_ = home_downloads();
  last_import_directory_ = download_directory_;
  // A font sized in pixels reports a point size of -1, so 10 is used instead. Sizes below 8 are
  // raised to 8. preview_ui_scale() multiplies this fixed base, so repeated previews do not build
  // on each other.
  const double point_size = font().pointSizeF();
  base_font_point_size_ = point_size > 0 ? std::max(8.0, point_size) : 10.0;

  // The window is the context object of these connections, so an emit from another thread is
  // queued to the window's thread, while an emit on that thread runs the handler before it
  // returns. request() depends on the second case.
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

  // Held by reference from here on, among others by the form's free-space callback, so an object
  // passed in must outlive the window. Null selects the system services.
  DesktopServices& services = desktop ? *desktop : DesktopServices::system();
  // The order matters: connect_controls() needs the panels made by build() and creates
  // verification_, and retranslate() uses verification_ and desktop_. The language and status
  // callbacks read the window when they are called, so a later language change reaches their users
  // without a new callback.
  build(detector ? std::move(detector) : detect_live_link, services);
  const auto language = [this] { return language_; };
  const auto status = [this](const QString& text) { on_status_text(text); };
  desktop_ =
      new DesktopIntegration(this, controller_, services, {language, status, [this] { Q_EMIT pause_requested(); }});
  update_prompts_ = new UpdatePrompts(this, controller_, services, {language, status});
  connect_controls();
  setStyleSheet(main_stylesheet());
  retranslate();
  // The banner is polled every five seconds, besides the refreshes that follow particular actions.
  import_banner_timer_.setInterval(5000);
  connect(&import_banner_timer_, &QTimer::timeout, this, [this] { guarded([this] { refresh_import_banner(); }); });
  import_banner_timer_.start();
}

DownloadMainWindow::~DownloadMainWindow() = default;

// Creates the widgets and their layout but connects hardly anything; that is left to
// connect_controls(). The German texts set here are placeholders where retranslate() covers the
// same widget, which happens before the constructor ends.
void DownloadMainWindow::build(LiveLinkDetector detector, DesktopServices& services) {
  setWindowTitle(WINDOW_TITLE);
  resize(1320, 820);
  setMinimumSize(1100, 700);

  auto* central = new QWidget(this);
  auto* layout = new QVBoxLayout(central);
  layout->setContentsMargins(18, 18, 18, 12);
  layout->setSpacing(12);
  // Panels report through set_status() and so through the bridge, which makes their messages take
  // the same path as the controller's.
  auto show_status = [this](const QString& text) { set_status(text); };
  layout->addWidget(build_heading());
  form_ = new DownloadForm(
      std::move(detector), show_status, [&services](const QString& path) { return services.free_space(path); },
      central);
  form_->set_output_folder(download_directory_);
  layout->addWidget(form_);

  import_banner_ = new ImportBanner(central);
  import_banner_->set_controller(controller_);
  connect(import_banner_, &ImportBanner::job_changed, this, [this] { guarded([this] { refresh_import_banner(); }); });
  layout->addWidget(import_banner_);

  splitter_ = new CenteredSplitter(Qt::Vertical, central);
  splitter_->setHandleWidth(9);
  splitter_->setChildrenCollapsible(false);
  tabs_ = new QTabWidget(splitter_);
  tabs_->setObjectName(QStringLiteral("downloadTabs"));
  queue_panel_ = new QueuePanel(controller_, show_status, tabs_);
  live_panel_ = new LivePanel(controller_, show_status, tabs_);
  // Lets the live panel skip rendering while another tab is in front. The currentChanged handler
  // in connect_controls() renders the rows that arrived in the meantime.
  live_panel_->set_tab_visible_check([this] { return tabs_->currentWidget() == live_panel_; });
  // The queue must stay at index 0 and the live tab at index 1, because retranslate() sets the tab
  // texts by index.
  tabs_->addTab(queue_panel_, QStringLiteral("Warteschlange"));
  tabs_->addTab(live_panel_, QStringLiteral("Live"));
  // The tabs are the first splitter entry and the diagnostics panel the second. The size lists
  // here and in set_diagnostics_mode() follow that order.
  splitter_->addWidget(tabs_);
  diagnostics_ = new DiagnosticsPanel(splitter_);
  splitter_->addWidget(diagnostics_);
  splitter_->setStretchFactor(0, 4);
  splitter_->setStretchFactor(1, 1);
  splitter_->setSizes({500, 160});
  layout->addWidget(splitter_, 1);
  setCentralWidget(central);

  status_label_ = new ElidedLabel(this);
  status_label_->set_full_text(QStringLiteral("Bereit"));
  statusBar()->addWidget(status_label_, 1);
  version_label_ = new QLabel(QStringLiteral("Version ") + APPLICATION_VERSION, this);
  version_label_->setObjectName(QStringLiteral("versionLabel"));
  version_label_->setToolTip(QStringLiteral("Installierte Velmora-Downloader-Version"));
  statusBar()->addPermanentWidget(version_label_);

  // Once the event loop runs the sizes are real: settle the diagnostics
  // panel and the splitter limits then.
  QTimer::singleShot(0, this, [this] { guarded([this] { set_diagnostics_mode(diagnostics_->mode()); }); });
}

// Keeps the frame in heading_ because the fullscreen diagnostics mode hides it. The subtitle and
// the button's texts are left empty for retranslate() to fill.
QWidget* DownloadMainWindow::build_heading() {
  heading_ = new QFrame(this);
  heading_->setObjectName(QStringLiteral("headingFrame"));
  auto* shadow = new QGraphicsDropShadowEffect(heading_);
  shadow->setBlurRadius(26);
  shadow->setOffset(0, 5);
  shadow->setColor(QColor(1, 7, 15, 175));
  // The frame takes ownership of the effect, so nothing here has to delete it.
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

void DownloadMainWindow::connect_controls() {
  // Request adapters: the buttons emit, the adapters call the controller.
  connect(this, &DownloadMainWindow::add_requested, this, [this](const window::DownloadRequest& request) {
    // The lambda's parameter is also called request and hides the member function, hence the
    // explicit this. The other adapters have no such parameter and call it directly.
    this->request([&] {
      // With no controller, or one without this operation, the click does nothing. Rows that come
      // back are shown at once through apply_result().
      if (offers(ControllerOperation::add_request)) apply_result(controller_->add_request(request));
    });
  });
  connect(this, &DownloadMainWindow::start_requested, this, [this] {
    request([&] {
      if (offers(ControllerOperation::start)) apply_result(controller_->start());
    });
  });
  connect(this, &DownloadMainWindow::pause_requested, this, [this] {
    request([&] {
      if (offers(ControllerOperation::pause)) apply_result(controller_->pause());
    });
  });
  connect(this, &DownloadMainWindow::retry_requested, this, [this](const QStringList& ids) {
    request([&] {
      if (offers(ControllerOperation::retry_selected)) apply_result(controller_->retry_selected(ids));
    });
  });
  connect(this, &DownloadMainWindow::clear_requested, this, [this](bool completed_only) {
    request([&] {
      if (offers(ControllerOperation::clear_queue)) apply_result(controller_->clear_queue(completed_only));
    });
  });

  // Download form: ordinary downloads go out through the window's signal,
  // live links become one-shot captures.
  connect(form_, &DownloadForm::add_requested, this, &DownloadMainWindow::add_requested);
  connect(form_, &DownloadForm::live_capture_requested, this,
          [this](const QString& link, const window::DownloadRequest& request) {
            guarded([&] { add_live_capture(link, request); });
          });
  connect(form_, &DownloadForm::import_clicked, this, [this] { guarded([this] { choose_import_file(); }); });
  connect(settings_button_, &QPushButton::clicked, this, [this] { guarded([this] { open_settings(); }); });

  // Queue panel.
  connect(queue_panel_, &QueuePanel::start_requested, this, [this] { Q_EMIT start_requested(); });
  // The controller itself says that the queue pauses, at once (the call is
  // made on this thread), so the message is shown and logged once.
  connect(queue_panel_, &QueuePanel::pause_clicked, this, [this] { Q_EMIT pause_requested(); });
  // An empty selection ends here with a hint, so retry_requested is not emitted without ids.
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
  // Created here rather than in build() because it takes over the verification button, which
  // belongs to the finished queue panel.
  verification_ = new YoutubeVerification(controller_, queue_panel_->verification_button(), this);
  connect(verification_, &YoutubeVerification::status_message, this,
          [this](const QString& text) { on_status_text(text); });
  connect(verification_, &YoutubeVerification::queue_resumed, this,
          [this](const QueueRowsResult& rows) { apply_result(rows); });
  connect(verification_, &YoutubeVerification::start_requested, this, [this] { Q_EMIT start_requested(); });
  connect(verification_, &YoutubeVerification::import_retry_requested, this, [this](qint64 session_id) {
    guarded([&] {
      if (offers(ControllerOperation::retry_import_session)) controller_->retry_import_session(session_id);
      // Refreshed even if the retry is not offered, so the banner and the verification prompt show
      // the present state without waiting for the timer.
      refresh_import_banner();
    });
  });
  // The signal goes out before the manager opens, so listeners hear of the request even if opening
  // it fails; guarded() turns such a failure into a status message.
  connect(live_panel_, &LivePanel::follow_manager_requested, this, [this] {
    Q_EMIT follow_manager_requested();
    guarded([this] {
      open_follow_manager(controller_, this, resolved_language(language_),
                          [this](const QString& text) { set_status(text); });
    });
  });
  connect(tabs_, &QTabWidget::currentChanged, this, [this](int) {
    if (tabs_->currentWidget() == live_panel_ && !live_panel_->raw_rows().empty()) {
      guarded([this] { live_panel_->render(); });
    }
  });

  connect(diagnostics_, &DiagnosticsPanel::mode_requested, this,
          [this](const QString& mode) { guarded([&] { set_diagnostics_mode(mode); }); });
}

// ---------------------------------------------------------------------------
// Thread-safe window operations: each only emits on the bridge.

void DownloadMainWindow::set_queue_items(std::vector<QueueRow> rows) {
  // A queued delivery copies the rows, so the caller's thread shares no data with the handler.
  // This holds for the bridge calls below as well.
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

// Readable from other threads because it only loads an atomic. showEvent() stores the handle, so a
// value asked for before the first show is not yet the window's.
std::uintptr_t DownloadMainWindow::native_window_handle() const {
  return native_handle_.load();
}

// ---------------------------------------------------------------------------
// GUI-side handlers

void DownloadMainWindow::guarded(const std::function<void()>& work) {
  // Runs work and turns an exception into a status message. The caller gets no sign of the failure
  // and carries on, so steps that must be skipped after an error belong inside work. With nested
  // calls the inner one catches first and the outer one sees success.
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

// Makes sure that a button press leaves a visible answer: if the controller only logged something,
// its last log line becomes the status. This works for lines logged on this thread during the
// call; lines from other threads are queued and arrive after the comparison.
void DownloadMainWindow::request(const std::function<void()>& work) {
  const int statuses = status_serial_;
  const int logs = log_serial_;
  guarded(work);
  // Example: the counters stand at 7 statuses and 12 logs before the call. At 7 and 14 afterwards
  // the last log line is shown; at 8 and 14 a real status came in and stays. A failure caught by
  // guarded() counts as a status too, so its message is not replaced.
  if (status_serial_ == statuses && log_serial_ != logs) {
    // Shown only: the line is in the log and the diagnostics already.
    raw_status_ = last_log_line_;
    show_status_line(raw_status_);
  }
}

// Only changes the label: no log entry and no counter. Callers pass the untranslated text and keep
// it in raw_status_, so retranslate() can show the same message in a new language. Empty text
// shows the ready message.
void DownloadMainWindow::show_status_line(const QString& raw) {
  status_label_->set_full_text(raw.isEmpty() ? translate(QStringLiteral("status.ready"), language_)
                                             : translate_runtime(raw, language_));
}

// Gives the whole translated text, even where the label shows it shortened.
QString DownloadMainWindow::status_text() const {
  return status_label_->full_text();
}

// A missing controller offers nothing, so a caller that checks this first needs no null check of
// its own.
bool DownloadMainWindow::offers(ControllerOperation op) const {
  return controller_ && controller_->offers(op);
}

void DownloadMainWindow::apply_result(const QueueRowsResult& result) {
  // No result leaves the queue as it is, whereas a result with an empty list is passed on as the
  // new content.
  if (result) on_queue_items(*result);
}

void DownloadMainWindow::on_queue_items(const std::vector<QueueRow>& rows) {
  guarded([&] {
    queue_panel_->set_queue_items(rows);
    // Comes after the rows are handed over, so the live panel copies the reduced-motion answer the
    // queue panel gives with the new content.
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
  // request() compares this counter before and after its work to learn whether a line was logged,
  // and then reads last_log_line_.
  ++log_serial_;
  last_log_line_ = line;
  diagnostics_->append_line(line);
}

// Every status goes to four places: raw_status_ for later translation, the controller's activity
// log, the label and the diagnostics panel. Only the label gets translated text. log_serial_ stays
// untouched, so request() does not take a status for a log line.
void DownloadMainWindow::on_status_text(const QString& text) {
  raw_status_ = text;
  ++status_serial_;
  if (offers(ControllerOperation::persist_status_log)) {
    // guarded() reports its failures through this method from inside its own catch blocks. An
    // exception let out here would therefore leave the slot after all.
    try {
      controller_->persist_status_log(text);
    } catch (const std::exception&) {
      // The activity log is best effort; the status still shows.
    }
  }
  show_status_line(text);
  diagnostics_->append_line(text);
}

void DownloadMainWindow::on_busy(bool busy) {
  queue_panel_->set_busy(busy);
}

void DownloadMainWindow::on_notification(const QString& title, const QString& message) {
  desktop_->show_notification(title, message);
}

void DownloadMainWindow::on_completion_action(const QString& action) {
  guarded([&] { desktop_->handle_completion_action(action); });
}

void DownloadMainWindow::on_youtube_access_required(const QString& url) {
  verification_->set_prompt(url);
}

void DownloadMainWindow::safe_exit() {
  desktop_->safe_exit();
}

void DownloadMainWindow::closeEvent(QCloseEvent* event) {
  // True means that the desktop side has dealt with the request and the window must not close;
  // ignoring the event keeps it alive.
  if (desktop_->handle_close_request()) {
    event->ignore();
  } else {
    QMainWindow::closeEvent(event);
  }
}

void DownloadMainWindow::show_at_saved_place(const QString& placement_path) {
  const std::optional<WindowPlacement> saved = load_window_placement(placement_path);
  if (!saved) {
    show();
    return;
  }
  // The primary screen goes first and is skipped in the loop, so each screen is listed once. Only
  // the available areas are used, which leave out taskbars and the like.
  QList<QRect> screens;
  if (QScreen* primary = QGuiApplication::primaryScreen()) screens << primary->availableGeometry();
  for (QScreen* screen : QGuiApplication::screens()) {
    if (screen != QGuiApplication::primaryScreen()) screens << screen->availableGeometry();
  }
  // Set before a maximised show as well, so that restoring the window later returns it to the
  // saved normal rectangle.
  setGeometry(place_on_screens(saved->geometry, screens));
  if (saved->maximized) {
    showMaximized();
  } else {
    show();
  }
}

void DownloadMainWindow::save_place(const QString& placement_path) const {
  WindowPlacement placement;
  placement.maximized = isMaximized();
  // A maximised window's own geometry fills the screen, so the rectangle it would return to is
  // saved along with the maximised flag. An invalid rectangle, for instance one without width, is
  // not written and the earlier record stays.
  placement.geometry = placement.maximized ? normalGeometry() : geometry();
  if (placement.geometry.isValid()) save_window_placement(placement_path, placement);
}

void DownloadMainWindow::activate_from_outside() {
  // Minimised and hidden are different states: showNormal() ends the first and show() the second.
  // Raising and activating then bring the window to the front and ask for the focus.
  if (isMinimized()) showNormal();
  show();
  raise();
  activateWindow();
}

// ---------------------------------------------------------------------------
// Requests from the form: live captures, TXT import, settings

window::DownloadRequest DownloadMainWindow::current_request() const {
  return form_->current_request();
}

QString DownloadMainWindow::media_type() const {
  return form_->media_type();
}

QStringList DownloadMainWindow::selected_item_ids() const {
  return queue_panel_->selected_item_ids();
}

// Turns a form request into a one-shot recording. What the request leaves open comes from the
// settings, and what those leave empty from a fixed default: mp3, max and mkv.
void DownloadMainWindow::add_live_capture(const QString& link, const window::DownloadRequest& request) {
  if (!offers(ControllerOperation::add_live_one_shot)) {
    set_status(QStringLiteral("Live-Aufnahmen sind in dieser Konfiguration nicht verfügbar."));
    return;
  }
  const Settings settings = settings_copy();
  // format_or_quality holds an audio format or a video quality, depending on the media type. The
  // cleaned copy serves only to recognise an audio format: " MP3 " becomes "mp3", while a quality
  // such as "1080p" matches none and leaves the choice to the settings.
  const QString format = request.format_or_quality.trimmed().toLower();
  LiveOneShotOptions options;
  options.recording_mode = request.media_type;
  options.audio_format =
      (format == QLatin1String("mp3") || format == QLatin1String("wav") || format == QLatin1String("flac"))
          ? format
          : (settings.live_audio_format.isEmpty() ? QStringLiteral("mp3") : settings.live_audio_format);
  // Only a video request carries a quality in this field. For other types it would be an audio
  // format, so the settings decide.
  options.preferred_quality = request.media_type == QLatin1String("video")
                                  ? request.format_or_quality
                                  : (settings.live_quality.isEmpty() ? QStringLiteral("max") : settings.live_quality);
  options.video_container =
      settings.live_video_container.isEmpty() ? QStringLiteral("mkv") : settings.live_video_container;
  // Caught here, although the caller is guarded, to give the message its context and to return
  // before the form is cleared, so the user's link is still there for another attempt.
  try {
    controller_->add_live_one_shot(link, options);
  } catch (const std::exception& error) {
    set_status(
        QStringLiteral("Live-Aufnahme konnte nicht hinzugefügt werden: %1").arg(QString::fromUtf8(error.what())));
    return;
  }
  form_->clear_after_hand_on();
  tabs_->setCurrentWidget(live_panel_);
  set_status(QStringLiteral("Einmalige Live-Aufnahme wird sofort geprüft und startet nur bei Live-Status."));
}

// Without a controller that offers settings, a default record with the home download folder is
// returned, so callers always have something to read.
Settings DownloadMainWindow::settings_copy() const {
  if (offers(ControllerOperation::settings)) return controller_->settings();
  Settings settings;
  settings.download_directory = home_downloads();
  settings.last_import_directory = settings.download_directory;
  return settings;
}

// Asks for a file and its options, then takes one of two routes: the import review, which only
// registers the file, or the direct import, which returns queue rows. The review is preferred when
// both are offered.
void DownloadMainWindow::choose_import_file() {
  const bool checked = offers(ControllerOperation::begin_import_review);
  if (!checked && !offers(ControllerOperation::import_text_file)) return;
  if (import_pending_) {
    set_status(
        QStringLiteral("Eine TXT-Datei wird gerade vorbereitet. Danach kann direkt eine weitere Datei "
                       "hinzugefügt werden."));
    return;
  }
  const QString path =
      QFileDialog::getOpenFileName(this, QStringLiteral("TXT-Datei importieren"), last_import_directory_,
                                   QStringLiteral("Textdateien (*.txt);;Alle Dateien (*)"));
  if (path.isEmpty()) return;
  // Remembered as soon as a file is picked, so the next file dialog starts there even if the
  // options dialog is cancelled.
  last_import_directory_ = QFileInfo(path).absolutePath();
  if (offers(ControllerOperation::remember_import_source_directory)) {
    controller_->remember_import_source_directory(path);
  }
  TxtImportOptionsDialog options(path, current_request(), language_, this);
  if (options.exec() != QDialog::Accepted || !options.selected_request()) return;
  const window::DownloadRequest defaults = *options.selected_request();
  // Set only after both dialogs. Their event loops let the banner timer run, and
  // refresh_import_banner() may clear this flag, so an earlier value could be lost. It also means
  // that cancelling has nothing to undo.
  import_pending_ = true;
  set_import_activity(true);
  Q_EMIT import_requested(path, defaults);
  // The controller only registers the file here; reading it runs on its own thread.
  if (checked) {
    const bool accepted = controller_->begin_import_review(path, defaults);
    import_pending_ = false;
    if (accepted) {
      // The spinner keeps running but the button is freed, because the file is already registered
      // and another one may be added while it is read.
      set_import_activity(true, false);
    } else {
      refresh_import_banner();
    }
  } else {
    apply_result(controller_->import_text_file(path, defaults));
    import_pending_ = false;
    refresh_import_banner();
  }
}

// Runs the settings dialog modally with live previews. Saving leaves the new state to the
// controller; any other ending puts back the scale and font steps noted before the dialog opened.
void DownloadMainWindow::open_settings() {
  if (!offers(ControllerOperation::settings)) {
    set_status(QStringLiteral("Einstellungen sind in dieser Konfiguration nicht verfügbar."));
    return;
  }
  Q_EMIT settings_requested();
  std::vector<ProblemLogRow> problems;
  if (offers(ControllerOperation::problem_log_rows)) problems = controller_->problem_log_rows();
  std::vector<DiagnosticLogRow> diagnostics;
  DiagnosticProvider provider;
  if (offers(ControllerOperation::diagnostic_log_rows)) {
    diagnostics = controller_->diagnostic_log_rows();
    // Lets the dialog fetch fresh rows while it is open. The lambda holds the controller pointer
    // itself, not the window.
    provider = [controller = controller_] { return controller->diagnostic_log_rows(); };
  }
  // What the previews may change, so Cancel can put back exactly that.
  const double scale_before = last_requested_scale_;
  const int font_before = font_size_step_;
  const int diagnostic_font_before = diagnostics_->font_step();

  SettingsDialog dialog(settings_map(controller_->settings()), std::move(problems), std::move(diagnostics),
                        std::move(provider), QStringLiteral(VELMORA_WEBSITE_URL), QStringLiteral(VELMORA_SUPPORT_EMAIL),
                        this);
  dialog.setStyleSheet(settings_stylesheet());
  connect(&dialog, &SettingsDialog::ui_scale_preview_changed, this, &DownloadMainWindow::preview_ui_scale);
  connect(&dialog, &SettingsDialog::font_size_preview_changed, this, &DownloadMainWindow::preview_font_sizes);
  connect(&dialog, &SettingsDialog::engine_update_requested, this,
          [this] { guarded([this] { prompt_engine_update(); }); });
  connect(&dialog, &SettingsDialog::manual_update_requested, this,
          [this] { guarded([this] { prompt_application_update(true); }); });
  const bool accepted = dialog.exec() == QDialog::Accepted;
  const std::optional<QVariantMap> saved = dialog.saved_values();
  if (accepted && saved && offers(ControllerOperation::save_settings)) {
    // The controller saves, reloads and hands the record to apply_preferences.
    controller_->save_settings(*saved);
    return;
  }
  // Only the previews are undone: the form's choices and the rest of the
  // window stay as the user left them.
  preview_font_sizes(font_before, diagnostic_font_before);
  // The line above restored the fonts at the previewed scale, which last_requested_scale_ still
  // held. Example: with 1.0 before and 1.5 previewed, the fonts return at 1.5 first and this call
  // then brings back 1.0.
  preview_ui_scale(scale_before);
}

// ---------------------------------------------------------------------------
// Preferences, language, scale

void DownloadMainWindow::apply_preferences(const Settings& settings) {
  // The fields are filled first and the widgets follow, since retranslate() reads language_,
  // update_motion_policy() reads reduce_animations_ and preview_ui_scale() reads font_size_step_.
  // Empty entries fall back: the language to "system", the download folder to the home one, the
  // import folder to the download folder.
  guarded([&] {
    language_ = settings.language.isEmpty() ? QStringLiteral("system") : settings.language;
    download_directory_ = settings.download_directory.isEmpty() ? home_downloads() : settings.download_directory;
    last_import_directory_ =
        settings.last_import_directory.trimmed().isEmpty() ? download_directory_ : settings.last_import_directory;
    reduce_animations_ = settings.reduce_animations;
    desktop_->set_close_to_tray(settings.close_to_tray);
    font_size_step_ = static_cast<int>(settings.font_size_step);
    diagnostics_->set_font_step(static_cast<int>(settings.diagnostic_font_size_step));

    form_->set_output_folder(download_directory_);
    form_->apply_startup_choice(settings);

    queue_panel_->set_focus_group_size(static_cast<int>(settings.max_concurrent_downloads));
    update_motion_policy();
    retranslate();
    preview_ui_scale(settings.ui_scale);
  });
}

void DownloadMainWindow::update_motion_policy() {
  // The queue panel gets the user's setting and then states whether motion is reduced; the live
  // panel copies that answer, so both tabs behave alike.
  queue_panel_->set_reduce_animations(reduce_animations_);
  live_panel_->set_reduced_motion(queue_panel_->reduced_motion());
}

void DownloadMainWindow::retranslate() {
  const QString& l = language_;
  install_qt_translations();
  setWindowTitle(WINDOW_TITLE);
  subtitle_->setText(translate(QStringLiteral("subtitle"), l));
  settings_button_->setAccessibleName(translate(QStringLiteral("settings"), l));
  settings_button_->setToolTip(translate(QStringLiteral("tooltip.settings"), l));
  form_->retranslate(l);
  tabs_->setTabText(0, translate(QStringLiteral("tab.queue"), l));
  tabs_->setTabText(1, translate(QStringLiteral("tab.live"), l));
  import_banner_->set_language(l);
  queue_panel_->retranslate(l);
  live_panel_->retranslate(l);
  verification_->set_language(l);
  desktop_->retranslate();

  // Translates the kept raw message anew without logging it a second time.
  show_status_line(raw_status_);
  diagnostics_->retranslate(l);
  refresh_import_banner();
}

void DownloadMainWindow::install_qt_translations() {
  const QString language = resolved_language(language_);
  // The language is recorded even if its file turns out to be missing, so later calls return here
  // instead of trying to load it again.
  if (language == qt_translation_language_) return;
  qt_translation_language_ = language;
  if (qt_translator_) {
    // The application holds only a plain pointer to the translator, so it is removed there before
    // the object is destroyed.
    QCoreApplication::removeTranslator(qt_translator_.get());
    qt_translator_.reset();
  }
  // English is Qt's own language; the others come from Qt's translation
  // files when they are installed, else the buttons stay English.
  if (language == QLatin1String("en")) return;
  auto translator = std::make_unique<QTranslator>();
  // Only a translator that loaded is installed and kept; otherwise the local one is dropped at the
  // end of the function. For "de" the file name is "qtbase_de".
  if (translator->load(QStringLiteral("qtbase_") + language, QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    QCoreApplication::installTranslator(translator.get());
    qt_translator_ = std::move(translator);
  }
}

// Works out the scale and window sizes without touching a window. Example: an available area of
// 1366 x 728 allows min(1256.72 / 1320, 655.2 / 820), about 0.799. A request for 1.0 is cut to
// that, giving a minimum of 878 x 559 and an initial size of 1054 x 655.
ScaleGeometry scale_geometry(double requested, const std::optional<QRect>& available) {
  ScaleGeometry geometry;
  geometry.requested = std::clamp(requested, 0.2, 5.0);
  geometry.effective = geometry.requested;
  // With no screen to measure, the requested scale counts unchanged and both sizes stay unset,
  // which tells preview_ui_scale() to leave the window size alone.
  if (!available) return geometry;
  // The 1320 x 820 design must fit into 92 % of the width and 90 % of the
  // height the screen offers.
  const double ceiling =
      std::max(0.2, std::min(available->width() * 0.92 / 1320.0, available->height() * 0.90 / 820.0));
  const double scale = std::min(geometry.requested, ceiling);
  geometry.effective = scale;
  // The minimum does not fall below 760 x 520, however small the scale. At 0.5 on a large screen
  // the design would give 550 x 350, and the floors apply instead.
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
  // The clamped wish is kept rather than the effective scale, so a later call on a larger screen
  // can use more of it.
  last_requested_scale_ = geometry.requested;
  effective_scale_ = geometry.effective;
  QFont window_font = font();
  // The scale multiplies the base and the step is added afterwards: a base of 10 at scale 1.2 with
  // step 1 gives 13 points. The result is at least 6. The font must be set before the next call,
  // which hands font() to the diagnostics panel.
  window_font.setPointSizeF(std::max(6.0, base_font_point_size_ * effective_scale_ + font_size_step_));
  setFont(window_font);
  apply_diagnostics_font();
  update_responsive_widths();
  if (!geometry.minimum) return;
  if (isVisible()) {
    // A visible window is never resized by a preview; only its limits follow.
    setMinimumSize(std::min(geometry.minimum->width(), width()), std::min(geometry.minimum->height(), height()));
  } else {
    // The minimum comes first because resize() respects it. At scale 0.5 the initial 660 x 410 is
    // thereby raised to 760 x 520.
    setMinimumSize(*geometry.minimum);
    resize(*geometry.initial);
  }
}

void DownloadMainWindow::preview_font_sizes(int font_step, int diagnostic_step) {
  // The window's step runs from -1 to 1, the diagnostics step from -2 to 0. Applying the unchanged
  // scale again then recomputes the fonts and everything that depends on them.
  font_size_step_ = std::clamp(font_step, -1, 1);
  diagnostics_->set_font_step(std::clamp(diagnostic_step, -2, 0));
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
  // The native handle may be read only on this thread, so it is stored here for
  // native_window_handle(). It is taken again on each show, as a native window can be created
  // anew.
  native_handle_.store(static_cast<std::uintptr_t>(winId()));
  if (!sized_on_screen_) {
    sized_on_screen_ = true;
    // Only a laid-out window measures the panel's real frame: the first
    // split is made again once the window is on screen, so the panel starts
    // at two lines and the four-line size is really larger.
    QTimer::singleShot(0, this, [this] { guarded([this] { set_diagnostics_mode(diagnostics_->mode()); }); });
  }
}

// ---------------------------------------------------------------------------
// Room for the diagnostics panel

QString DownloadMainWindow::diagnostics_mode() const {
  return diagnostics_->mode();
}

void DownloadMainWindow::apply_diagnostics_font() {
  diagnostics_->apply_font(font());
  // The panel's heights follow the font.
  if (diagnostics_->mode() != QLatin1String("fullscreen")) set_diagnostics_mode(diagnostics_->mode());
}

// Finds the least height at which both tables still show their header and two rows. The larger of
// the two counts, so switching tabs does not move the splitter limit.
int DownloadMainWindow::tab_area_minimum_height() const {
  auto table_minimum = [this](QAbstractItemView* view, QHeaderView* header, int first_row_hint) {
    // The distance from the top of the tab widget to the table covers the tab bar and whatever
    // lies above the table. Example: 90 above, a 26 header, two rows of 30, a frame of 1 on each
    // side and 8 spare make 186, which beats the floor of 180.
    const int top = view->mapTo(tabs_, QPoint(0, 0)).y();
    // The first row's actual height may exceed the default, so the larger is used; an empty table
    // passes 0 and falls back to the default.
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
  // Fullscreen has set the tab area's minimum to 0, and it must stay so until that mode ends.
  if (diagnostics_->mode() == QLatin1String("fullscreen")) return;
  tabs_->setMinimumHeight(tab_area_minimum_height());
}

// Sets the panel's mode and shares out the splitter. After the first call the mode is read back
// from the panel, so the window follows what the panel actually took on. Calling it again with the
// same mode is normal and just measures anew.
void DownloadMainWindow::set_diagnostics_mode(const QString& requested) {
  diagnostics_->set_mode(requested);
  if (diagnostics_->mode() == QLatin1String("fullscreen")) {
    // Everything but the panel steps aside.
    diagnostics_->apply_height_limits();
    heading_->setVisible(false);
    form_->setVisible(false);
    import_banner_->setVisible(false);
    tabs_->setVisible(false);
    // Lifts the limit that refresh_splitter_limits() had set; leaving fullscreen sets it again.
    tabs_->setMinimumHeight(0);
    splitter_->setSizes({0, std::max(1, splitter_->height())});
    diagnostics_->editor()->setFocus();
    return;
  }
  // The import banner is missing from this list because its visibility depends on the imports;
  // refresh_import_banner() at the end deals with it.
  heading_->setVisible(true);
  form_->setVisible(true);
  tabs_->setVisible(true);
  diagnostics_->apply_height_limits();
  // The limits must be in place before the sizes are set, because the splitter respects them.
  refresh_splitter_limits();
  const QList<int> sizes = splitter_->sizes();
  // The total stays and only the shares change: 500 and 160 make 660, so a panel that wants 90
  // leaves 570 for the tabs. Before the first layout the sum can be 0; the lower bounds of 1 keep
  // the tabs' share positive.
  int total = 0;
  for (int size : sizes) total += size;
  total = std::max(1, total);
  // The expanded mode asks for room for four lines, the normal one for two.
  const int panel = diagnostics_->preferred_height(diagnostics_->mode() == QLatin1String("expanded") ? 4 : 2);
  splitter_->setSizes({std::max(1, total - panel), panel});
  refresh_import_banner();
}

// ---------------------------------------------------------------------------
// Import banner and update prompts (the detailed controls attach later)

void DownloadMainWindow::refresh_import_banner() {
  import_banner_->set_language(language_);
  const std::optional<std::vector<ImportRow>> rows =
      import_banner_->refresh(diagnostics_->mode() == QLatin1String("fullscreen"));
  // No rows means there is nothing to judge by. If the controller cannot list imports at all, the
  // activity display is cleared; otherwise it stays until a refresh brings rows.
  if (!rows) {
    if (!offers(ControllerOperation::import_session_rows)) {
      import_pending_ = false;
      set_import_activity(false);
    }
    return;
  }
  import_pending_ = false;
  offer_import_verification(*rows);
  // Paused imports count as working too, so the activity display stays on. The import button is
  // left free in either case.
  const bool working = std::any_of(rows->begin(), rows->end(), [](const ImportRow& row) {
    return row.status == QLatin1String("preparing") || row.status == QLatin1String("paused") ||
           row.status == QLatin1String("active");
  });
  set_import_activity(working, false);
}

// An import held by a YouTube access check offers the verification; once no
// import waits for one, an import prompt is withdrawn (a queue prompt stays).
void DownloadMainWindow::offer_import_verification(const std::vector<ImportRow>& rows) {
  // The first import that qualifies wins and ends the search, so one prompt is offered at a time.
  // A row qualifies if it waits for the access check, has a link and has a numeric id, since the
  // retry later passes the id as a number.
  for (const ImportRow& row : rows) {
    const QString link = row.verification_url.value_or(QString()).trimmed();
    bool numeric = false;
    const qint64 session = row.id.toLongLong(&numeric);
    if (row.wait_reason != QStringLiteral("access_check") || link.isEmpty() || !numeric) continue;
    const VerificationContext context{VerificationContext::Kind::import, session};
    // The banner timer comes through here regularly, so the prompt is set only when the link or
    // the import changed; otherwise the same prompt would be set anew on each pass.
    if (verification_->link() != link || verification_->context() != context) verification_->set_prompt(link, context);
    return;
  }
  if (verification_->context().kind == VerificationContext::Kind::import) verification_->set_prompt(QString());
}

// Without block_import the button follows the activity: (true) shows the spinner and locks the
// button, (true, false) shows the spinner and leaves the button usable. The tooltip names the
// reason for the lock.
void DownloadMainWindow::set_import_activity(bool active, std::optional<bool> block_import) {
  queue_panel_->import_activity()->setVisible(active);
  // The motion setting is given before the spinner starts, so it does not begin with a movement
  // the user has switched off.
  queue_panel_->import_spinner()->set_reduced_motion(queue_panel_->reduced_motion());
  queue_panel_->import_spinner()->set_running(active);
  const bool blocked = block_import.value_or(active);
  form_->import_button()->setEnabled(!blocked);
  form_->import_button()->setToolTip(
      translate(blocked ? QStringLiteral("import.preparing.tooltip") : QStringLiteral("tooltip.import"), language_));
}

void DownloadMainWindow::schedule_engine_update_check() {
  // A zero timer puts the check off until the event loop runs, so the caller returns first. If the
  // window is destroyed before that, the call is dropped.
  QTimer::singleShot(0, this, [this] { guarded([this] { prompt_engine_update(); }); });
}

void DownloadMainWindow::schedule_application_update_check() {
  // Passes false for the dialog, unlike the manual check from the settings dialog, which passes
  // true.
  QTimer::singleShot(0, this, [this] { guarded([this] { prompt_application_update(false); }); });
}

void DownloadMainWindow::prompt_engine_update() {
  update_prompts_->prompt_engine_update();
}

void DownloadMainWindow::prompt_application_update(bool show_dialog) {
  update_prompts_->prompt_application_update(show_dialog);
}

}  // namespace velmora
