#pragma once

// Per-file download choices for a TXT import: media kind, format or quality
// and the folder, starting from the main form's current request.

#include <QDialog>
#include <optional>

#include "controller/window_contract.h"

class QComboBox;
class QLabel;
class QLineEdit;

namespace velmora {

class TxtImportOptionsDialog : public QDialog {
  Q_OBJECT
 public:
  TxtImportOptionsDialog(const QString& path, const window::DownloadRequest& defaults, const QString& language,
                         QWidget* parent = nullptr);

  // Set once the dialog was accepted: empty source, the chosen kind, format and folder.
  const std::optional<window::DownloadRequest>& selected_request() const { return selected_; }

  QComboBox* media_selector() const { return media_; }
  QComboBox* format_selector() const { return format_; }
  QLineEdit* folder_field() const { return folder_; }
  QLabel* format_label() const { return format_label_; }

 public Q_SLOTS:
  void confirm();

 private:
  void fill_formats(const QString& wanted);
  void browse();

  QString language_;
  QComboBox* media_ = nullptr;
  QComboBox* format_ = nullptr;
  QLabel* format_label_ = nullptr;
  QLineEdit* folder_ = nullptr;
  std::optional<window::DownloadRequest> selected_;
};

}  // namespace velmora
