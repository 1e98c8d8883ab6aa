#pragma once

// Free space on the drive of the download folder, and the byte formatter used
// across the interface.

#include <QString>
#include <QWidget>
#include <cstdint>
#include <optional>

class QHBoxLayout;
class QLabel;
class QPushButton;

namespace velmora {

struct DiskSpaceInfo {
  QString path;  // the resolved folder that was asked about
  std::int64_t total_bytes = 0;
  std::int64_t free_bytes = 0;

  std::int64_t used_bytes() const { return total_bytes > free_bytes ? total_bytes - free_bytes : 0; }
  double free_percent() const {
    return total_bytes > 0 ? static_cast<double>(free_bytes) / static_cast<double>(total_bytes) * 100.0 : 0.0;
  }
  double used_percent() const { return 100.0 - free_percent(); }
};

// Space of the volume holding `path`, or of its nearest existing parent when
// the folder does not exist yet; nothing for an empty path or any failure.
std::optional<DiskSpaceInfo> disk_space_for_path(const QString& path);

// "0 B", "1023 B", "1.0 KB", "1.5 KB", ... "3072.0 PB"; the decimal point is
// "." in every language.
QString format_bytes(double count);

// Shows what it is told about the drive of its folder; measuring is the
// owner's business (off the GUI thread, see FreeSpaceProbe), so one
// measurement can feed several indicators.
class DiskSpaceWidget : public QWidget {
  Q_OBJECT
 public:
  explicit DiskSpaceWidget(const QString& path = QString(), QWidget* parent = nullptr);

  QString path() const { return path_; }
  // Stores the trimmed path; the space shown waits for `show_space`.
  void set_path(const QString& path);
  void set_language(const QString& language);
  // An answer for `path`; one for another folder than the current is ignored.
  void show_space(const QString& path, const std::optional<DiskSpaceInfo>& info);
  // Asks the owner to measure again (the refresh button does this).
  void refresh();
  // Places `widget` directly before the refresh button.
  void add_action_before_refresh(QWidget* widget);

  QLabel* label() const { return label_; }
  QPushButton* refresh_button() const { return refresh_button_; }

 Q_SIGNALS:
  void refresh_requested();

 private:
  void render();

  QString path_;
  std::optional<DiskSpaceInfo> info_;
  bool answered_ = false;  // info_ is the answer for path_
  QString language_;
  bool language_set_ = false;
  QHBoxLayout* layout_ = nullptr;
  QLabel* label_ = nullptr;
  QPushButton* refresh_button_ = nullptr;
};

}  // namespace velmora
