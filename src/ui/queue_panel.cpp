/*
 * Shows the download queue as a sortable table with a toolbar and an overview strip, and passes
 * clicks and menu choices on as signals or controller calls. Rows arrive as a full snapshot or one
 * at a time, are normalised, stored in the table model, and counted into running totals and sets
 * of active rows. After that the panel decides whether motion is reduced, then refreshes the
 * count, overview, scroll focus and animation timer, in that order. Positions in the snapshot,
 * rows in the model and rows in the sorted view can all differ, so ids link them. The delegate
 * paints the progress bars of active rows from the model's values.
 */
#include "ui/queue_panel.h"

#include <QAction>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QTableView>
#include <QUrl>
#include <QVBoxLayout>
#include <cmath>

#include "base/text.h"
#include "ui/i18n/i18n.h"
#include "ui/widgets.h"

namespace velmora {
namespace {

// The code is tried first. The case-folded display text is the fallback, so a row with an empty
// code and the status "Fertig" still counts. The same test must be used when a row is added to and
// taken out of the total, or completed_count_ drifts.
bool counts_as_completed(const QueueValues& values) {
  if (values.status_code == QLatin1String("completed")) return true;
  const QString text = case_fold(values.status);
  return text == QLatin1String("fertig") || text == QLatin1String("completed") || text == QLatin1String("finished");
}

// The comparison in evaluate_motion is strict: 200 rows still animate, 201 do not.
constexpr int LARGE_QUEUE_ROWS = 200;

}  // namespace

// ---------------------------------------------------------------------------

QueueProgressDelegate::QueueProgressDelegate(QObject* parent) : QStyledItemDelegate(parent) {
  start_time_ = monotonic_seconds();
}

// Only the change from reduced to full motion restarts the clock that paint measures the phase
// from. Repeating the current setting leaves a running animation undisturbed.
void QueueProgressDelegate::set_reduced_motion(bool reduced) {
  if (reduced_ && !reduced) start_time_ = monotonic_seconds();
  reduced_ = reduced;
}

// Accepts an index from the sort proxy or straight from the queue model. The proxy's row is mapped
// back to the source row, because values_at counts in model order.
void QueueProgressDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                  const QModelIndex& index) const {
  const auto* proxy = qobject_cast<const QSortFilterProxyModel*>(index.model());
  const auto* model = proxy ? qobject_cast<const QueueTableModel*>(proxy->sourceModel())
                            : qobject_cast<const QueueTableModel*>(index.model());
  const int source_row = proxy ? proxy->mapToSource(index).row() : index.row();
  const QueueValues* values = model ? model->values_at(source_row) : nullptr;
  // Only active rows get a bar. Waiting or finished rows, and indexes from some other model, fall
  // back to the ordinary text cell.
  if (index.column() != 5 || !values || !values->active) {
    QStyledItemDelegate::paint(painter, option, index);
    return;
  }
  // The row background (selection, alternation) first, then the bar.
  QStyleOptionViewItem background = option;
  initStyleOption(&background, index);
  // The style would otherwise draw the cell's own text underneath the bar, which paints its text
  // itself.
  background.text.clear();
  const QWidget* widget = option.widget;
  QStyle* style = widget ? widget->style() : nullptr;
  if (style) style->drawControl(QStyle::CE_ItemViewItem, &background, painter, widget);

  FlowBarLook look;
  // An empty range, 0 to 0, marks unknown progress. Once a value above 0 is known, the bar shows
  // it even if the row is still flagged indeterminate.
  if (values->progress_indeterminate && values->progress_value <= 0.0) {
    look.minimum = 0;
    look.maximum = 0;
  } else {
    look.minimum = 0;
    look.maximum = 1000;
    // The bar counts in tenths of a percent: 42.4 becomes 424 of 1000.
    look.value = static_cast<int>(std::lround(values->progress_value * 10.0));
  }
  // The phase comes from the clock and not from a count of repaints, so late or extra repaints do
  // not change the speed of the flow.
  look.phase = reduced_ ? FLOW_REDUCED_PHASE : flow_phase(start_time_, monotonic_seconds());
  look.text = progress_text(*values, language_, false);
  const QFont font = progress_font(option.font);
  const QRectF bar = QRectF(option.rect).adjusted(4, 4, -4, -4);
  paint_flow_bar(*painter, bar, look, font);
}

// Shared with update_column_widths, which measures the bar's text in this font. A change here
// therefore changes the column width as well.
QFont QueueProgressDelegate::progress_font(const QFont& base) {
  QFont font = base;
  font.setFamilies({QStringLiteral("Cascadia Mono"), QStringLiteral("Consolas"), QStringLiteral("monospace")});
  font.setStyleHint(QFont::Monospace);
  font.setWeight(QFont::DemiBold);
  return font;
}

// ---------------------------------------------------------------------------

QueuePanel::QueuePanel(ControllerApi* controller, std::function<void(const QString&)> show_status, QWidget* parent)
    : QWidget(parent), controller_(controller), show_status_(std::move(show_status)) {
  // The widgets and the model must exist before the two update calls below, which read and write
  // them.
  build();
  flow_timer_.setTimerType(Qt::PreciseTimer);
  // About 30 repaints a second. The timer is not started here; after_change starts it once a row
  // is active and motion is allowed.
  flow_timer_.setInterval(33);
  connect(&flow_timer_, &QTimer::timeout, this, &QueuePanel::animate_progress);
  update_overview();
  update_count();
}

void QueuePanel::build() {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);

  // Top bar.
  auto* bar = new QGridLayout();
  bar->setSpacing(10);
  auto* left = new QHBoxLayout();
  left->setSpacing(10);
  title_label_ = new QLabel(QStringLiteral("Warteschlange"), this);
  title_label_->setObjectName(QStringLiteral("sectionTitle"));
  count_label_ = new QLabel(this);
  count_label_->setObjectName(QStringLiteral("mutedLabel"));
  left->addWidget(title_label_);
  left->addWidget(count_label_);
  left->addStretch(1);
  bar->addLayout(left, 0, 0);

  verification_button_ = new QPushButton(this);
  verification_button_->setObjectName(QStringLiteral("youtubeVerificationButton"));
  verification_button_->setVisible(false);
  bar->addWidget(verification_button_, 0, 1, Qt::AlignCenter);

  auto* right = new QHBoxLayout();
  right->setSpacing(8);
  right->addStretch(1);
  import_activity_ = new QFrame(this);
  import_activity_->setObjectName(QStringLiteral("importActivityWidget"));
  auto* activity_layout = new QHBoxLayout(import_activity_);
  activity_layout->setContentsMargins(8, 2, 10, 2);
  activity_layout->setSpacing(6);
  import_spinner_ = new ImportSpinner(import_activity_);
  import_activity_label_ = new QLabel(import_activity_);
  import_activity_label_->setObjectName(QStringLiteral("importActivityLabel"));
  activity_layout->addWidget(import_spinner_);
  activity_layout->addWidget(import_activity_label_);
  import_activity_->setVisible(false);
  right->addWidget(import_activity_);

  start_button_ = new ActivityOutlineButton(QStringLiteral("Start"), this);
  start_button_->setObjectName(QStringLiteral("primaryButton"));
  start_button_->setIcon(action_icon(QStringLiteral("play"), QColor(QStringLiteral("#ffffff"))));
  pause_button_ = new QPushButton(QStringLiteral("Pause"), this);
  pause_button_->setIcon(action_icon(QStringLiteral("pause")));
  // Nothing runs before the controller's first busy report.
  pause_button_->setEnabled(false);
  retry_button_ = new QPushButton(this);
  retry_button_->setObjectName(QStringLiteral("secondaryButton"));
  retry_button_->setIcon(action_icon(QStringLiteral("retry")));
  clear_button_ = new QPushButton(this);
  clear_button_->setObjectName(QStringLiteral("secondaryButton"));
  clear_menu_ = new QMenu(clear_button_);
  // Both actions stay without text until retranslate fills them in, as do the retry and clear
  // buttons.
  clear_all_action_ = clear_menu_->addAction(QString());
  clear_completed_action_ = clear_menu_->addAction(QString());
  clear_button_->setMenu(clear_menu_);
  // The cast gives every list entry the same pointer type, which the braced list needs. The order
  // of the list is the order of the buttons from left to right.
  for (QPushButton* button : {static_cast<QPushButton*>(start_button_), pause_button_, retry_button_, clear_button_}) {
    button->setProperty("toolbarButton", true);
    right->addWidget(button);
  }
  bar->addLayout(right, 0, 2);
  // The outer columns stretch equally, so the verification button between them stays near the
  // middle when there is room for both minimum widths.
  bar->setColumnStretch(0, 1);
  bar->setColumnStretch(2, 1);
  bar->setColumnMinimumWidth(0, 300);
  bar->setColumnMinimumWidth(2, 460);
  layout->addLayout(bar);

  // Overview strip.
  auto* overview = new QFrame(this);
  overview->setObjectName(QStringLiteral("queueOverview"));
  auto* overview_layout = new QHBoxLayout(overview);
  overview_layout->setContentsMargins(10, 4, 10, 4);
  overview_layout->setSpacing(10);
  overview_title_ = new QLabel(overview);
  overview_title_->setObjectName(QStringLiteral("queueOverviewTitle"));
  overall_bar_ = new OverallProgressBar(overview);
  overall_bar_->setObjectName(QStringLiteral("queueOverallProgress"));
  // Tenths of a percent, matching the factor of 10 in update_overview.
  overall_bar_->setRange(0, 1000);
  overall_bar_->setTextVisible(false);
  overall_bar_->setFixedSize(150, 6);
  summary_label_ = new QLabel(QStringLiteral("0%"), overview);
  summary_label_->setObjectName(QStringLiteral("mutedLabel"));
  current_label_ = new QLabel(overview);
  current_label_->setObjectName(QStringLiteral("mutedLabel"));
  // Source names come from the queue's rows, so markup characters in them must show as they are.
  current_label_->setTextFormat(Qt::PlainText);
  current_label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  overview_layout->addWidget(overview_title_);
  overview_layout->addWidget(overall_bar_);
  overview_layout->addWidget(summary_label_);
  overview_layout->addWidget(current_label_, 1);
  layout->addWidget(overview);

  // Table.
  model_ = new QueueTableModel(this);
  proxy_ = new QueueSortProxy(this);
  proxy_->setSourceModel(model_);
  table_ = new QTableView(this);
  table_->setModel(proxy_);
  delegate_ = new QueueProgressDelegate(table_);
  table_->setItemDelegateForColumn(5, delegate_);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->setAlternatingRowColors(true);
  table_->setShowGrid(false);
  table_->setContextMenuPolicy(Qt::CustomContextMenu);
  table_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  table_->verticalHeader()->setVisible(false);
  table_->setIconSize(QSize(24, 21));
  table_->setWordWrap(false);
  QHeaderView* header = table_->horizontalHeader();
  header->setSectionsClickable(true);
  header->setSortIndicatorShown(true);
  header->setSortIndicator(-1, Qt::AscendingOrder);
  header->setHighlightSections(false);
  // Starting widths; update_column_widths later adapts them to font and viewport. The 0 for column
  // 1 is not used, since that column takes the remaining space.
  const int widths[QUEUE_COLUMN_COUNT] = {58, 0, 96, 138, 128, 285, 52};
  for (int column = 0; column < QUEUE_COLUMN_COUNT; ++column) {
    if (column == 1) {
      header->setSectionResizeMode(column, QHeaderView::Stretch);
    } else {
      header->setSectionResizeMode(column, QHeaderView::Fixed);
      header->resizeSection(column, widths[column]);
    }
  }
  layout->addWidget(table_, 1);

  connect(start_button_, &QPushButton::clicked, this, [this] { Q_EMIT start_requested(); });
  // The buttons react before the signal goes out, so a second click cannot ask for another pause.
  // The next set_busy call sets both buttons to the reported state.
  connect(pause_button_, &QPushButton::clicked, this, [this] {
    pause_button_->setEnabled(false);
    start_button_->set_activity_active(false);
    Q_EMIT pause_clicked();
  });
  connect(retry_button_, &QPushButton::clicked, this, [this] { Q_EMIT retry_clicked(); });
  connect(clear_all_action_, &QAction::triggered, this, &QueuePanel::clear_all_asked);
  connect(clear_completed_action_, &QAction::triggered, this, [this] { Q_EMIT clear_requested(true); });
  connect(header, &QHeaderView::sectionClicked, this, &QueuePanel::on_header_clicked);
  connect(table_, &QTableView::customContextMenuRequested, this, &QueuePanel::show_context_menu);
  connect(table_, &QTableView::clicked, this, &QueuePanel::on_cell_clicked);
}

// Asks first, with Cancel as the default button so that pressing Enter keeps the queue. The
// signal's argument is false for the whole list and true for completed rows only; the latter is
// sent without a question.
void QueuePanel::clear_all_asked() {
  QMessageBox box(QMessageBox::Question, translate(QStringLiteral("queue.clear.title"), language_),
                  translate(QStringLiteral("queue.clear.question"), language_), QMessageBox::Cancel | QMessageBox::Yes,
                  this);
  box.setObjectName(QStringLiteral("clearQueueBox"));
  box.setDefaultButton(QMessageBox::Cancel);
  if (box.exec() == QMessageBox::Yes) Q_EMIT clear_requested(false);
}

// ---------------------------------------------------------------------------
// Rows

void QueuePanel::set_queue_items(const std::vector<QueueRow>& rows) {
  // Rebuilds all derived state from a full snapshot. The ids get their positions first, then the
  // model takes the rows, and only then are active rows registered, because set_active looks up
  // both the position and the model row.
  std::vector<QueueValues> values;
  values.reserve(rows.size());
  for (const QueueRow& row : rows) values.push_back(normalise_queue_row(row));

  // Snapshot order and the overview totals are recomputed from scratch.
  value_order_.clear();
  value_position_.clear();
  active_ids_.clear();
  completed_count_ = 0;
  progress_sum_ = 0.0;
  value_order_.reserve(static_cast<qsizetype>(values.size()));
  value_position_.reserve(static_cast<qsizetype>(values.size()));
  for (const QueueValues& v : values) {
    // For the ids a, b, a the positions are a = 0 and b = 1, and the total is 2.
    if (value_position_.contains(v.id)) continue;  // a repeated id counts once, as in the table
    value_position_.insert(v.id, static_cast<int>(value_order_.size()));
    value_order_.push_back(v.id);
  }
  // Holds back painting while the model is changed, so no half-applied snapshot appears.
  table_->setUpdatesEnabled(false);
  model_->set_rows(values);
  table_->setUpdatesEnabled(true);
  active_positions_.clear();
  active_model_rows_.clear();
  // Totals are taken from the model's rows and not from the snapshot, so repeated ids are not
  // added twice. Model order may differ from value_order_: with a, b stored and a, c, b arriving,
  // an update in place appends c, giving a, b, c in the table but a, c, b in value_order_.
  for (const QueueValues& v : model_->rows()) {
    if (v.active) set_active(v.id, true);
    if (counts_as_completed(v)) ++completed_count_;
    progress_sum_ += v.progress_value;
  }
  evaluate_motion();
  after_change(true);
}

// Keeps three views of the same fact in step: the ids, their snapshot positions for the overview,
// and their model rows for the focus. The model must already hold the row, or its row lookup gives
// -1 and the row is left out of active_model_rows_.
void QueuePanel::set_active(const QString& id, bool active) {
  const int position = value_position_.value(id, -1);
  const int row = model_->row_of(id);
  if (active) {
    active_ids_.insert(id);
    if (position >= 0) active_positions_.insert(position);
    if (row >= 0) active_model_rows_.insert(row);
  } else if (active_ids_.remove(id)) {
    active_positions_.erase(position);
    active_model_rows_.erase(row);
  }
}

void QueuePanel::update_queue_item(const QueueRow& row) {
  const QueueValues values = normalise_queue_row(row);
  const QueueValues* stored = values_of(values.id);
  // An identical report ends here, so it causes no repaint, no new overview and no scrolling.
  if (stored && *stored == values) return;
  if (stored) {
    // The old share is taken out before update_row changes the stored row, and the new share is
    // added afterwards. With a sum of 140, a row going from 40 to 55 gives 100 and then 155. Do
    // not read stored after update_row.
    if (counts_as_completed(*stored)) --completed_count_;
    progress_sum_ -= stored->progress_value;
  }
  bool appended = false;
  model_->update_row(values, &appended);
  // A new id goes to the end of the snapshot order too. This must happen before set_active, which
  // looks up its position.
  if (appended) {
    value_position_.insert(values.id, static_cast<int>(value_order_.size()));
    value_order_.push_back(values.id);
  }
  if (counts_as_completed(values)) ++completed_count_;
  progress_sum_ += values.progress_value;
  set_active(values.id, values.active);
  evaluate_motion();
  after_change(appended);
}

// An unknown id becomes row -1, and callers test the result for null. They use the pointer only
// until the model next changes.
const QueueValues* QueuePanel::values_of(const QString& id) const {
  return model_->values_at(model_->row_of(id));
}

// Expects evaluate_motion to have run, since it reads reduced_motion_ to decide whether the timer
// runs.
void QueuePanel::after_change(bool count_changed) {
  if (count_changed) update_count();
  update_overview();
  update_focus();
  if (!reduced_motion_ && !active_ids_.isEmpty()) {
    // Starting a running timer would begin its interval again, so updates arriving faster than
    // every 33 ms would hold off each tick.
    if (!flow_timer_.isActive()) flow_timer_.start();
  } else {
    flow_timer_.stop();
  }
}

// Asking for column 0 gives one index per selected row, and that column carries the id.
QStringList QueuePanel::selected_item_ids() const {
  QStringList ids;
  const QModelIndexList rows = table_->selectionModel()->selectedRows(0);
  for (const QModelIndex& index : rows) ids.push_back(index.data(QUEUE_ID_ROLE).toString());
  return ids;
}

void QueuePanel::set_busy(bool busy) {
  start_button_->setEnabled(!busy);
  start_button_->set_activity_active(busy);
  pause_button_->setEnabled(busy);
}

// ---------------------------------------------------------------------------
// Overview, count, focus, motion

void QueuePanel::update_count() {
  const int count = model_->rowCount();
  count_label_->setText(translate(count == 1 ? QStringLiteral("queue.count.one") : QStringLiteral("queue.count.many"),
                                  language_, {{QStringLiteral("count"), count}}));
}

// The total comes from value_order_, and the empty case returns early, which also avoids a
// division by zero. Rows at 100, 50 and 0 percent give 150 / 3 = 50, so the bar's target is 500 of
// 1000.
void QueuePanel::update_overview() {
  const int total = static_cast<int>(value_order_.size());
  if (total == 0) {
    current_label_->setText(translate(QStringLiteral("overview.current.none"), language_));
    current_label_->setToolTip(QString());
    overall_bar_->setImmediateValue(0);
    summary_label_->setText(QStringLiteral("0%"));
    return;
  }
  const double overall = progress_sum_ / total;
  overall_bar_->setTargetValue(static_cast<int>(std::lround(overall * 10.0)));
  summary_label_->setText(translate(QStringLiteral("overview.summary"), language_,
                                    {{QStringLiteral("completed"), completed_count_},
                                     {QStringLiteral("total"), total},
                                     {QStringLiteral("percent"), overall}}));
  // The first active row in snapshot order, whatever the table is sorted by. Position 2 of 5 is
  // shown as number 3, which can differ from the number in column 0.
  const int first = active_positions_.empty() ? -1 : *active_positions_.begin();
  if (first < 0) {
    current_label_->setText(translate(QStringLiteral("overview.current.none"), language_));
    current_label_->setToolTip(QString());
    return;
  }
  const QueueValues* values = values_of(value_order_[first]);
  const QString source = values ? values->source : QString();
  current_label_->setText(translate(
      QStringLiteral("overview.current"), language_,
      {{QStringLiteral("index"), first + 1}, {QStringLiteral("total"), total}, {QStringLiteral("source"), source}}));
  current_label_->setToolTip(plain_tooltip(source));
}

void QueuePanel::update_focus() {
  // While at least one row of the group is active, running or pending, the view is left where it
  // is, so progress updates do not keep pulling the user's scroll position back. The group holds
  // ids, so sorting or a rebuild does not break it.
  if (!focus_group_.isEmpty()) {
    for (const QString& id : focus_group_) {
      const QueueValues* values = values_of(id);
      if (values && (values->active || values->status_code == QLatin1String("running") ||
                     values->status_code == QLatin1String("pending"))) {
        return;
      }
    }
    focus_group_.clear();
  }
  int first_row = -1;
  if (proxy_->sortColumn() < 0) {
    // Unsorted, the view shows the model's order.
    if (!active_model_rows_.empty()) first_row = *active_model_rows_.begin();
  } else {
    // Under a sort the model rows say nothing about what is on top, so each active id is mapped to
    // its view row and the smallest one wins.
    for (const QString& id : active_ids_) {
      const int source_row = model_->row_of(id);
      if (source_row < 0) continue;
      const int row = proxy_->mapFromSource(model_->index(source_row, 0)).row();
      if (row >= 0 && (first_row < 0 || row < first_row)) first_row = row;
    }
  }
  // The group stays empty here, so the next change looks for an active row again.
  if (first_row < 0) return;
  // The stored size is limited to 1 to 3 here. The group may include rows that are not active yet,
  // and it stops at the end of the table: size 3 from row 4 of 6 takes rows 4 and 5.
  const int size = std::clamp(focus_group_size_, 1, 3);
  for (int row = first_row; row < std::min(first_row + size, proxy_->rowCount()); ++row) {
    focus_group_.push_back(proxy_->index(row, 0).data(QUEUE_ID_ROLE).toString());
  }
  // This also selects the row and can scroll the view by itself, so the scroll position must be
  // read after it.
  table_->setCurrentIndex(proxy_->index(first_row, 1));

  QScrollBar* scroll = table_->verticalScrollBar();
  const int viewport_height = table_->viewport()->height();
  const int row_height = table_->rowHeight(first_row);
  const int half = std::max(0, (viewport_height - row_height) / 2);
  // Centres the row. With a viewport of 400, a row of 40 at y = 500 and a scroll value of 100,
  // half is 180 and the target is 420. Adding these values only works because the table scrolls
  // per pixel.
  const int target =
      std::clamp(scroll->value() + table_->rowViewportPosition(first_row) - half, scroll->minimum(), scroll->maximum());
  // A running animation would go on writing its own values over the new target.
  if (scroll_animation_) scroll_animation_->stop();
  // Only the user's preference turns smooth scrolling off. A large queue still scrolls smoothly,
  // just in 320 ms instead of 520.
  if (std::abs(target - scroll->value()) < 2 || reduce_preference_) {
    scroll->setValue(target);
    return;
  }
  if (!scroll_animation_) {
    scroll_animation_ = new QPropertyAnimation(scroll, "value", this);
    scroll_animation_->setEasingCurve(QEasingCurve::InOutCubic);
  }
  scroll_animation_->setDuration(large_queue_ ? 320 : 520);
  scroll_animation_->setStartValue(scroll->value());
  scroll_animation_->setEndValue(target);
  scroll_animation_->start();
}

void QueuePanel::evaluate_motion() {
  // Set before the early return, because update_focus reads it for the scroll duration even when
  // the motion setting has not changed.
  large_queue_ = model_->rowCount() > LARGE_QUEUE_ROWS;
  const bool reduced = reduce_preference_ || large_queue_;
  if (reduced == reduced_motion_ && delegate_->reduced_motion() == reduced) return;
  reduced_motion_ = reduced;
  start_button_->set_reduced_motion(reduced);
  import_spinner_->set_reduced_motion(reduced);
  overall_bar_->set_reduced_motion(reduced);
  delegate_->set_reduced_motion(reduced);
  table_->viewport()->update();
}

// after_change must follow evaluate_motion, so that the timer starts or stops by the new setting.
void QueuePanel::set_reduce_animations(bool reduce) {
  reduce_preference_ = reduce;
  evaluate_motion();
  after_change(false);
}

void QueuePanel::set_focus_group_size(int size) {
  focus_group_size_ = size;
}

void QueuePanel::animate_progress() {
  if (reduced_motion_ || active_ids_.isEmpty()) {
    flow_timer_.stop();
    return;
  }
  // Repaints only the progress column, over the full visible height. The delegate picks the new
  // phase itself.
  const int x = table_->columnViewportPosition(5);
  table_->viewport()->update(QRect(x, 0, table_->columnWidth(5), table_->viewport()->height()));
}

// ---------------------------------------------------------------------------
// Language and geometry

void QueuePanel::retranslate(const QString& language) {
  // Must be stored first: update_count and update_overview translate with language_, as do the
  // menus and messages opened later.
  language_ = language;
  title_label_->setText(translate(QStringLiteral("queue"), language));
  start_button_->setText(translate(QStringLiteral("start"), language));
  pause_button_->setText(translate(QStringLiteral("pause"), language));
  retry_button_->setText(translate(QStringLiteral("retry"), language));
  retry_button_->setToolTip(translate(QStringLiteral("tooltip.retry_queue"), language));
  clear_button_->setText(translate(QStringLiteral("clear_list"), language));
  clear_all_action_->setText(translate(QStringLiteral("clear.all"), language));
  clear_completed_action_->setText(translate(QStringLiteral("clear.completed"), language));
  import_activity_label_->setText(translate(QStringLiteral("import.busy"), language));
  overview_title_->setText(translate(QStringLiteral("overview.title"), language));
  delegate_->set_language(language);
  model_->set_language(language);
  update_count();
  update_overview();
}

void QueuePanel::update_column_widths() {
  const QFontMetrics metrics = fontMetrics();
  QHeaderView* header = table_->horizontalHeader();
  const int viewport = table_->viewport()->width();
  // The progress bar's text of a full row ("  12.3 MB /   80.0 MB ·  350.0 KB/s") always fits: its
  // width in the bar's own font, with the cell padding and the bar's insets, raises both bounds.
  const QFontMetrics progress_metrics(QueueProgressDelegate::progress_font(font()));
  // The 2 * 4 matches the inset of 4 on each side that the delegate's paint gives the bar. Change
  // both together.
  const int progress_room =
      progress_metrics.horizontalAdvance(QStringLiteral("9999.9 MB / 9999.9 MB ·  9999.9 KB/s")) + 2 * 6 + 2 * 4 + 12;
  const int progress_low = std::max(270, progress_room);
  // Aims at 24% of the viewport. If the text needs 250, the bounds are 270 and 330: a viewport of
  // 1200 gives 288, one of 1500 gives 360, cut to 330. If the text needs 350, both bounds become
  // 350, which keeps the upper bound from falling below the lower one, as std::clamp requires.
  header->resizeSection(
      5, std::clamp(static_cast<int>(std::lround(viewport * 0.24)), progress_low, std::max(330, progress_low)));
  header->resizeSection(6, 52);
  // The widths set in build are the lower limits; a larger font widens the columns. Column 1 is
  // left out because it stretches.
  header->resizeSection(0, std::max(58, metrics.horizontalAdvance(QStringLiteral("9999")) + 24));
  header->resizeSection(2, std::max(96, metrics.horizontalAdvance(QStringLiteral("Video")) + 38));
  header->resizeSection(3, std::max(138, metrics.horizontalAdvance(QStringLiteral("Format / quality")) + 26));
  header->resizeSection(4, std::max(128, metrics.horizontalAdvance(QStringLiteral("Quarantine (5×)")) + 24));
}

// ---------------------------------------------------------------------------
// Sorting, clicks, menu

void QueuePanel::on_header_clicked(int section) {
  sort_by_column(section);
}

void QueuePanel::sort_by_column(int column) {
  // The header has already moved its indicator by the time the click arrives, so it is put back
  // from sort_column_ and sort_order_, which hold the order actually in use.
  if (column < 2 || column > 5) {
    // Clicking "#" or the source keeps the current order and indicator.
    table_->horizontalHeader()->setSortIndicator(sort_column_, sort_order_);
    return;
  }
  // Clicking column 4 twice sorts ascending, then descending; clicking column 3 next starts
  // ascending again.
  if (column == sort_column_) {
    sort_order_ = sort_order_ == Qt::AscendingOrder ? Qt::DescendingOrder : Qt::AscendingOrder;
  } else {
    sort_column_ = column;
    sort_order_ = Qt::AscendingOrder;
  }
  table_->horizontalHeader()->setSortIndicator(sort_column_, sort_order_);
  proxy_->sort(sort_column_, sort_order_);
}

void QueuePanel::on_cell_clicked(const QModelIndex& index) {
  // Only column 6 opens the folder; clicks elsewhere just select. The index belongs to the proxy
  // and is mapped before the model is asked.
  if (!index.isValid() || index.column() != 6) return;
  const QueueValues* values = model_->values_at(proxy_->mapToSource(index).row());
  if (values) open_storage_folder(values->folder_path);
}

QMenu* QueuePanel::build_context_menu(int proxy_row) {
  const QModelIndex first = proxy_->index(proxy_row, 0);
  const QueueValues* values = model_->values_at(proxy_->mapToSource(first).row());
  if (!values) return nullptr;
  // Copies, because the actions fire later, when the queue may have changed and the row number or
  // the pointer may no longer fit. The id still names the same item.
  const QString id = values->id;
  const QString code = values->status_code;
  const QString folder = values->folder_path;
  auto* menu = new QMenu(this);
  QAction* cancel = menu->addAction(style()->standardIcon(QStyle::SP_BrowserStop),
                                    translate(QStringLiteral("queue.context.cancel"), language_));
  cancel->setEnabled(code == QLatin1String("running") || code == QLatin1String("pending") ||
                     code == QLatin1String("retry_wait"));
  QAction* remove = menu->addAction(translate(QStringLiteral("queue.context.remove"), language_));
  menu->addSeparator();
  QAction* open = menu->addAction(style()->standardIcon(QStyle::SP_DirOpenIcon),
                                  translate(QStringLiteral("storage.context.open"), language_));
  open->setEnabled(!folder.isEmpty());
  connect(cancel, &QAction::triggered, this, [this, id] { cancel_item(id); });
  connect(remove, &QAction::triggered, this, [this, id] { remove_item(id); });
  connect(open, &QAction::triggered, this, [this, folder] { open_storage_folder(folder); });
  return menu;
}

void QueuePanel::show_context_menu(const QPoint& position) {
  const QModelIndex index = table_->indexAt(position);
  if (!index.isValid()) return;
  // The menu acts on exactly the row under the mouse.
  table_->clearSelection();
  table_->setCurrentIndex(proxy_->index(index.row(), 0));
  table_->selectRow(index.row());
  QMenu* menu = build_context_menu(index.row());
  if (!menu) return;
  // Each request builds a new menu owned by the panel, so without this they would pile up until
  // the panel is destroyed. popup returns at once, so the menu cannot live on the stack.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->popup(table_->viewport()->mapToGlobal(position));
}

void QueuePanel::cancel_item(const QString& id) {
  // Without a controller, or when it does not offer the operation, the request ends silently. A
  // refusal or an exception becomes a status message, since exceptions must not pass through Qt's
  // signal handling.
  if (!controller_ || !controller_->offers(ControllerOperation::cancel_queue_item)) return;
  try {
    if (!controller_->cancel_queue_item(id))
      show_status_(translate(QStringLiteral("queue.context.not_active"), language_));
  } catch (const std::exception& error) {
    show_status_(QString::fromUtf8(error.what()));
  }
}

void QueuePanel::remove_item(const QString& id) {
  if (!controller_ || !controller_->offers(ControllerOperation::remove_queue_item)) return;
  try {
    // The table is not changed here; the row stays until a new snapshot arrives without it.
    controller_->remove_queue_item(id);
  } catch (const std::exception& error) {
    show_status_(QString::fromUtf8(error.what()));
  }
}

void QueuePanel::open_storage_folder(const QString& path) {
  open_folder(path, QStringLiteral("queue.folder.unavailable"), language_, show_status_, this, folder_launcher_);
}

// Works from its arguments alone, without the panel's state. Gives true only when the launcher
// reports success; each failure is shown to the user, either as a status text or in a box.
bool QueuePanel::open_folder(const QString& path, const QString& unavailable_key, const QString& language,
                             const std::function<void(const QString&)>& show_status, QWidget* parent,
                             const FolderLauncher& launch) {
  const QString unavailable = translate(unavailable_key, language);
  QString expanded = path.trimmed();
  if (expanded.isEmpty()) {
    show_status(unavailable);
    return false;
  }
  // Only the plain home forms are expanded: "~/Videos" becomes the home path plus "/Videos", while
  // "~name" is left as it is.
  if (expanded == QLatin1String("~") || expanded.startsWith(QLatin1String("~/"))) {
    expanded = QDir::homePath() + expanded.mid(1);
  }
  QFileInfo info(expanded);
  QString folder = info.isFile() ? info.absolutePath() : info.absoluteFilePath();
  // Climbs to the nearest folder that exists. If /data/a/b is wanted and only /data exists, /data
  // is opened. At the root the parent equals the folder itself, which ends the loop; the check
  // after it handles a root that does not exist.
  while (!QFileInfo(folder).isDir()) {
    const QString parent = QFileInfo(folder).dir().absolutePath();
    if (parent == folder) break;
    folder = parent;
  }
  if (!QFileInfo(folder).isDir()) {
    show_status(unavailable);
    return false;
  }
  const QUrl url = QUrl::fromLocalFile(folder);
  if (launch ? launch(url) : QDesktopServices::openUrl(url)) return true;
  // The folder is there; nothing on this desktop would show it. The path is
  // selectable, so the user can open it by hand.
  auto* box = new QMessageBox(QMessageBox::Information, translate(QStringLiteral("folder.no_program.title"), language),
                              translate(QStringLiteral("folder.no_program"), language) + QStringLiteral("\n\n") +
                                  QDir::toNativeSeparators(folder),
                              QMessageBox::Ok, parent);
  box->setObjectName(QStringLiteral("folderNoProgramBox"));
  box->setTextFormat(Qt::PlainText);
  box->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // open returns at once, so the box must outlive this function and delete itself when closed.
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
  return false;
}

}  // namespace velmora
