#pragma once

// The queue tab: top bar with the queue actions, the overview strip and the
// queue table. Rows arrive as full snapshots or single updates; the table is
// updated in place by id and rebuilt only when a snapshot drops or reorders
// stored rows.

#include <QPropertyAnimation>
#include <QStringList>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <set>
#include <vector>

#include "controller/window_contract.h"
#include "ui/queue_model.h"

class QFrame;
class QLabel;
class QMenu;
class QPushButton;
class QTableView;
class QAction;

namespace velmora {

class ActivityOutlineButton;
class ImportSpinner;
class OverallProgressBar;

// Paints the progress cell of an active row as a flow bar, so a queue of
// thousands of rows needs no widget per row.
class QueueProgressDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  explicit QueueProgressDelegate(QObject* parent = nullptr);
  void set_language(const QString& language) { language_ = language; }
  void set_reduced_motion(bool reduced);
  bool reduced_motion() const { return reduced_; }
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  // The monospaced font of the bar's transfer text.
  static QFont progress_font(const QFont& base);

 private:
  QString language_ = QStringLiteral("system");
  bool reduced_ = false;
  double start_time_ = 0.0;
};

class QueuePanel : public QWidget {
  Q_OBJECT
 public:
  // `controller` may be null; `show_status` shows a raw status text.
  QueuePanel(ControllerApi* controller, std::function<void(const QString&)> show_status, QWidget* parent = nullptr);

  // GUI-thread side of the window operations.
  void set_queue_items(const std::vector<QueueRow>& rows);
  void update_queue_item(const QueueRow& row);
  void set_busy(bool busy);
  QStringList selected_item_ids() const;

  void retranslate(const QString& language);
  void set_reduce_animations(bool reduce);
  void set_focus_group_size(int size);
  // Column widths from the window's font metrics; on resize and scale change.
  void update_column_widths();
  // Sorts by a column as a header click does (columns 2 to 5; others ignored).
  void sort_by_column(int column);

  // Asks a program to show a folder; the desktop's file manager by default.
  using FolderLauncher = std::function<bool(const QUrl&)>;
  // Opens a folder, walking up to the nearest existing one. A missing folder
  // shows the catalogue text `unavailable_key` as the status; a folder that
  // no program would open is named in a message box whose path the user can
  // select and copy. False when nothing was opened.
  static bool open_folder(const QString& path, const QString& unavailable_key, const QString& language,
                          const std::function<void(const QString&)>& show_status, QWidget* parent,
                          const FolderLauncher& launch = {});
  void set_folder_launcher(FolderLauncher launch) { folder_launcher_ = std::move(launch); }

  QueueTableModel* model() const { return model_; }
  QueueSortProxy* proxy() const { return proxy_; }
  QTableView* table() const { return table_; }
  ActivityOutlineButton* start_button() const { return start_button_; }
  QPushButton* pause_button() const { return pause_button_; }
  QPushButton* retry_button() const { return retry_button_; }
  QPushButton* clear_button() const { return clear_button_; }
  QPushButton* verification_button() const { return verification_button_; }
  QFrame* import_activity() const { return import_activity_; }
  QLabel* import_activity_label() const { return import_activity_label_; }
  ImportSpinner* import_spinner() const { return import_spinner_; }
  OverallProgressBar* overall_bar() const { return overall_bar_; }
  QLabel* count_label() const { return count_label_; }
  QLabel* summary_label() const { return summary_label_; }
  QLabel* current_label() const { return current_label_; }
  QueueProgressDelegate* progress_delegate() const { return delegate_; }
  bool reduced_motion() const { return reduced_motion_; }
  const QStringList& value_order() const { return value_order_; }
  const QStringList& focus_group() const { return focus_group_; }
  int sort_column() const { return sort_column_; }

  // Context-menu actions of a row (for the menu and for tests).
  void cancel_item(const QString& id);
  void remove_item(const QString& id);
  QMenu* build_context_menu(int proxy_row);

 Q_SIGNALS:
  void start_requested();
  void pause_clicked();
  void retry_clicked();
  void clear_requested(bool completed_only);

 private:
  void build();
  void after_change(bool count_changed);
  void update_overview();
  void update_count();
  void update_focus();
  void evaluate_motion();
  void show_context_menu(const QPoint& position);
  void on_header_clicked(int section);
  void on_cell_clicked(const QModelIndex& index);
  void animate_progress();
  void clear_all_asked();
  const QueueValues* values_of(const QString& id) const;
  void set_active(const QString& id, bool active);

  ControllerApi* controller_;
  void open_storage_folder(const QString& path);

  std::function<void(const QString&)> show_status_;
  FolderLauncher folder_launcher_;
  QString language_ = QStringLiteral("system");

  QueueTableModel* model_ = nullptr;
  QueueSortProxy* proxy_ = nullptr;
  QTableView* table_ = nullptr;
  QueueProgressDelegate* delegate_ = nullptr;
  QLabel* title_label_ = nullptr;
  QLabel* count_label_ = nullptr;
  QPushButton* verification_button_ = nullptr;
  QFrame* import_activity_ = nullptr;
  QLabel* import_activity_label_ = nullptr;
  ImportSpinner* import_spinner_ = nullptr;
  ActivityOutlineButton* start_button_ = nullptr;
  QPushButton* pause_button_ = nullptr;
  QPushButton* retry_button_ = nullptr;
  QPushButton* clear_button_ = nullptr;
  QMenu* clear_menu_ = nullptr;
  QAction* clear_all_action_ = nullptr;
  QAction* clear_completed_action_ = nullptr;
  QLabel* overview_title_ = nullptr;
  OverallProgressBar* overall_bar_ = nullptr;
  QLabel* summary_label_ = nullptr;
  QLabel* current_label_ = nullptr;

  // Snapshot order of the ids (the order the overview counts in) and the
  // running totals of the overview, kept in step with the model.
  QStringList value_order_;
  QHash<QString, int> value_position_;
  QSet<QString> active_ids_;
  // Snapshot positions and table rows of the active ids, ordered, so the
  // first active row is found without a scan however many rows run.
  std::set<int> active_positions_;
  std::set<int> active_model_rows_;
  int completed_count_ = 0;
  double progress_sum_ = 0.0;

  QStringList focus_group_;
  int focus_group_size_ = 1;
  int sort_column_ = -1;
  Qt::SortOrder sort_order_ = Qt::AscendingOrder;
  bool reduce_preference_ = false;
  bool large_queue_ = false;
  bool reduced_motion_ = false;
  QPropertyAnimation* scroll_animation_ = nullptr;
  QTimer flow_timer_;
};

}  // namespace velmora
