#pragma once

// The modal dialog in which the user edits every preference. A pure view:
// it reads a copy of the settings, previews scale and font sizes through
// signals, and on Save hands back the values; it never writes a file.

#include <QDialog>
#include <QVariantMap>
#include <optional>
#include <vector>

#include "controller/window_contract.h"
#include "ui/settings/settings_pages.h"
#include "ui/settings/settings_values.h"

class QListWidget;
class QStackedWidget;

namespace velmora {

class SettingsDialog : public QDialog {
  Q_OBJECT
 public:
  enum Page { general, downloads, live, advanced, log, about };

  // `settings` is the plain map of the record (settings_map); missing values
  // fall back to the record's defaults.
  SettingsDialog(const QVariantMap& settings, std::vector<ProblemLogRow> problem_rows,
                 std::vector<DiagnosticLogRow> diagnostic_rows, DiagnosticProvider diagnostic_provider,
                 const QString& website_url, const QString& support_email, QWidget* parent = nullptr);

  // The values of the controls now.
  SettingsDialogValues current_values() const;
  QVariantMap values() const { return current_values().to_dict(); }
  // The values accepted with Save, absent otherwise.
  const std::optional<SettingsDialogValues>& settings_result() const { return result_; }
  std::optional<QVariantMap> saved_values() const;

  void show_page(Page page);
  QListWidget* navigation() const { return navigation_; }
  QStackedWidget* pages() const { return stack_; }
  GeneralPage* general_page() const { return general_; }
  DownloadsPage* downloads_page() const { return downloads_; }
  LivePage* live_page() const { return live_; }
  AdvancedPage* advanced_page() const { return advanced_; }
  LogPage* log_page() const { return log_; }
  AboutPage* about_page() const { return about_; }
  QString language() const { return language_; }

  void accept() override;
  void reject() override;

 Q_SIGNALS:
  void ui_scale_preview_changed(double scale);
  void font_size_preview_changed(int font_step, int diagnostic_step);
  void manual_update_requested();
  void engine_update_requested();

 private:
  QString language_;
  std::optional<SettingsDialogValues> result_;
  QListWidget* navigation_ = nullptr;
  QStackedWidget* stack_ = nullptr;
  GeneralPage* general_ = nullptr;
  DownloadsPage* downloads_ = nullptr;
  LivePage* live_ = nullptr;
  AdvancedPage* advanced_ = nullptr;
  LogPage* log_ = nullptr;
  AboutPage* about_ = nullptr;
};

}  // namespace velmora
