#pragma once

// The application's one main window: the shell around the download form,
// import banner, queue and live tabs and diagnostics panel (each its own
// class), with the status bar, preferences and scale. It holds no download
// logic; it calls the controller through ControllerApi and receives its
// reports through WindowSink, from any thread, via the bridge below.

#include <QApplication>
#include <QIcon>
#include <QMainWindow>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QTranslator>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/settings.h"
#include "controller/window_contract.h"
#include "ui/download_form.h"

class QFrame;
class QLabel;
class QPushButton;
class QTabWidget;
class QWidget;

namespace velmora {

class CenteredSplitter;
class ImportBanner;
class DesktopIntegration;
class DesktopServices;
class UpdatePrompts;
class DiagnosticsPanel;
class ElidedLabel;
class LivePanel;
class QueuePanel;
class YoutubeVerification;

// The artwork, or an empty icon when the file does not exist.
QIcon application_icon();

// The application object: Fusion style and the first installed family of
// "Segoe UI Variable Text", "Segoe UI", "Inter", "Arial" at 10 points. An
// existing application is returned unchanged apart from its window icon. A
// newly created one is owned by the caller; `argc` must outlive it.
QApplication* create_application(int& argc, char** argv);

// Turns a pasted source into a canonical live link when it names a live
// stream (Twitch, TikTok or Kick channel links, YouTube links containing
// "/live"); nothing for an ordinary download or a link that does not
// normalise.
std::optional<QString> detect_live_link(const QString& source);

// The window's scale for a requested zoom: clamped to 0.2 ... 5.0 and, on a
// screen, limited so the design size fits; with the minimum and the first
// size of the window on that screen.
struct ScaleGeometry {
  double requested = 1.0;
  double effective = 1.0;
  std::optional<QSize> minimum;
  std::optional<QSize> initial;
};
ScaleGeometry scale_geometry(double requested, const std::optional<QRect>& available_screen_area);

// Carries the window operations onto the GUI thread: each is a signal that a
// worker-thread call queues and a GUI-thread call delivers at once, in the
// order of emission.
class UiBridge : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
 Q_SIGNALS:
  void queue_items(std::vector<velmora::QueueRow> rows);
  void queue_item(velmora::QueueRow row);
  void log_line(QString line);
  void status_text(QString text);
  void busy(bool flag);
  void notification(QString title, QString message);
  void completion_action(QString action);
  void live_items(std::vector<velmora::LiveRow> rows);
  void youtube_access_required(QString url);
};

class DownloadMainWindow : public QMainWindow, public WindowSink {
  Q_OBJECT
 public:
  // `controller` may be null; the window then shows the fixed texts for
  // missing operations. `detector` defaults to the live platform catalogue,
  // `desktop` to the real desktop (tests stand in for it).
  explicit DownloadMainWindow(ControllerApi* controller, QWidget* parent = nullptr, LiveLinkDetector detector = {},
                              DesktopServices* desktop = nullptr);
  ~DownloadMainWindow() override;

  // WindowSink: any thread.
  void set_queue_items(std::vector<QueueRow> rows) override;
  void update_queue_item(QueueRow row) override;
  void set_live_items(std::vector<LiveRow> rows) override;
  void append_log(const QString& line) override;
  void set_status(const QString& text) override;
  void set_busy(bool busy) override;
  void set_youtube_access_required(const QString& verification_url) override;
  void show_notification(const QString& title, const QString& message) override;
  void handle_completion_action(const QString& action) override;
  // WindowSink: GUI thread.
  void apply_preferences(const Settings& settings) override;
  void schedule_engine_update_check() override;
  void schedule_application_update_check() override;
  std::uintptr_t native_window_handle() const override;

  // GUI thread.
  window::DownloadRequest current_request() const;
  QStringList selected_item_ids() const;
  QString media_type() const;
  void preview_ui_scale(double requested);
  void preview_font_sizes(int font_step, int diagnostic_step);
  void retranslate();
  void set_diagnostics_mode(const QString& mode);
  void prompt_engine_update();
  void prompt_application_update(bool show_dialog);
  // Stops live recordings safely, closes the controller (off the GUI thread)
  // and quits.
  void safe_exit();
  // Brings the window to the front (a second start of the program asks for
  // this): a minimised window is restored first.
  void activate_from_outside();
  // Shows the window where it was when the program last ended (size,
  // position, maximised), on a screen that still exists; the default size
  // when nothing was saved.
  void show_at_saved_place(const QString& placement_path);
  // Records the window's place for the next start.
  void save_place(const QString& placement_path) const;

  // The raw (untranslated) status; the raw log lines are the diagnostics
  // panel's.
  QString raw_status() const { return raw_status_; }
  QString language() const { return language_; }
  QString diagnostics_mode() const;
  double effective_scale() const { return effective_scale_; }

  // Parts, for the start-up sequence, dialogs and tests.
  DownloadForm* download_form() const { return form_; }
  QueuePanel* queue_panel() const { return queue_panel_; }
  LivePanel* live_panel() const { return live_panel_; }
  DiagnosticsPanel* diagnostics_panel() const { return diagnostics_; }
  QTabWidget* tabs() const { return tabs_; }
  ElidedLabel* status_label() const { return status_label_; }
  // The status bar's whole text, as shown (translated), before any eliding.
  QString status_text() const;
  CenteredSplitter* splitter() const { return splitter_; }
  // The verification button's prompt; the import banner sets it for an import.
  YoutubeVerification* youtube_verification() const { return verification_; }
  // The notification area, closing and the safe exit; the update prompts.
  DesktopIntegration* desktop_integration() const { return desktop_; }
  UpdatePrompts* update_prompts() const { return update_prompts_; }

 Q_SIGNALS:
  void add_requested(const velmora::window::DownloadRequest& request);
  void import_requested(const QString& path, const velmora::window::DownloadRequest& defaults);
  void start_requested();
  void pause_requested();
  void retry_requested(const QStringList& ids);
  void clear_requested(bool completed_only);
  // The settings dialog, follow manager and update prompts attach here.
  void settings_requested();
  void follow_manager_requested();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void build(LiveLinkDetector detector, DesktopServices& services);
  QWidget* build_heading();
  void connect_controls();

  // GUI-side handlers of the bridge.
  void on_queue_items(const std::vector<QueueRow>& rows);
  void on_queue_item(const QueueRow& row);
  void on_live_items(const std::vector<LiveRow>& rows);
  void on_log_line(const QString& line);
  void on_status_text(const QString& text);
  void on_busy(bool busy);
  void on_notification(const QString& title, const QString& message);
  void on_completion_action(const QString& action);
  void on_youtube_access_required(const QString& url);

  // Runs `work`; anything thrown is logged and shown as the status instead
  // of ending the process.
  void guarded(const std::function<void()>& work);
  // A user's request handed to the controller: what it answers becomes the
  // status; when it only logged, its newest log line does, so an older
  // message (an earlier error) never outlives the next action.
  void request(const std::function<void()>& work);
  void show_status_line(const QString& raw);
  // Qt's own texts (dialog buttons and the like) in the interface language.
  void install_qt_translations();
  void apply_result(const QueueRowsResult& result);
  bool offers(ControllerOperation op) const;

  void add_live_capture(const QString& link, const window::DownloadRequest& request);
  void choose_import_file();
  void open_settings();
  void update_motion_policy();
  void apply_diagnostics_font();
  void refresh_splitter_limits();
  int tab_area_minimum_height() const;
  void refresh_import_banner();
  void offer_import_verification(const std::vector<ImportRow>& rows);
  // The spinner and label in the queue bar; a blocked import disables the
  // form's import button (default: blocked while active).
  void set_import_activity(bool active, std::optional<bool> block_import = std::nullopt);
  void update_responsive_widths();
  Settings settings_copy() const;

  ControllerApi* controller_;
  UiBridge* bridge_ = nullptr;

  QString language_ = QStringLiteral("system");
  QString download_directory_;
  QString last_import_directory_;
  bool reduce_animations_ = false;
  int font_size_step_ = 0;
  double last_requested_scale_ = 1.0;
  double effective_scale_ = 1.0;
  double base_font_point_size_ = 10.0;
  QString raw_status_;
  bool sized_on_screen_ = false;
  // Counters of what arrived, so a request can tell what it caused.
  int status_serial_ = 0;
  int log_serial_ = 0;
  QString last_log_line_;
  QString qt_translation_language_;
  std::unique_ptr<QTranslator> qt_translator_;
  std::atomic<std::uintptr_t> native_handle_{0};

  QFrame* heading_ = nullptr;
  QLabel* brand_icon_ = nullptr;
  QLabel* subtitle_ = nullptr;
  QPushButton* settings_button_ = nullptr;
  DownloadForm* form_ = nullptr;
  ImportBanner* import_banner_ = nullptr;
  // A chosen file was handed on and the controller has not answered yet.
  bool import_pending_ = false;
  CenteredSplitter* splitter_ = nullptr;
  QTabWidget* tabs_ = nullptr;
  QueuePanel* queue_panel_ = nullptr;
  LivePanel* live_panel_ = nullptr;
  DiagnosticsPanel* diagnostics_ = nullptr;
  ElidedLabel* status_label_ = nullptr;
  QLabel* version_label_ = nullptr;
  DesktopIntegration* desktop_ = nullptr;
  UpdatePrompts* update_prompts_ = nullptr;
  QTimer import_banner_timer_;
  YoutubeVerification* verification_ = nullptr;
};

}  // namespace velmora

Q_DECLARE_METATYPE(velmora::QueueRow)
Q_DECLARE_METATYPE(velmora::LiveRow)
