#pragma once

// The six pages of the settings dialog. Each reads its values from the
// given settings (with the record's defaults beneath) and writes them back
// into SettingsDialogValues; the pages with behaviour of their own keep it.

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSlider>
#include <QTableWidget>
#include <QTimer>
#include <QVariantMap>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "controller/window_contract.h"
#include "ui/settings/caret_spin_box.h"
#include "ui/settings/settings_values.h"

class QFormLayout;
class QGroupBox;

namespace velmora {

// Values of the given settings by field name, the record's defaults where
// the settings lack one.
class SettingsSource {
 public:
  explicit SettingsSource(const QVariantMap& given);
  bool has(const QString& key) const { return given_.contains(key); }
  QVariant value(const QString& key) const;
  QString text(const QString& key) const { return value(key).toString(); }
  bool flag(const QString& key) const { return value(key).toBool(); }
  // A whole number, or `fallback` when the value is none.
  int whole(const QString& key, int fallback) const;
  // A number, or `fallback` when the value is none.
  double number(const QString& key, double fallback) const;

 private:
  QVariantMap given_;
  QVariantMap defaults_;
};

// A selector filled with (label, stored value) pairs; selects `value`, else the first.
QComboBox* choice_box(const std::vector<std::pair<QString, QVariant>>& choices, const QVariant& value,
                      QWidget* parent = nullptr);
void select_choice(QComboBox* box, const QVariant& value);

// The label of a choice from a key prefix ("video" + "." + value), the
// upper-case value for file formats, else the value.
QString choice_label(const QString& prefix, const QString& value, const QString& language);

class GeneralPage : public QWidget {
  Q_OBJECT
 public:
  GeneralPage(const SettingsSource& source, const QString& language, QWidget* parent = nullptr);
  void read_into(SettingsDialogValues& values) const;

  QSlider* scale_slider() const { return scale_; }
  QLabel* scale_label() const { return scale_label_; }
  QComboBox* language_box() const { return language_box_; }
  QComboBox* update_mode_box() const { return updates_; }
  QLabel* updates_warning() const { return updates_warning_; }

 Q_SIGNALS:
  void ui_scale_preview_changed(double scale);
  void font_size_preview_changed(int font_step, int diagnostic_step);
  void engine_update_requested();

 private:
  void show_scale(int slider_value);

  QComboBox* language_box_ = nullptr;
  QComboBox* startup_ = nullptr;
  QSlider* scale_ = nullptr;
  QLabel* scale_label_ = nullptr;
  QComboBox* font_ = nullptr;
  QComboBox* diagnostic_font_ = nullptr;
  QCheckBox* reduce_ = nullptr;
  QCheckBox* resume_ = nullptr;
  QCheckBox* autostart_ = nullptr;
  QCheckBox* close_to_tray_ = nullptr;
  QComboBox* updates_ = nullptr;
  QLabel* updates_warning_ = nullptr;
};

class DownloadsPage : public QWidget {
  Q_OBJECT
 public:
  DownloadsPage(const SettingsSource& source, const QString& language, QWidget* parent = nullptr);
  void read_into(SettingsDialogValues& values) const;

  QLineEdit* folder_field() const { return folder_; }
  CaretSpinBox* concurrency() const { return concurrent_; }
  QComboBox* cookies_box() const { return cookies_; }
  QComboBox* access_mode_box() const { return access_mode_; }
  QWidget* safe_profile_row() const { return safe_profile_row_; }
  QComboBox* audio_box() const { return audio_; }

 Q_SIGNALS:
  void folder_changed(const QString& folder);

 private:
  void browse();
  void refresh_access_hints();

  QString language_;
  QLineEdit* folder_ = nullptr;
  CaretSpinBox* concurrent_ = nullptr;
  QCheckBox* global_ = nullptr;
  QComboBox* cookies_ = nullptr;
  QComboBox* access_mode_ = nullptr;
  QLabel* access_hint_ = nullptr;
  QWidget* safe_profile_row_ = nullptr;
  QComboBox* safe_profile_ = nullptr;
  QLabel* safe_profile_hint_ = nullptr;
  QComboBox* video_ = nullptr;
  QComboBox* audio_ = nullptr;
  QComboBox* subtitles_ = nullptr;
  QComboBox* thumbnail_ = nullptr;
};

class LivePage : public QWidget {
  Q_OBJECT
 public:
  LivePage(const SettingsSource& source, const QString& language, QWidget* parent = nullptr);
  void read_into(SettingsDialogValues& values) const;
  // The storage fields follow the download folder (empty: ~/Downloads).
  void set_download_folder(const QString& folder);

  CaretSpinBox* recordings() const { return recordings_; }
  QCheckBox* high_concurrency() const { return high_; }
  QLineEdit* live_folder_field() const { return live_folder_; }
  QLineEdit* temp_folder_field() const { return temp_folder_; }
  QComboBox* quality_box() const { return quality_; }

 private:
  void apply_high_concurrency(bool on);

  QCheckBox* enabled_ = nullptr;
  QComboBox* mode_ = nullptr;
  QComboBox* quality_ = nullptr;
  QComboBox* container_ = nullptr;
  QComboBox* audio_format_ = nullptr;
  QLineEdit* live_folder_ = nullptr;
  QLineEdit* temp_folder_ = nullptr;
  QCheckBox* channel_folders_ = nullptr;
  CaretSpinBox* recordings_ = nullptr;
  QCheckBox* high_ = nullptr;
  QLabel* high_hint_ = nullptr;
  QCheckBox* sleep_ = nullptr;
  QCheckBox* shutdown_ = nullptr;
  QCheckBox* warning_ = nullptr;
  QCheckBox* notify_started_ = nullptr;
  QCheckBox* notify_completed_ = nullptr;
  QCheckBox* notify_errors_ = nullptr;
  bool run_in_tray_ = false;
};

class AdvancedPage : public QWidget {
  Q_OBJECT
 public:
  AdvancedPage(const SettingsSource& source, const QString& language, QWidget* parent = nullptr);
  void read_into(SettingsDialogValues& values) const;
  QComboBox* completion_box() const { return completion_; }

 private:
  QCheckBox* notifications_ = nullptr;
  QComboBox* events_ = nullptr;
  QComboBox* completion_ = nullptr;
  QComboBox* gpu_ = nullptr;
};

using DiagnosticProvider = std::function<std::vector<DiagnosticLogRow>()>;

class LogPage : public QWidget {
  Q_OBJECT
 public:
  LogPage(std::vector<ProblemLogRow> problems, std::vector<DiagnosticLogRow> diagnostics, DiagnosticProvider provider,
          const QString& language, QWidget* parent = nullptr);
  // Reads the rows again and shows them when they changed.
  void refresh();
  QPlainTextEdit* activity() const { return activity_; }
  QTableWidget* problems() const { return problems_; }

 private:
  std::vector<DiagnosticLogRow> given_;
  DiagnosticProvider provider_;
  QString language_;
  QPlainTextEdit* activity_ = nullptr;
  QTableWidget* problems_ = nullptr;
  QTimer timer_;
};

class AboutPage : public QWidget {
  Q_OBJECT
 public:
  AboutPage(const QString& website_url, const QString& support_email, const QString& language,
            QWidget* parent = nullptr);
 Q_SIGNALS:
  void manual_update_requested();
};

}  // namespace velmora
