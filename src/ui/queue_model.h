#pragma once

// The queue table's data: rows normalised from the controller's records, a
// table model that updates one row in place by id, and the sort proxy that
// orders rows by typed sort keys and renumbers column 0.

#include <QAbstractTableModel>
#include <QHash>
#include <QSortFilterProxyModel>
#include <QString>
#include <optional>
#include <vector>

#include "controller/window_contract.h"

namespace velmora {

inline constexpr int QUEUE_COLUMN_COUNT = 7;
inline constexpr int QUEUE_SORT_ROLE = Qt::UserRole + 1;
// Item id under Qt::UserRole of column 0, as text.
inline constexpr int QUEUE_ID_ROLE = Qt::UserRole;

// The headers before the first retranslation.
extern const char* const TABLE_COLUMNS[QUEUE_COLUMN_COUNT];

// A queue row in the form the table shows and compares.
struct QueueValues {
  QString id;
  QString source;
  QString media_type;
  QString format_or_quality;
  QString status = QStringLiteral("Offen");
  QString status_code;          // case-folded
  double progress_value = 0.0;  // 0 ... 100
  QString progress;             // "42%"
  std::optional<std::int64_t> downloaded_bytes;
  std::optional<std::int64_t> total_bytes;
  std::optional<std::int64_t> eta_seconds;
  std::optional<double> speed_bytes_per_second;
  bool progress_indeterminate = false;
  bool active = false;
  QString destination;
  QString folder_path;

  bool operator==(const QueueValues&) const = default;
};

// A fraction (floating-point 0 ... 1) becomes a percentage, a whole number
// 0 ... 100 is one, anything else is read as text ("42.4%"); then the status
// decides: completed is 100, pending 0, running at most 99.
double normalise_progress(const QueueProgress& progress, const QString& status_code);
QueueValues normalise_queue_row(const QueueRow& row);

// The status code of a row, derived from its display text when the code is empty.
QString effective_status_code(const QueueValues& values);
QString status_label(const QueueValues& values, const QString& language);
QString media_label(const QString& media_type, const QString& language);
// Short text (in the bar) and detailed text (its tooltip).
QString progress_text(const QueueValues& values, const QString& language, bool detailed);

// Sort keys compare by group, then number, then text.
struct QueueSortKey {
  int group = 0;
  double number = 0.0;
  QString text;
  bool operator<(const QueueSortKey& other) const;
};
QueueSortKey media_sort_key(const QString& media_type);
QueueSortKey format_sort_key(const QString& format_or_quality);
QueueSortKey status_sort_key(const QueueValues& values);

class QueueTableModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  explicit QueueTableModel(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

  // Applies a snapshot. The table is updated in place when every stored id is
  // still present and in the same relative order (new ids may come anywhere;
  // they are appended); otherwise it is rebuilt. Gives true for a rebuild.
  bool set_rows(const std::vector<QueueValues>& rows);
  // Updates or appends one row. Gives false when nothing changed.
  bool update_row(const QueueValues& values, bool* appended = nullptr);

  void set_language(const QString& language);
  // Repaints every cell (after a language change).
  void refresh_all();

  const std::vector<QueueValues>& rows() const { return rows_; }
  int row_of(const QString& id) const { return index_.value(id, -1); }
  const QueueValues* values_at(int row) const;
  QueueSortKey sort_key(int row, int column) const;

 private:
  std::vector<QueueValues> rows_;  // table order
  QHash<QString, int> index_;      // id -> row
  QString language_ = QStringLiteral("system");
  bool translated_ = false;
};

// Sorts by the typed keys; column 0 shows the row's position in the sorted
// order, so numbering always runs 1, 2, 3 from the top.
class QueueSortProxy : public QSortFilterProxyModel {
  Q_OBJECT
 public:
  explicit QueueSortProxy(QObject* parent = nullptr);
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

 protected:
  bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;
};

}  // namespace velmora
