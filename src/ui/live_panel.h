#pragma once

// The Live tab: recordings under way, one row per followed streamer or
// one-shot capture, with the bytes recorded, the speed, an activity badge and
// per-row folder and stop buttons.

#include <QHash>
#include <QSet>
#include <QSize>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "controller/window_contract.h"
#include "ui/widgets.h"

class QLabel;
class QPushButton;
class QTableWidget;
class QToolButton;

namespace velmora {

inline constexpr int LIVE_STATUS_ROLE = Qt::UserRole + 2;
extern const char* const LIVE_TABLE_COLUMNS[7];

class LivePanel : public QWidget {
  Q_OBJECT
 public:
  LivePanel(ControllerApi* controller, std::function<void(const QString&)> show_status, QWidget* parent = nullptr);

  // GUI-thread side of `set_live_items`; rendering waits while the tab is hidden.
  void set_live_items(const std::vector<LiveRow>& rows);
  void render();
  void retranslate(const QString& language);
  void set_reduced_motion(bool reduced);
  void update_column_widths();
  // Whether the panel is the current tab (rendering is skipped otherwise).
  void set_tab_visible_check(std::function<bool()> check) { tab_visible_ = std::move(check); }

  void stop_item(const QString& id);
  void remove_selected();
  void check_all_now();
  QString selected_id() const;

  QTableWidget* table() const { return table_; }
  QLabel* count_label() const { return count_label_; }
  const std::vector<LiveRow>& raw_rows() const { return raw_rows_; }

 Q_SIGNALS:
  void follow_manager_requested();

 private:
  // Sizes that follow the window font.
  struct Metrics {
    QSize button;
    QSize folder_icon;
    QSize stop_icon;
    int row_height = 0;
    int action_width = 0;
  };
  Metrics metrics() const;
  void build();
  void show_context_menu(const QPoint& position);
  void insert_row(int index, const QString& id);
  void fill_row(int index, const LiveRow& row, const QString& status, bool stopping, const Metrics& m);
  QToolButton* action_button(int row, int column) const;

  ControllerApi* controller_;
  std::function<void(const QString&)> show_status_;
  std::function<bool()> tab_visible_;
  QString language_ = QStringLiteral("system");
  bool reduced_ = false;
  std::vector<LiveRow> raw_rows_;
  QSet<QString> stopping_marks_;
  QHash<QString, LiveRecordingActivity::Anchor> anchors_;
  QLabel* title_label_ = nullptr;
  QLabel* count_label_ = nullptr;
  QLabel* hint_label_ = nullptr;
  QPushButton* follow_button_ = nullptr;
  QPushButton* check_button_ = nullptr;
  QPushButton* stop_button_ = nullptr;
  QPushButton* remove_button_ = nullptr;
  QTableWidget* table_ = nullptr;
};

}  // namespace velmora
