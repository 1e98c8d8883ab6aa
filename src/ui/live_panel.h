#pragma once

// The Live tab: recordings under way, one row per followed streamer or
// one-shot capture, with the bytes recorded, the speed, an activity badge and
// per-row folder and stop buttons.

#include <QHash>
#include <QPersistentModelIndex>
#include <QSet>
#include <QSize>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "controller/window_contract.h"
#include "ui/widgets.h"

class QLabel;
class QPushButton;
class QPainter;
class QTableWidget;
class QToolButton;

namespace velmora {

inline constexpr int LIVE_STATUS_ROLE = Qt::UserRole + 2;
// Activity cell: the badge text and whether it records or stops.
inline constexpr int LIVE_BADGE_TEXT_ROLE = Qt::UserRole + 3;
inline constexpr int LIVE_BADGE_ACTIVE_ROLE = Qt::UserRole + 4;
inline constexpr int LIVE_BADGE_STOPPING_ROLE = Qt::UserRole + 5;
// Folder and stop cells: whether their button can be clicked.
inline constexpr int LIVE_ACTION_ENABLED_ROLE = Qt::UserRole + 6;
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

  // The badge and the folder (column 5) and stop (column 6) buttons are
  // painted into the cells rather than being widgets, so that hundreds of
  // rows build and update quickly.
  LiveBadgeLook badge_look(int row) const;
  bool action_enabled(int row, int column) const;
  // Where a cell's badge and a row's button are drawn, in the table's viewport.
  QRect content_rect(int row, int column) const;
  QRect action_rect(int row, int column) const;
  void paint_action(QPainter* painter, int row, int column) const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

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
  void anchor(const QString& id);
  void set_badge(int index, const QString& text, bool active, bool stopping);
  void set_action_enabled(int index, int column, bool enabled);
  QPersistentModelIndex action_at(const QPoint& position) const;
  void trigger_action(int row, int column);
  QString folder_of(const QString& id) const;
  void update_animation();
  void animate();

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
  // Hidden buttons that carry the row buttons' names, style and icons; the
  // cells are painted as they would paint.
  QToolButton* folder_look_ = nullptr;
  QToolButton* stop_look_ = nullptr;
  QSize button_size_;
  QPersistentModelIndex hovered_;
  QPersistentModelIndex pressed_;
  // One clock for every moving badge instead of a timer per row.
  QTimer animation_;
  bool moving_ = false;
};

}  // namespace velmora
