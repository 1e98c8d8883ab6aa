/*
 * Turns raw queue rows into normalised values and serves them to Qt views as a sortable table.
 * normalise_queue_row cleans a row once; labels, progress text and sort keys are derived from the
 * result on demand, so a language change needs no new rows. QueueTableModel keeps the rows next to
 * an id-to-position index, and the two must change together. New data is merged in place where the
 * stored order allows it and otherwise replaces the rows through a model reset. QueueSortProxy
 * sits on top, orders by the model's sort keys instead of the displayed text and numbers rows by
 * visible position.
 */
#include "ui/queue_model.h"

#include <QRegularExpression>
#include <cmath>

#include "base/text.h"
#include "ui/disk_space.h"
#include "ui/i18n/i18n.h"
#include "ui/widgets.h"

namespace velmora {

// The order fixes the column numbers 0 to 6 that the switches below rely on. These texts are the
// header until set_language is called; the untitled last column holds the folder icon.
const char* const TABLE_COLUMNS[QUEUE_COLUMN_COUNT] = {"#",      "Quelle",      "Typ", "Format / Qualität",
                                                       "Status", "Fortschritt", ""};

namespace {

// Case folding without the cost of ICU for the plain ASCII texts that make up
// nearly every status and media value.
QString fold(const QString& text) {
  for (QChar c : text) {
    // One character outside ASCII, such as the "ä" in "Läuft", sends the whole text to case_fold.
    if (c.unicode() >= 0x80) return case_fold(text);
  }
  return text.toLower();
}

// Accepts a number with or without a percent sign and blanks around either: "42.5 %" gives 42.5.
// Text that does not parse, or parses to infinity or NaN, counts as 0.
double parse_progress_text(const QString& text) {
  QString trimmed = text.trimmed();
  if (trimmed.endsWith(QLatin1Char('%'))) trimmed.chop(1);
  bool ok = false;
  const double value = trimmed.trimmed().toDouble(&ok);
  return ok && std::isfinite(value) ? value : 0.0;
}

// Rounds halves to even, as the percentages were always rounded.
long long round_half_even(double value) {
  // In the default rounding mode 42.5 becomes 42 and 43.5 becomes 44.
  return static_cast<long long>(std::nearbyint(value));
}

// The codes from which status_label may build a translation key; a code outside this list falls
// back to the row's own status text.
const QStringList& status_codes() {
  static const QStringList codes = {QStringLiteral("pending"),    QStringLiteral("running"),
                                    QStringLiteral("retry_wait"), QStringLiteral("paused"),
                                    QStringLiteral("completed"),  QStringLiteral("needs_attention"),
                                    QStringLiteral("failed")};
  return codes;
}

}  // namespace

// Brings the three progress forms to a percentage from 0 to 100. The stored type decides the
// scale: a double 0.5 is a fraction and gives 50, while the integer 1 and the text "0.5" are
// already percentages and stay 1 and 0.5. The status then overrides or limits the number.
double normalise_progress(const QueueProgress& progress, const QString& status_code) {
  double value = 0.0;
  if (const double* fraction = std::get_if<double>(&progress)) {
    // Both ends count as a fraction, so a double 1.0 means 100 percent, whereas 1.5 lies outside
    // the range and is taken as 1.5 percent.
    if (std::isfinite(*fraction) && *fraction >= 0.0 && *fraction <= 1.0) {
      value = *fraction * 100.0;
    } else {
      value = std::isfinite(*fraction) ? *fraction : 0.0;
    }
  } else if (const std::int64_t* whole = std::get_if<std::int64_t>(&progress)) {
    value = static_cast<double>(*whole);
  } else {
    value = parse_progress_text(std::get<QString>(progress));
  }
  if (status_code == QLatin1String("completed")) {
    value = 100.0;
  } else if (status_code == QLatin1String("pending")) {
    value = 0.0;
  } else if (status_code == QLatin1String("running")) {
    // Holds a running row at 99 at most, so 100 percent appears together with the completed status
    // and not before it.
    value = std::min(value, 99.0);
  }
  return std::clamp(value, 0.0, 100.0);
}

// Builds the values that the model stores. The status code is folded before normalise_progress
// runs, because that function compares against lower-case codes.
QueueValues normalise_queue_row(const QueueRow& row) {
  QueueValues values;
  values.id = QString::number(row.id);
  values.source = row.source;
  values.media_type = row.media_type;
  values.format_or_quality = row.format_or_quality;
  // Only a null status gets the default; an empty but non-null one is kept as it is.
  values.status = row.status.isNull() ? QStringLiteral("Offen") : row.status;
  values.status_code = fold(row.status_code);
  values.progress_value = normalise_progress(row.progress, values.status_code);
  values.progress = QStringLiteral("%1%").arg(round_half_even(values.progress_value));
  values.downloaded_bytes = row.downloaded_bytes;
  values.total_bytes = row.total_bytes;
  values.eta_seconds = row.eta_seconds;
  // An infinite or NaN speed is left unset, which progress_text shows as a dash.
  if (row.speed_bytes_per_second && std::isfinite(*row.speed_bytes_per_second)) {
    values.speed_bytes_per_second = row.speed_bytes_per_second;
  }
  values.progress_indeterminate = row.progress_indeterminate;
  const QString status_text = fold(values.status);
  // Any one of the flag, the code or the status text is enough. An active row shows transfer
  // details in the progress column instead of a plain percentage.
  values.active = row.active || values.status_code == QLatin1String("running") ||
                  status_text == QLatin1String("running") || status_text == QStringLiteral("läuft");
  values.destination = row.destination;
  values.folder_path = row.folder_path;
  return values;
}

// A non-blank code wins. Otherwise the German or English status text is looked up, so an empty
// code with "Läuft" gives "running". Unknown text gives an empty string, which makes status_label
// show the status unchanged.
QString effective_status_code(const QueueValues& values) {
  const QString code = values.status_code.trimmed();
  if (!code.isEmpty()) return code;
  const QString text = fold(values.status.trimmed());
  static const QHash<QString, QString> by_text = {
      {QStringLiteral("bereit"), QStringLiteral("pending")},
      {QStringLiteral("ready"), QStringLiteral("pending")},
      {QStringLiteral("läuft"), QStringLiteral("running")},
      {QStringLiteral("running"), QStringLiteral("running")},
      {QStringLiteral("wartet"), QStringLiteral("retry_wait")},
      {QStringLiteral("waiting"), QStringLiteral("retry_wait")},
      {QStringLiteral("pausiert"), QStringLiteral("paused")},
      {QStringLiteral("paused"), QStringLiteral("paused")},
      {QStringLiteral("fertig"), QStringLiteral("completed")},
      {QStringLiteral("completed"), QStringLiteral("completed")},
      {QStringLiteral("quarantäne"), QStringLiteral("needs_attention")},
      {QStringLiteral("quarantine"), QStringLiteral("needs_attention")},
      {QStringLiteral("quarantäne (5×)"), QStringLiteral("failed")},
      {QStringLiteral("quarantine (5×)"), QStringLiteral("failed")},
  };
  return by_text.value(text);
}

QString status_label(const QueueValues& values, const QString& language) {
  const QString code = effective_status_code(values);
  if (status_codes().contains(code)) {
    return translate(QStringLiteral("queue.status.") + code, language);
  }
  return values.status;
}

QString media_label(const QString& media_type, const QString& language) {
  const QString folded = fold(media_type);
  if (folded == QLatin1String("audio")) return translate(QStringLiteral("audio"), language);
  if (folded == QLatin1String("video") || folded == QStringLiteral("vídeo") || folded == QStringLiteral("vidéo")) {
    return translate(QStringLiteral("video"), language);
  }
  return media_type;
}

// Without byte counts the result is a percentage or, for indeterminate progress, a translated
// phrase that `detailed` selects. With either count present it is "downloaded / total · speed",
// whatever `detailed` says.
QString progress_text(const QueueValues& values, const QString& language, bool detailed) {
  if (!values.downloaded_bytes && !values.total_bytes) {
    if (values.progress_indeterminate) {
      return translate(detailed ? QStringLiteral("progress.unknown") : QStringLiteral("progress.running"), language);
    }
    return values.progress;
  }
  const QString dash = QStringLiteral("–");
  const QString downloaded =
      values.downloaded_bytes ? format_bytes(static_cast<double>(*values.downloaded_bytes)) : dash;
  // A total of 0 is treated as unknown and becomes a dash, whereas 0 downloaded bytes are still
  // formatted as a size.
  const QString total =
      values.total_bytes && *values.total_bytes > 0 ? format_bytes(static_cast<double>(*values.total_bytes)) : dash;
  QString speed = dash;
  if (values.speed_bytes_per_second && *values.speed_bytes_per_second > 0) {
    speed = format_bytes(std::trunc(*values.speed_bytes_per_second)) + QStringLiteral("/s");
  }
  // The widths are minimums that pad on the left, so the text keeps its length while the numbers
  // grow from one update to the next.
  return QStringLiteral("%1 / %2 · %3").arg(downloaded, 10).arg(total, 10).arg(speed, 11);
}

// Compares group, then number, then text, so a later field matters only when the earlier ones are
// equal. The key functions use the group to keep unlike kinds of value apart.
bool QueueSortKey::operator<(const QueueSortKey& other) const {
  if (group != other.group) return group < other.group;
  if (number != other.number) return number < other.number;
  return text < other.text;
}

QueueSortKey media_sort_key(const QString& media_type) {
  const QString folded = fold(media_type);
  if (folded == QLatin1String("audio")) return {0, 0, {}};
  if (folded == QLatin1String("video")) return {1, 0, {}};
  return {99, 0, {}};
}

// Orders mp3, wav and flac first, then heights by number, then other texts alphabetically. "720p"
// becomes {1, 720} and "1080p" becomes {1, 1080}, so 720p comes first, which a text comparison
// would reverse.
QueueSortKey format_sort_key(const QString& format_or_quality) {
  const QString value = fold(format_or_quality.trimmed());
  static const QStringList first = {QStringLiteral("mp3"), QStringLiteral("wav"), QStringLiteral("flac")};
  const int rank = first.indexOf(value);
  if (rank >= 0) return {0, static_cast<double>(rank), {}};
  static const QRegularExpression height(QStringLiteral("^([0-9]+)p$"));
  const auto match = height.match(value);
  if (match.hasMatch()) return {1, match.captured(1).toDouble(), {}};
  return {2, 0, value};
}

// Ranks by progress through the queue, not alphabetically: pending, running, waiting or paused,
// completed, needing attention, failed. Waiting and paused rows share rank 2; an unknown status
// gets 99 and sorts last in ascending order.
QueueSortKey status_sort_key(const QueueValues& values) {
  const QString code = values.status_code.trimmed();
  const QString key = code.isEmpty() ? fold(values.status.trimmed()) : code;
  static const QHash<QString, int> ranks = {
      {QStringLiteral("pending"), 0},         {QStringLiteral("bereit"), 0},     {QStringLiteral("running"), 1},
      {QStringLiteral("läuft"), 1},           {QStringLiteral("retry_wait"), 2}, {QStringLiteral("paused"), 2},
      {QStringLiteral("wartet"), 2},          {QStringLiteral("completed"), 3},  {QStringLiteral("fertig"), 3},
      {QStringLiteral("needs_attention"), 4}, {QStringLiteral("quarantäne"), 4}, {QStringLiteral("failed"), 5},
      {QStringLiteral("quarantäne (5×)"), 5},
  };
  return {ranks.value(key, 99), 0, {}};
}

// ---------------------------------------------------------------------------

QueueTableModel::QueueTableModel(QObject* parent) : QAbstractTableModel(parent) {}

int QueueTableModel::rowCount(const QModelIndex& parent) const {
  // A table has no child rows, so a valid parent must report 0 here and in columnCount.
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int QueueTableModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : QUEUE_COLUMN_COUNT;
}

// Returns null for a row out of range. The pointer leads into rows_, so an append or a reset can
// invalidate it; use it at once and do not store it.
const QueueValues* QueueTableModel::values_at(int row) const {
  if (row < 0 || row >= static_cast<int>(rows_.size())) return nullptr;
  return &rows_[static_cast<std::size_t>(row)];
}

QVariant QueueTableModel::data(const QModelIndex& index, int role) const {
  const QueueValues* values = index.isValid() ? values_at(index.row()) : nullptr;
  if (!values) return {};
  const int column = index.column();
  switch (role) {
    case Qt::ToolTipRole:
      if (column == 6) return translate(QStringLiteral("storage.context.open"), language_);
      // While a row is active its tooltip asks for the detailed wording, which differs from the
      // cell's when progress is indeterminate.
      if (column == 5 && values->active) return plain_tooltip(progress_text(*values, language_, true));
      return plain_tooltip(data(index, Qt::DisplayRole).toString());
    case Qt::DisplayRole: {
      switch (column) {
        case 0:
          // This is the position in the model; QueueSortProxy replaces it with the visible
          // position.
          return QString::number(index.row() + 1);
        case 1:
          return values->source;
        case 2:
          return media_label(values->media_type, language_);
        case 3:
          return values->format_or_quality;
        case 4:
          return status_label(*values, language_);
        case 5:
          return values->active ? progress_text(*values, language_, false) : values->progress;
        default:
          return QString();
      }
    }
    case QUEUE_ID_ROLE:
      // The id is attached to the first column alone, so a lookup from another cell must go to
      // column 0 of the same row.
      return column == 0 ? QVariant(values->id) : QVariant();
    case Qt::TextAlignmentRole:
      if (column == 0 || column == 5) return static_cast<int>(Qt::AlignRight | Qt::AlignVCenter);
      if (column == 6) return static_cast<int>(Qt::AlignCenter);
      return static_cast<int>(Qt::AlignLeft | Qt::AlignVCenter);
    case Qt::DecorationRole:
      if (column == 6) {
        // Created at the first request and then shared by the rows, not rebuilt for each paint.
        static const QIcon icon = live_folder_icon();
        return icon;
      }
      return {};
    default:
      return {};
  }
}

QVariant QueueTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= QUEUE_COLUMN_COUNT) {
    return QAbstractTableModel::headerData(section, orientation, role);
  }
  // The check for column 6 also protects the array below, which has six keys for columns 0 to 5.
  if (!translated_ || section == 6) return QString::fromUtf8(TABLE_COLUMNS[section]);
  static const QString header_keys[] = {QStringLiteral("table.number"), QStringLiteral("table.source"),
                                        QStringLiteral("table.type"),   QStringLiteral("format_quality"),
                                        QStringLiteral("table.status"), QStringLiteral("table.progress")};
  return translate(header_keys[section], language_);
}

Qt::ItemFlags QueueTableModel::flags(const QModelIndex& index) const {
  return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}

// Returns true after a reset and false after a merge. Stored ids 1, 2 with incoming 1, 2, 3 merge:
// changed rows are updated and 3 is appended. Incoming 2, 1 or just 1 causes a reset, since the
// merge can neither move nor remove rows. Merging matters because a reset makes views drop their
// selection. An empty model always takes the reset path.
bool QueueTableModel::set_rows(const std::vector<QueueValues>& rows) {
  bool incremental = !rows_.empty();
  if (incremental) {
    // Every stored id must come back, in its stored relative order.
    QHash<QString, int> incoming;
    incoming.reserve(static_cast<qsizetype>(rows.size()));
    for (std::size_t i = 0; i < rows.size(); ++i) incoming.insert(rows[i].id, static_cast<int>(i));
    int last = -1;
    for (const QueueValues& stored : rows_) {
      const auto found = incoming.constFind(stored.id);
      // Positions must rise strictly; a missing id or one at or before the previous position ends
      // the merge.
      if (found == incoming.constEnd() || *found <= last) {
        incremental = false;
        break;
      }
      last = *found;
    }
  }
  if (!incremental) {
    beginResetModel();
    rows_ = rows;
    index_.clear();
    index_.reserve(static_cast<qsizetype>(rows_.size()));
    for (std::size_t i = 0; i < rows_.size(); ++i) index_.insert(rows_[i].id, static_cast<int>(i));
    endResetModel();
    return true;
  }
  for (const QueueValues& values : rows) update_row(values);
  return false;
}

// Replaces the row with the same id or appends a new one. The result tells whether anything
// changed, and `appended`, which may be null, tells an insertion from an update.
bool QueueTableModel::update_row(const QueueValues& values, bool* appended) {
  if (appended) *appended = false;
  const int row = row_of(values.id);
  if (row >= 0) {
    QueueValues& stored = rows_[static_cast<std::size_t>(row)];
    // An identical row sends no signal, which spares the views a repaint and the proxy a re-sort.
    if (stored == values) return false;
    stored = values;
    Q_EMIT dataChanged(index(row, 0), index(row, QUEUE_COLUMN_COUNT - 1));
    return true;
  }
  const int at = static_cast<int>(rows_.size());
  // Must be announced before rows_ grows, and the index must be filled before endInsertRows,
  // because views and the proxy may query the model as soon as that call signals.
  beginInsertRows(QModelIndex(), at, at);
  rows_.push_back(values);
  index_.insert(values.id, at);
  endInsertRows();
  if (appended) *appended = true;
  return true;
}

// The headers need their own signal, as dataChanged covers cells only. From here on the header
// texts come from the translations.
void QueueTableModel::set_language(const QString& language) {
  language_ = language;
  translated_ = true;
  Q_EMIT headerDataChanged(Qt::Horizontal, 0, QUEUE_COLUMN_COUNT - 1);
  refresh_all();
}

void QueueTableModel::refresh_all() {
  // With no rows the last index would be row -1, which is not a valid range for dataChanged.
  if (rows_.empty()) return;
  Q_EMIT dataChanged(index(0, 0), index(static_cast<int>(rows_.size()) - 1, QUEUE_COLUMN_COUNT - 1));
}

// Sorts on the underlying values, so neither the language nor the formatted progress text affects
// the order. Column 0 uses the model row, so sorting by it restores the model's own order.
QueueSortKey QueueTableModel::sort_key(int row, int column) const {
  const QueueValues* values = values_at(row);
  if (!values) return {};
  switch (column) {
    case 0:
      return {0, static_cast<double>(row), {}};
    case 1:
      return {0, 0, fold(values->source)};
    case 2:
      return media_sort_key(values->media_type);
    case 3:
      return format_sort_key(values->format_or_quality);
    case 4:
      return status_sort_key(*values);
    case 5:
      return {0, values->progress_value, {}};
    default:
      return {};
  }
}

// ---------------------------------------------------------------------------

QueueSortProxy::QueueSortProxy(QObject* parent) : QSortFilterProxyModel(parent) {
  // Re-sorts only the rows that changed, so single-row updates keep the
  // chosen order without a full sort.
  setDynamicSortFilter(true);
}

QVariant QueueSortProxy::data(const QModelIndex& index, int role) const {
  // Numbers the rows as displayed, so the first visible row is 1 under any sorting; the tooltip is
  // replaced too, or it would still show the model's number.
  if (index.isValid() && index.column() == 0 && (role == Qt::DisplayRole || role == Qt::ToolTipRole)) {
    return QString::number(index.row() + 1);
  }
  return QSortFilterProxyModel::data(index, role);
}

bool QueueSortProxy::lessThan(const QModelIndex& left, const QModelIndex& right) const {
  const auto* model = qobject_cast<const QueueTableModel*>(sourceModel());
  if (!model) return QSortFilterProxyModel::lessThan(left, right);
  // Qt passes indexes of the source model here, so their rows can go to sort_key without mapping.
  return model->sort_key(left.row(), left.column()) < model->sort_key(right.row(), right.column());
}

}  // namespace velmora
