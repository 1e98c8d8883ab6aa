#pragma once

// The "new download" form above the tabs: the source field with its add
// button, the media and format choice (once in a compact row, once in the
// expanded details), the disk-space indicators with the TXT import buttons
// and the hidden output folder. It builds the window's request record from
// its fields and checks them; what happens to a request is the window's
// business, so the form never sees the controller.

#include <QGroupBox>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <optional>

#include "app/settings.h"
#include "controller/window_contract.h"
#include "ui/free_space_probe.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace velmora {

class ContainedComboBox;
class DiskSpaceWidget;

namespace window {
// Audio choices and video qualities as the form lists them (the engine keeps
// its own lists of the values it accepts).
extern const QStringList AUDIO_FORMATS;
extern const QStringList VIDEO_QUALITIES;
}  // namespace window

// Turns a pasted source into a canonical live link when it names a live
// stream; nothing for an ordinary download.
using LiveLinkDetector = std::function<std::optional<QString>(const QString& source)>;

class DownloadForm : public QGroupBox {
  Q_OBJECT
 public:
  // `detector` decides which sources are live captures rather than queue
  // entries; `show_status` shows a raw status text when a field is missing;
  // `free_space` measures the download folder's drive for both indicators.
  DownloadForm(LiveLinkDetector detector, std::function<void(const QString&)> show_status,
               FreeSpaceSource free_space = disk_space_for_path, QWidget* parent = nullptr);

  // The fields as a request, without starting anything.
  window::DownloadRequest current_request() const;
  // `audio` or `video` as selected.
  QString media_type() const;

  // Checks the fields and emits `add_requested` or `live_capture_requested`;
  // the add buttons and Return in the source field land here.
  void submit();
  // A request was handed on: the source is cleared and the form collapses a
  // little later unless something new is typed meanwhile.
  void clear_after_hand_on();

  // The settings' download folder, shown by both indicators; its drive is
  // measured once, off the GUI thread.
  void set_output_folder(const QString& folder);
  // The media kind and format the settings ask to start with.
  void apply_startup_choice(const Settings& settings);
  void retranslate(const QString& language);
  void set_expanded(bool expanded);
  bool expanded() const { return expanded_; }

  QLineEdit* source_field() const { return source_field_; }
  QComboBox* media_selector() const { return media_selector_; }
  QComboBox* compact_media_selector() const { return compact_media_selector_; }
  ContainedComboBox* format_selector() const { return format_selector_; }
  ContainedComboBox* compact_format_selector() const { return compact_format_selector_; }
  QPushButton* add_button() const { return add_button_; }
  QPushButton* compact_add_button() const { return compact_add_button_; }
  QPushButton* import_button() const { return import_button_; }
  QPushButton* compact_import_button() const { return compact_import_button_; }
  QLineEdit* folder_field() const { return folder_field_; }
  DiskSpaceWidget* disk_space() const { return disk_space_; }
  DiskSpaceWidget* compact_disk_space() const { return compact_disk_space_; }
  QTimer* collapse_timer() { return &collapse_timer_; }

 Q_SIGNALS:
  // An ordinary download with a source and an output folder.
  void add_requested(const velmora::window::DownloadRequest& request);
  // The source names a live stream; `link` is its canonical form.
  void live_capture_requested(const QString& link, const velmora::window::DownloadRequest& request);
  // One of the two "Import TXT" buttons was clicked.
  void import_clicked();

 private:
  void build();
  void connect_controls();
  void refresh_format_lists();
  void select_format(const QString& text);
  // Runs `work`; anything thrown is shown as the status instead of leaving
  // a slot, which would end the process.
  void guarded(const std::function<void()>& work);

  LiveLinkDetector detector_;
  std::function<void(const QString&)> show_status_;
  bool expanded_ = false;

  QLabel* url_label_ = nullptr;
  QLineEdit* source_field_ = nullptr;
  QPushButton* compact_add_button_ = nullptr;
  QWidget* compact_options_ = nullptr;
  QLabel* compact_download_label_ = nullptr;
  QComboBox* compact_media_selector_ = nullptr;
  QLabel* compact_format_label_ = nullptr;
  ContainedComboBox* compact_format_selector_ = nullptr;
  QLabel* compact_storage_label_ = nullptr;
  DiskSpaceWidget* compact_disk_space_ = nullptr;
  QPushButton* compact_import_button_ = nullptr;
  QWidget* details_ = nullptr;
  QLabel* download_label_ = nullptr;
  QComboBox* media_selector_ = nullptr;
  QLabel* format_label_ = nullptr;
  ContainedComboBox* format_selector_ = nullptr;
  QPushButton* add_button_ = nullptr;
  QLabel* storage_label_ = nullptr;
  DiskSpaceWidget* disk_space_ = nullptr;
  QPushButton* import_button_ = nullptr;
  QLineEdit* folder_field_ = nullptr;
  FreeSpaceProbe* free_space_ = nullptr;
  QTimer collapse_timer_;
};

}  // namespace velmora

Q_DECLARE_METATYPE(velmora::window::DownloadRequest)
