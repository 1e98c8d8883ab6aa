#pragma once

// The editor for the whole list of durable streamer follows. Every edit is
// kept in memory and handed back as one result on Done; Cancel discards all.
// Only the immediate check of one follow leaves at once, as a signal, since
// it changes nothing stored. The dialog knows nothing of the controller.

#include <QDialog>
#include <QPoint>
#include <QTableWidget>
#include <QToolButton>
#include <optional>
#include <vector>

#include "controller/window_contract.h"

class QLabel;
class QMimeData;
class QPushButton;

namespace velmora {

inline const QString FOLLOW_ROW_MIME_TYPE = QStringLiteral("application/x-ferrowin-follow-row");

// The "☷" handle of a row: the only place a drag starts, so the row's other
// buttons never begin one.
class FollowDragHandle : public QToolButton {
  Q_OBJECT
 public:
  FollowDragHandle(const QString& entry_id, QWidget* parent = nullptr);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QString entry_id_;
  std::optional<QPoint> press_;
};

// Accepts dropped follow rows and names the insertion row for them.
class FollowTable : public QTableWidget {
  Q_OBJECT
 public:
  explicit FollowTable(QWidget* parent = nullptr);
  // Where a drop at `position` (viewport coordinates) inserts: the row under
  // the pointer, the next one in its lower half, the end below every row.
  int insertion_row_at(const QPoint& position) const;
  // What a drop at `position` does; false (nothing done) for other data.
  bool drop_follow_row(const QMimeData& data, const QPoint& position);

 Q_SIGNALS:
  void row_dropped(const QString& entry_id, int insertion_row);

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
};

class FollowManagerDialog : public QDialog {
  Q_OBJECT
 public:
  enum Column { priority, platform, streamer, status, auto_record, recording, next, actions };

  // Throws InvalidArgument "Follow entry IDs must be unique".
  explicit FollowManagerDialog(const std::vector<StreamerFollowEntry>& follows,
                               const QString& language = QStringLiteral("de"), QWidget* parent = nullptr);

  const std::optional<FollowManagerResult>& manager_result() const { return result_; }
  FollowManagerResult current_result() const;
  const std::vector<StreamerFollowEntry>& entries() const { return entries_; }

  // Each throws InvalidArgument for an unknown entry id ("Unknown follow
  // entry ID: ..."); add_follow for a duplicate id and for a second follow
  // of a channel already in the list.
  void add_follow(const StreamerFollowRequest& request, const std::optional<QString>& entry_id = std::nullopt);
  void edit_follow(const QString& entry_id, const StreamerFollowRequest& request);
  bool remove_follow(const QString& entry_id, bool confirm = false);
  void set_auto_record(const QString& entry_id, bool enabled);
  bool move_follow(const QString& entry_id, int offset);
  // Moves the entry so it lands at `insertion_row` of the list as shown.
  bool move_follow_to(const QString& entry_id, int insertion_row);
  void request_follow_check(const QString& entry_id);

  // Opens the follow dialog empty / on an entry and applies what it gives.
  void open_add_dialog();
  void open_edit_dialog(const QString& entry_id);

  FollowTable* table() const { return table_; }
  QLabel* empty_state() const { return empty_; }
  QPushButton* add_button() const { return add_; }
  QPushButton* done_button() const { return done_; }
  QPushButton* cancel_button() const { return cancel_; }
  // How often the rows were rebuilt (a drop that changes nothing does not).
  int redraw_count() const { return redraws_; }

 Q_SIGNALS:
  void follow_added(const velmora::FollowManagerAction& action);
  void follow_edited(const velmora::FollowManagerAction& action);
  void follow_removed(const velmora::FollowManagerAction& action);
  void follow_check_requested(const QString& entry_id);

 public Q_SLOTS:
  void accept() override;
  void reject() override;

 protected:
  // Sizes are only final once the style sheet has been applied.
  void showEvent(QShowEvent* event) override;

 private:
  QString text(const char* key) const;
  QString status_text(const StreamerFollowEntry& entry) const;
  std::size_t index_of(const QString& entry_id) const;
  // Identities of every entry but `except`, for the duplicate check.
  QSet<QString> identities_except(const QString& except) const;
  void record(const QString& kind, const QString& entry_id, const std::optional<StreamerFollowRequest>& request);
  void redraw();
  void fit_columns();
  QWidget* priority_cell(std::size_t row);
  QWidget* auto_cell(const StreamerFollowEntry& entry);
  QWidget* actions_cell(const StreamerFollowEntry& entry);

  QString language_;
  std::vector<StreamerFollowEntry> entries_;
  std::vector<FollowManagerAction> actions_;
  int pending_counter_ = 0;
  std::optional<FollowManagerResult> result_;
  int redraws_ = 0;
  FollowTable* table_ = nullptr;
  QLabel* empty_ = nullptr;
  QPushButton* add_ = nullptr;
  QPushButton* done_ = nullptr;
  QPushButton* cancel_ = nullptr;
};

}  // namespace velmora
