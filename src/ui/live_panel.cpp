/*
 * Shows the live recordings as a table with a toolbar and turns clicks into controller calls. Each
 * snapshot of rows is stored first, and render then brings the table in line with it, matching
 * rows by the id held in column 0. What a row looks like is kept in item data roles, which the
 * cell delegate reads back, so badges and row buttons are drawings rather than widgets and the
 * viewport's event filter handles their hover and clicks. A requested stop shows at once through
 * stopping_marks_ and anchors_, until a snapshot reports the row as ended or gone, or the stop is
 * refused. A timer repaints moving badges while there are some and reduced motion is off.
 */
#include "ui/live_panel.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionToolButton>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <cmath>

#include "ui/disk_space.h"
#include "ui/i18n/i18n.h"
#include "ui/queue_panel.h"

namespace velmora {

// Headers used until retranslate replaces them. The last two stay blank because those columns hold
// the row buttons. The texts contain an umlaut, so they must be read as UTF-8.
const char* const LIVE_TABLE_COLUMNS[7] = {"Plattform", "Kanal / Live-Titel", "Aufgenommen", "Tempo", "Aktivität", "",
                                           ""};

namespace {

// A local stop mark survives as long as the delivered status is one of these. With any other
// status, including the "unknown" that stands in for an empty one, render drops the mark and its
// anchor.
const QSet<QString>& in_progress_statuses() {
  static const QSet<QString> statuses = {QStringLiteral("finalizing"), QStringLiteral("queued"),
                                         QStringLiteral("recording"),  QStringLiteral("starting"),
                                         QStringLiteral("stopping"),   QStringLiteral("retry_wait")};
  return statuses;
}

// Narrower than in_progress_statuses: "finalizing" and "stopping" are left out, since such a
// recording is already ending and a second stop would have nothing to do.
bool stoppable(const QString& status) {
  return status == QLatin1String("recording") || status == QLatin1String("starting") ||
         status == QLatin1String("retry_wait") || status == QLatin1String("queued");
}

// The flags leave out ItemIsEditable, and the tooltip carries the whole text for cells too narrow
// to show it.
QTableWidgetItem* text_item(const QString& text) {
  auto* item = new QTableWidgetItem(text);
  item->setToolTip(plain_tooltip(text));
  item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
  return item;
}

// Paints the activity badge and the row buttons over the cell's usual
// background and selection.
class LiveCellDelegate : public QStyledItemDelegate {
 public:
  explicit LiveCellDelegate(LivePanel* panel) : QStyledItemDelegate(panel), panel_(panel) {}
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    // The base class paints first so that the selection and alternating background lie under the
    // badge or button. The cells in these columns keep an empty display text, so nothing shows
    // through.
    QStyledItemDelegate::paint(painter, option, index);
    if (index.column() == 4) {
      paint_live_badge(*painter, QRectF(panel_->content_rect(index.row(), index.column())),
                       panel_->badge_look(index.row()), option.font);
    } else {
      panel_->paint_action(painter, index.row(), index.column());
    }
  }

 private:
  LivePanel* panel_;
};

}  // namespace

// build must run before render, which uses the table and labels without null checks. The
// controller may be null, as each use tests for it, but show_status is called untested and has to
// hold a callable.
LivePanel::LivePanel(ControllerApi* controller, std::function<void(const QString&)> show_status, QWidget* parent)
    : QWidget(parent), controller_(controller), show_status_(std::move(show_status)) {
  build();
  render();
}

void LivePanel::build() {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  auto* bar = new QGridLayout();
  bar->setHorizontalSpacing(10);
  bar->setVerticalSpacing(6);
  auto* left = new QHBoxLayout();
  left->setSpacing(10);
  title_label_ = new QLabel(this);
  title_label_->setObjectName(QStringLiteral("sectionTitle"));
  count_label_ = new QLabel(this);
  count_label_->setObjectName(QStringLiteral("mutedLabel"));
  left->addWidget(title_label_);
  left->addWidget(count_label_);
  left->addStretch(1);
  bar->addLayout(left, 0, 0);
  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(8);
  follow_button_ = new QPushButton(this);
  check_button_ = new QPushButton(this);
  stop_button_ = new QPushButton(this);
  remove_button_ = new QPushButton(this);
  for (QPushButton* button : {follow_button_, check_button_, stop_button_, remove_button_}) {
    button->setObjectName(QStringLiteral("secondaryButton"));
    button->setProperty("toolbarButton", true);
    buttons->addWidget(button);
  }
  bar->addLayout(buttons, 0, 1, Qt::AlignRight);
  hint_label_ = new QLabel(this);
  hint_label_->setObjectName(QStringLiteral("liveHintStrip"));
  hint_label_->setContentsMargins(10, 6, 10, 6);
  bar->addWidget(hint_label_, 1, 0, 1, 2);
  bar->setColumnStretch(0, 1);
  layout->addLayout(bar);

  table_ = new QTableWidget(0, 7, this);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setSelectionMode(QAbstractItemView::SingleSelection);
  table_->setAlternatingRowColors(true);
  table_->setShowGrid(false);
  table_->setContextMenuPolicy(Qt::CustomContextMenu);
  table_->verticalHeader()->setVisible(false);
  QStringList headers;
  for (const char* header : LIVE_TABLE_COLUMNS) headers << QString::fromUtf8(header);
  table_->setHorizontalHeaderLabels(headers);
  // Starting widths in pixels. The 0 for column 1 is not used, because that column stretches over
  // the remaining space; the others are Fixed, which stops the user from dragging them but still
  // lets resizeSection change them from code.
  const int widths[7] = {76, 0, 96, 100, 166, 46, 46};
  for (int column = 0; column < 7; ++column) {
    if (column == 1) {
      table_->horizontalHeader()->setSectionResizeMode(column, QHeaderView::Stretch);
    } else {
      table_->horizontalHeader()->setSectionResizeMode(column, QHeaderView::Fixed);
      table_->horizontalHeader()->resizeSection(column, widths[column]);
    }
  }
  layout->addWidget(table_, 1);
  auto* delegate = new LiveCellDelegate(this);
  // Columns 4 to 6 share one delegate: the badge in 4, the folder button in 5 and the stop button
  // in 6.
  for (int column = 4; column < 7; ++column) table_->setItemDelegateForColumn(column, delegate);
  // Without mouse tracking, move events would arrive only while a button is held down, and the
  // drawn buttons could not show a hover state.
  table_->viewport()->setMouseTracking(true);
  table_->viewport()->installEventFilter(this);
  // These two buttons are never shown. They exist so that paint_action can borrow their style,
  // font, icon and style sheet rules, found by object name, for each row without creating a widget
  // per cell.
  folder_look_ = new QToolButton(this);
  folder_look_->setObjectName(QStringLiteral("liveFolderButton"));
  folder_look_->setIcon(live_folder_icon());
  stop_look_ = new QToolButton(this);
  stop_look_->setObjectName(QStringLiteral("liveRowStopButton"));
  stop_look_->setIcon(live_stop_icon());
  for (QToolButton* look : {folder_look_, stop_look_}) {
    look->setAutoRaise(false);
    look->hide();
  }
  // 16 ms gives roughly 60 repaints a second. A precise timer keeps that spacing even, where the
  // default coarse type may deviate by some percent.
  animation_.setTimerType(Qt::PreciseTimer);
  animation_.setInterval(16);
  connect(&animation_, &QTimer::timeout, this, &LivePanel::animate);

  connect(follow_button_, &QPushButton::clicked, this, [this] {
    if (!controller_ || !controller_->offers(ControllerOperation::add_streamer_follow)) {
      show_status_(QStringLiteral("Streamer-Folgen ist in dieser Konfiguration nicht verfügbar."));
      return;
    }
    Q_EMIT follow_manager_requested();
  });
  connect(check_button_, &QPushButton::clicked, this, &LivePanel::check_all_now);
  connect(stop_button_, &QPushButton::clicked, this, [this] {
    const QString id = selected_id();
    if (!id.isEmpty()) stop_item(id);
  });
  connect(remove_button_, &QPushButton::clicked, this, &LivePanel::remove_selected);
  connect(table_, &QTableWidget::customContextMenuRequested, this, &LivePanel::show_context_menu);
}

// The snapshot is stored even when rendering is skipped, so folder_of and the next render work
// with the newest rows.
void LivePanel::set_live_items(const std::vector<LiveRow>& rows) {
  raw_rows_ = rows;
  if (isVisible() && tab_visible_ && !tab_visible_()) return;  // rendered when the tab is shown
  render();
}

// Derives all sizes from the widget font, with lower bounds for small fonts. With a font height of
// 20 the button is 35 by 27, the folder icon 23 by 19 (19 * 1.2 = 22.8, rounded), the stop icon 16
// by 16, the row 43 high and the action column 51 wide. At a height of 16 the bound applies and
// the button is 32 by 24.
LivePanel::Metrics LivePanel::metrics() const {
  const QFontMetrics font_metrics = fontMetrics();
  Metrics m;
  const int line_height = std::max(12, font_metrics.height());
  m.button = QSize(std::max(24, line_height + 7) + 8, std::max(24, line_height + 7));
  const int folder_height = std::max(16, m.button.height() - 8);
  m.folder_icon = QSize(static_cast<int>(std::lround(folder_height * 1.2)), folder_height);
  const int stop_edge = std::max(12, m.button.height() - 11);
  m.stop_icon = QSize(stop_edge, stop_edge);
  m.row_height = m.button.height() + 16;
  m.action_width = m.button.width() + 16;
  return m;
}

// Every cell gets an item here, because fill_row, set_badge, update_animation and others
// dereference items without a check. The id stored under UserRole in column 0 is the row's
// identity for the whole panel; row numbers change with each insertion or removal.
void LivePanel::insert_row(int index, const QString& id) {
  table_->insertRow(index);
  for (int column = 0; column < 7; ++column) table_->setItem(index, column, text_item(QString()));
  table_->item(index, 0)->setData(Qt::UserRole, id);
}

// Writes one delivered row into an existing table row. `status` is the delivered status, while
// `stopping` also covers a stop requested here that the backend has not reported yet. Values are
// compared before writing, so a snapshot that changes nothing causes no item updates.
void LivePanel::fill_row(int index, const LiveRow& row, const QString& status, bool stopping, const Metrics& m) {
  const auto set_text = [&](int column, const QString& text) {
    QTableWidgetItem* item = table_->item(index, column);
    if (item->text() == text) return;
    item->setText(text);
    item->setToolTip(plain_tooltip(text));
  };
  if (table_->rowHeight(index) != m.row_height) table_->setRowHeight(index, m.row_height);
  set_text(0, row.platform.isEmpty() ? QStringLiteral("Twitch") : row.platform);
  // A local mark overrides the delivered status in this role. The context menu and remove_selected
  // read the role, so they treat the row as stopping even while snapshots still say "recording".
  const QString role_status = stopping_marks_.contains(row.id) ? QStringLiteral("stopping") : status;
  if (table_->item(index, 0)->data(LIVE_STATUS_ROLE).toString() != role_status) {
    table_->item(index, 0)->setData(LIVE_STATUS_ROLE, role_status);
  }
  // The title and the URL share the cell on two lines; without a title the URL stands alone.
  set_text(1, row.title.isEmpty() ? row.channel_url : row.title + QLatin1Char('\n') + row.channel_url);
  // A negative byte count is shown as zero.
  set_text(2, format_bytes(static_cast<double>(std::max<std::int64_t>(0, row.downloaded_bytes))));
  // A missing speed counts as 0 and, like a negative one, is shown as a dash. Fractions are cut
  // off rather than rounded: 1536.7 is formatted as 1536.
  const double speed = row.speed_bytes_per_second.value_or(0.0);
  set_text(3, speed > 0 ? format_bytes(std::trunc(speed)) + QStringLiteral("/s") : QStringLiteral("–"));

  // Stopping wins over active, since a row that is being stopped can still be delivered as active.
  const QString badge_text = stopping     ? translate(QStringLiteral("live.activity.stopping"), language_)
                             : row.active ? translate(QStringLiteral("live.activity.running"), language_)
                                          : QStringLiteral("–");
  set_badge(index, badge_text, row.active, stopping);
  set_action_enabled(index, 5, !row.folder_path.isEmpty());
  // The `stopping` test is needed beside the status: after a local stop the delivered status may
  // still be "recording", which stoppable would accept.
  set_action_enabled(index, 6, !stopping && stoppable(status));
  const QString folder_tip = translate(QStringLiteral("live.folder.open"), language_);
  if (table_->item(index, 5)->toolTip() != folder_tip) table_->item(index, 5)->setToolTip(folder_tip);
  const QString stop_tip = translate(QStringLiteral("live.stop"), language_);
  if (table_->item(index, 6)->toolTip() != stop_tip) table_->item(index, 6)->setToolTip(stop_tip);
}

// Stores the badge state in item roles for badge_look to read while painting; the display text of
// the cell stays empty. A role that was never written reads as an empty text or false, so an idle
// new row needs no entry for its two flags.
void LivePanel::set_badge(int index, const QString& text, bool active, bool stopping) {
  QTableWidgetItem* item = table_->item(index, 4);
  if (item->data(LIVE_BADGE_TEXT_ROLE).toString() != text) item->setData(LIVE_BADGE_TEXT_ROLE, text);
  if (item->data(LIVE_BADGE_ACTIVE_ROLE).toBool() != active) item->setData(LIVE_BADGE_ACTIVE_ROLE, active);
  if (item->data(LIVE_BADGE_STOPPING_ROLE).toBool() != stopping) item->setData(LIVE_BADGE_STOPPING_ROLE, stopping);
}

void LivePanel::set_action_enabled(int index, int column, bool enabled) {
  QTableWidgetItem* item = table_->item(index, column);
  // The isValid test makes the first call store a value even when it is false, so a filled row
  // always carries an explicit state.
  if (!item->data(LIVE_ACTION_ENABLED_ROLE).isValid() || item->data(LIVE_ACTION_ENABLED_ROLE).toBool() != enabled) {
    item->setData(LIVE_ACTION_ENABLED_ROLE, enabled);
  }
}

// Records the badge's phase and the time at the start of a stop. Both stop_item and render call
// this, the latter on each pass, so the early return is what keeps later snapshots from restarting
// the backward run.
void LivePanel::anchor(const QString& id) {
  // The stop runs back from where the badge stood when it began, and keeps
  // that anchor for as long as the row stops.
  if (anchors_.contains(id)) return;
  const double now = monotonic_seconds();
  anchors_.insert(id, {LiveRecordingActivity::forward_phase(now), now});
}

// Collects what the delegate needs to paint one badge. It is computed at paint time, so a repaint
// alone moves the badge on and no phase has to be stored per row.
LiveBadgeLook LivePanel::badge_look(int row) const {
  LiveBadgeLook look;
  const QTableWidgetItem* item = table_->item(row, 4);
  if (!item) return look;
  look.text = item->data(LIVE_BADGE_TEXT_ROLE).toString();
  look.active = item->data(LIVE_BADGE_ACTIVE_ROLE).toBool();
  look.stopping = item->data(LIVE_BADGE_STOPPING_ROLE).toBool();
  look.reduced = reduced_;
  // Every recording badge runs on the shared clock; a stopping one runs back
  // from where it was when the stop began.
  const double now = monotonic_seconds();
  const QString id = table_->item(row, 0)->data(Qt::UserRole).toString();
  // A stopping row without an anchor falls back to the forward phase.
  look.phase = look.stopping && anchors_.contains(id) ? LiveRecordingActivity::reverse_phase(anchors_.value(id), now)
                                                      : LiveRecordingActivity::forward_phase(now);
  return look;
}

bool LivePanel::action_enabled(int row, int column) const {
  const QTableWidgetItem* item = table_->item(row, column);
  return item && item->data(LIVE_ACTION_ENABLED_ROLE).toBool();
}

// The result is in viewport coordinates, as are the delegate's painter and the mouse positions, so
// the same rectangle serves for drawing and for hit testing.
QRect LivePanel::content_rect(int row, int column) const {
  // Where the view would place a widget in this cell: inside the cell's padding.
  QStyleOptionViewItem option;
  option.initFrom(table_->viewport());
  option.rect = table_->visualRect(table_->model()->index(row, column));
  option.font = table_->font();
  // The style computes the text rectangle from what the cell claims to contain. HasDisplay is set
  // by hand because the items in these columns have no text of their own.
  option.features = QStyleOptionViewItem::HasDisplay;
  option.showDecorationSelected = true;
  return table_->style()->subElementRect(QStyle::SE_ItemViewItemText, &option, table_);
}

// Centres a button of the size set by the last render. paint_action and action_at both use it,
// which keeps the clickable area equal to the drawn one.
QRect LivePanel::action_rect(int row, int column) const {
  QRect button(QPoint(0, 0), button_size_);
  button.moveCenter(content_rect(row, column).center());
  return button;
}

void LivePanel::paint_action(QPainter* painter, int row, int column) const {
  QToolButton* look = column == 5 ? folder_look_ : stop_look_;
  // What the button would hand its style, for the state this row is in.
  QStyleOptionToolButton option;
  option.initFrom(look);
  option.rect = action_rect(row, column);
  // initFrom copies the state of the hidden template button, which says nothing about this row.
  // Those flags are cleared and then set again from the row's own enabled, hovered and pressed
  // state.
  option.state &= ~(QStyle::State_Enabled | QStyle::State_MouseOver | QStyle::State_HasFocus);
  option.state |= QStyle::State_Raised;
  const bool enabled = action_enabled(row, column);
  const QModelIndex index = table_->model()->index(row, column);
  // A disabled button gets neither the hover nor the pressed look, even with the mouse over it.
  if (enabled) option.state |= QStyle::State_Enabled;
  if (enabled && hovered_ == index) option.state |= QStyle::State_MouseOver;
  option.subControls = QStyle::SC_ToolButton;
  if (enabled && pressed_ == index) {
    option.state |= QStyle::State_Sunken;
    option.activeSubControls = QStyle::SC_ToolButton;
  }
  option.features = QStyleOptionToolButton::None;
  option.toolButtonStyle = Qt::ToolButtonIconOnly;
  option.arrowType = Qt::NoArrow;
  option.icon = look->icon();
  option.iconSize = look->iconSize();
  option.font = look->font();
  look->style()->drawComplexControl(QStyle::CC_ToolButton, &option, painter, look);
}

// Gives the button under a viewport position, or an invalid index for the other columns and for
// the padding around a button. The index is persistent so that hovered_ and pressed_ follow their
// row when render inserts or removes rows above it, and turn invalid when the row goes.
QPersistentModelIndex LivePanel::action_at(const QPoint& position) const {
  const QModelIndex index = table_->indexAt(position);
  if (!index.isValid() || index.column() < 5) return {};
  return action_rect(index.row(), index.column()).contains(position) ? QPersistentModelIndex(index)
                                                                     : QPersistentModelIndex();
}

// Gives the drawn buttons their mouse behaviour. Returning false passes the event on to the table,
// while true keeps it away, which is how a click on a button avoids changing the selection.
bool LivePanel::eventFilter(QObject* watched, QEvent* event) {
  if (watched != table_->viewport()) return QWidget::eventFilter(watched, event);
  const auto repaint = [this](const QPersistentModelIndex& index) {
    if (index.isValid()) table_->viewport()->update(table_->visualRect(index));
  };
  switch (event->type()) {
    case QEvent::MouseMove:
    case QEvent::Leave: {
      const QPersistentModelIndex hit = event->type() == QEvent::Leave
                                            ? QPersistentModelIndex()
                                            : action_at(static_cast<QMouseEvent*>(event)->position().toPoint());
      // Two cells change look when the hover moves, so the old one is repainted before hovered_ is
      // replaced and the new one after.
      if (hit != hovered_) {
        repaint(hovered_);
        hovered_ = hit;
        repaint(hovered_);
      }
      return false;
    }
    case QEvent::MouseButtonPress:
    // Qt delivers the second press of a quick pair as a double click. Handling it like a press
    // lets fast repeated clicks on a button all count.
    case QEvent::MouseButtonDblClick: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      const QPersistentModelIndex hit = action_at(mouse->position().toPoint());
      if (!hit.isValid() || mouse->button() != Qt::LeftButton) return false;
      // A button takes its own clicks, also when disabled: the row is not selected.
      if (action_enabled(hit.row(), hit.column())) {
        pressed_ = hit;
        repaint(pressed_);
      }
      return true;
    }
    case QEvent::MouseButtonRelease: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      // pressed_ is invalid when the press began elsewhere or on a disabled button, and also when
      // its row was removed in between; the release then belongs to the table.
      if (!pressed_.isValid() || mouse->button() != Qt::LeftButton) return false;
      const QPersistentModelIndex was = pressed_;
      // Cleared before the action runs, because a refused stop renders the table again and opening
      // a folder leaves this class; neither should meet a button that still counts as pressed.
      pressed_ = QPersistentModelIndex();
      repaint(was);
      // The action fires only if the mouse is released over the same button and that button is
      // still enabled. Dragging off before the release cancels the click, and a snapshot may have
      // disabled the button meanwhile.
      if (action_at(mouse->position().toPoint()) == was && action_enabled(was.row(), was.column())) {
        trigger_action(was.row(), was.column());
      }
      return true;
    }
    default:
      return false;
  }
}

void LivePanel::trigger_action(int row, int column) {
  const QString id = table_->item(row, 0)->data(Qt::UserRole).toString();
  if (column == 6) {
    stop_item(id);
  } else {
    // The folder is read when clicked: a later snapshot may have moved it.
    QueuePanel::open_folder(folder_of(id), QStringLiteral("live.folder.unavailable"), language_, show_status_, this);
  }
}

// Looks in the latest snapshot rather than the table, as no item stores the folder. An id that is
// no longer delivered gives an empty path.
QString LivePanel::folder_of(const QString& id) const {
  for (const LiveRow& row : raw_rows_) {
    if (row.id == id) return row.folder_path;
  }
  return {};
}

// Starts or stops the timer to match the rows. It must run after any change to the badge roles, as
// render and stop_item do; the scan ends at the first moving badge. A running timer is not started
// again, since that would reset its interval on each snapshot.
void LivePanel::update_animation() {
  moving_ = false;
  for (int row = 0; row < table_->rowCount() && !moving_; ++row) {
    const QTableWidgetItem* item = table_->item(row, 4);
    moving_ = item->data(LIVE_BADGE_ACTIVE_ROLE).toBool() || item->data(LIVE_BADGE_STOPPING_ROLE).toBool();
  }
  if (moving_ && !reduced_) {
    if (!animation_.isActive()) animation_.start();
  } else {
    animation_.stop();
  }
}

void LivePanel::animate() {
  // The timer keeps running while the table is hidden; the ticks just do no work.
  if (!table_->isVisible() || table_->rowCount() == 0) return;
  // Only the badges in view are repainted.
  const int first = std::max(0, table_->rowAt(0));
  int last = table_->rowAt(table_->viewport()->height() - 1);
  // rowAt gives -1 when the rows end above the lower edge of the viewport, and then the last row
  // is the last one in view.
  if (last < 0) last = table_->rowCount() - 1;
  for (int row = first; row <= last; ++row) {
    const QTableWidgetItem* item = table_->item(row, 4);
    if (item->data(LIVE_BADGE_ACTIVE_ROLE).toBool() || item->data(LIVE_BADGE_STOPPING_ROLE).toBool()) {
      table_->viewport()->update(table_->visualRect(table_->model()->index(row, 4)));
    }
  }
}

// Brings the table in line with raw_rows_ while keeping the selected id and the scroll position.
// Both are read first, because removing rows can change them, and painting is off until the rows
// are complete.
void LivePanel::render() {
  const int vertical = table_->verticalScrollBar()->value();
  const int horizontal = table_->horizontalScrollBar()->value();
  const QString current_id = selected_id();
  table_->setUpdatesEnabled(false);

  const Metrics m = metrics();
  // Painting and hit testing read button_size_, so it has to match the row height and column
  // widths set below.
  button_size_ = m.button;
  if (folder_look_->iconSize() != m.folder_icon) folder_look_->setIconSize(m.folder_icon);
  if (stop_look_->iconSize() != m.stop_icon) stop_look_->setIconSize(m.stop_icon);
  table_->verticalHeader()->setDefaultSectionSize(m.row_height);
  table_->verticalHeader()->setMinimumSectionSize(m.row_height);
  if (table_->horizontalHeader()->sectionSize(5) != m.action_width) {
    table_->horizontalHeader()->resizeSection(5, m.action_width);
    table_->horizontalHeader()->resizeSection(6, m.action_width);
  }

  // Rows are keyed by id: a row that stays is updated in place, and only
  // rows that come or go are inserted or removed, so the frequent snapshots
  // of growing byte counts touch nothing but the texts that changed.
  QSet<QString> delivered;
  for (const LiveRow& row : raw_rows_) delivered.insert(row.id);
  // Runs from the bottom up so that removing a row does not shift the ones still to be checked.
  for (int index = table_->rowCount() - 1; index >= 0; --index) {
    if (!delivered.contains(table_->item(index, 0)->data(Qt::UserRole).toString())) table_->removeRow(index);
  }
  // Compares the surviving rows with their order in the snapshot. With A, B, C in the table and A,
  // D, C delivered, B is gone by now and A, C matches, so D is just inserted at index 1 below. If
  // C, A is delivered, A, C differs from C, A and the table is emptied, after which the loop
  // inserts every row anew.
  QStringList kept;
  for (int index = 0; index < table_->rowCount(); ++index) {
    kept << table_->item(index, 0)->data(Qt::UserRole).toString();
  }
  QStringList kept_in_delivered_order;
  for (const LiveRow& row : raw_rows_) {
    if (kept.contains(row.id)) kept_in_delivered_order << row.id;
  }
  if (kept != kept_in_delivered_order) table_->setRowCount(0);  // reordered: rebuilt once

  int current_row = -1;
  for (int index = 0; index < static_cast<int>(raw_rows_.size()); ++index) {
    const LiveRow& row = raw_rows_[static_cast<std::size_t>(index)];
    const QString status = row.status.isEmpty() ? QStringLiteral("unknown") : row.status;
    const bool backend_stopping = status == QLatin1String("finalizing") || status == QLatin1String("stopping");
    // The recording has ended, so a stop requested earlier is settled. Dropping the mark and
    // anchor here, before `stopping` is computed, lets a later recording under the same id start
    // without them.
    if (!in_progress_statuses().contains(status)) {
      stopping_marks_.remove(row.id);
      anchors_.remove(row.id);
    }
    const bool stopping = backend_stopping || stopping_marks_.contains(row.id);
    // This also anchors a stop that was not requested through this panel and is known only from
    // the delivered status.
    if (stopping) anchor(row.id);
    // Rows up to `index` already match the snapshot, so a differing id at this place means a new
    // row that belongs exactly here.
    if (index >= table_->rowCount() || table_->item(index, 0)->data(Qt::UserRole).toString() != row.id) {
      insert_row(index, row.id);
    }
    fill_row(index, row, status, stopping, m);
    if (!current_id.isEmpty() && row.id == current_id) current_row = index;
  }
  // Rows that vanished from the snapshot never reach the loop above, so their marks and anchors
  // are cleaned up separately. Otherwise an id that came back later would appear as stopping.
  for (auto it = stopping_marks_.begin(); it != stopping_marks_.end();) {
    if (!delivered.contains(*it)) {
      anchors_.remove(*it);
      it = stopping_marks_.erase(it);
    } else {
      ++it;
    }
  }
  // Anchors need their own pass, because a stop known only from the backend has an anchor but no
  // mark.
  for (auto it = anchors_.begin(); it != anchors_.end();) {
    it = delivered.contains(it.key()) ? std::next(it) : anchors_.erase(it);
  }
  // The selection is restored by id, as the row may have moved or been inserted anew. If the id is
  // gone, nothing is restored.
  if (current_row >= 0 && table_->currentRow() != current_row) {
    table_->selectRow(current_row);
    table_->setCurrentCell(current_row, 0);
  }
  update_animation();
  table_->setUpdatesEnabled(true);
  // The old position is limited to the new maximum, which is smaller when rows have gone.
  table_->verticalScrollBar()->setValue(std::min(vertical, table_->verticalScrollBar()->maximum()));
  table_->horizontalScrollBar()->setValue(std::min(horizontal, table_->horizontalScrollBar()->maximum()));
  const int count = table_->rowCount();
  count_label_->setText(QStringLiteral("%1 %2").arg(count).arg(
      translate(count == 1 ? QStringLiteral("live.count.one") : QStringLiteral("live.count.many"), language_)));
}

// Empty when the table has no current row; callers treat that as no selection.
QString LivePanel::selected_id() const {
  const int row = table_->currentRow();
  if (row < 0 || !table_->item(row, 0)) return {};
  return table_->item(row, 0)->data(Qt::UserRole).toString();
}

// Marks the row as stopping first and asks the controller afterwards, undoing the mark if the
// request is not accepted. A row already marked is ignored, so repeated clicks send one request.
void LivePanel::stop_item(const QString& id) {
  if (!controller_ || stopping_marks_.contains(id)) return;
  stopping_marks_.insert(id);
  // Immediate feedback: the controller carries the stop out later on its
  // live worker thread.
  for (int row = 0; row < table_->rowCount(); ++row) {
    QTableWidgetItem* item = table_->item(row, 0);
    if (!item || item->data(Qt::UserRole).toString() != id) continue;
    item->setData(LIVE_STATUS_ROLE, QStringLiteral("stopping"));
    anchor(id);
    set_badge(row, translate(QStringLiteral("live.activity.stopping"), language_), false, true);
    set_action_enabled(row, 6, false);
  }
  update_animation();
  bool stopped = false;
  std::optional<QString> failure;
  try {
    // A false result and an exception both count as not stopped; the same goes for a controller
    // that does not offer the operation, in which case the call is skipped.
    stopped = controller_->offers(ControllerOperation::stop_live_item) && controller_->stop_live_item(id);
  } catch (const std::exception& error) {
    failure = QString::fromUtf8(error.what());
  }
  if (!stopped) {
    // With the mark and anchor gone, render rewrites the badge, status role and stop button from
    // the stored snapshot, which the immediate feedback above had overridden.
    stopping_marks_.remove(id);
    anchors_.remove(id);
    render();
    // A refusal explains itself; only a plain "nothing stopped" gets the general text.
    show_status_(failure.value_or(QStringLiteral("Für diesen Kanal läuft derzeit keine aktive Aufnahme.")));
  }
}

// What removing means depends on the row's status. A running recording is only stopped after a
// question, one that is already ending can be discarded by force after a stronger warning, and any
// other row is removed without asking.
void LivePanel::remove_selected() {
  const int row = table_->currentRow();
  if (row < 0 || !table_->item(row, 0)) {
    show_status_(QStringLiteral("Bitte zuerst einen Live-Kanal auswählen."));
    return;
  }
  // Id and status are copied before a message box opens. The box runs its own event loop, so
  // snapshots can rearrange or delete the row while it waits, and the answer must still apply to
  // the row that was chosen.
  const QString id = table_->item(row, 0)->data(Qt::UserRole).toString();
  const QString status = table_->item(row, 0)->data(LIVE_STATUS_ROLE).toString();
  if (id.isEmpty() || !controller_) return;
  try {
    // No local mark is set on this path, so the badge changes when a snapshot reports the stop.
    // "retry_wait" and "queued" do not come here, although stoppable accepts them; they go to the
    // plain removal.
    if (status == QLatin1String("recording") || status == QLatin1String("starting")) {
      QMessageBox box(QMessageBox::Question, translate(QStringLiteral("live.stop_confirm.title"), language_),
                      translate(QStringLiteral("live.stop_confirm"), language_), QMessageBox::Yes | QMessageBox::Cancel,
                      this);
      box.setDefaultButton(QMessageBox::Yes);
      if (box.exec() == QMessageBox::Yes && controller_->offers(ControllerOperation::stop_live_item)) {
        controller_->stop_live_item(id);
      }
    } else if (status == QLatin1String("discarding") || status == QLatin1String("finalizing") ||
               status == QLatin1String("stopping")) {
      QMessageBox box(QMessageBox::Critical, translate(QStringLiteral("live.force_discard.title"), language_),
                      translate(QStringLiteral("live.force_discard"), language_),
                      QMessageBox::Cancel | QMessageBox::Discard, this);
      // Cancel is the default here, unlike the stop question, so pressing Enter does not discard
      // anything.
      box.setDefaultButton(QMessageBox::Cancel);
      if (box.exec() == QMessageBox::Discard && controller_->offers(ControllerOperation::force_remove_live_item)) {
        controller_->force_remove_live_item(id);
      }
    } else if (controller_->offers(ControllerOperation::remove_live_item)) {
      controller_->remove_live_item(id);
    }
  } catch (const std::exception& error) {
    show_status_(QString::fromUtf8(error.what()));
  }
}

void LivePanel::check_all_now() {
  if (!controller_ || !controller_->offers(ControllerOperation::check_all_streamer_follows_now)) {
    show_status_(QStringLiteral("Die globale Streamer-Prüfung ist nicht verfügbar."));
    return;
  }
  try {
    // The controller returns how many followed streamers it will check; 0 is reported as none
    // being followed.
    const int count = controller_->check_all_streamer_follows_now();
    show_status_(count > 0 ? QStringLiteral("%1 gefolgte Streamer werden jetzt geprüft.").arg(count)
                           : QStringLiteral("Noch keine gefolgten Streamer vorhanden."));
  } catch (const std::exception& error) {
    show_status_(QString::fromUtf8(error.what()));
  }
}

void LivePanel::show_context_menu(const QPoint& position) {
  const QModelIndex index = table_->indexAt(position);
  if (!index.isValid() || !table_->item(index.row(), 0)) return;
  // The row is made current before the menu opens, because the remove entry runs remove_selected,
  // which works on the current row rather than on the one clicked.
  table_->selectRow(index.row());
  table_->setCurrentCell(index.row(), 0);
  const QString id = table_->item(index.row(), 0)->data(Qt::UserRole).toString();
  const QString status = table_->item(index.row(), 0)->data(LIVE_STATUS_ROLE).toString();
  const QString folder = folder_of(id);
  auto* menu = new QMenu(this);
  // popup returns at once, so the menu cannot live on the stack and deletes itself when closed.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  QAction* stop =
      menu->addAction(style()->standardIcon(QStyle::SP_BrowserStop), translate(QStringLiteral("live.stop"), language_));
  stop->setEnabled(stoppable(status));
  QAction* remove = menu->addAction(translate(QStringLiteral("live.remove"), language_));
  menu->addSeparator();
  QAction* open = menu->addAction(style()->standardIcon(QStyle::SP_DirOpenIcon),
                                  translate(QStringLiteral("storage.context.open"), language_));
  open->setEnabled(!folder.isEmpty());
  // The id and, below, the folder are captured by value, as a snapshot can change the table while
  // the menu is open. Unlike the row button, the menu therefore opens the folder known when it
  // appeared.
  connect(stop, &QAction::triggered, this, [this, id] { stop_item(id); });
  connect(remove, &QAction::triggered, this, &LivePanel::remove_selected);
  connect(open, &QAction::triggered, this, [this, folder] {
    QueuePanel::open_folder(folder, QStringLiteral("live.folder.unavailable"), language_, show_status_, this);
  });
  menu->popup(table_->viewport()->mapToGlobal(position));
}

// The order at the end matters: update_column_widths measures the header labels, so these are set
// first, and render then rewrites badge texts, button tooltips and the count in the new language.
void LivePanel::retranslate(const QString& language) {
  language_ = language;
  title_label_->setText(translate(QStringLiteral("live.title"), language));
  hint_label_->setText(translate(QStringLiteral("live.hint"), language));
  follow_button_->setText(translate(QStringLiteral("follow_twitch"), language));
  follow_button_->setToolTip(translate(QStringLiteral("tooltip.follow"), language));
  check_button_->setText(translate(QStringLiteral("live.check_now"), language));
  stop_button_->setText(translate(QStringLiteral("live.stop"), language));
  remove_button_->setText(translate(QStringLiteral("live.remove"), language));
  static const char* const keys[] = {"table.platform", "table.channel_title", "table.recorded", "table.speed",
                                     "table.activity"};
  QStringList headers;
  for (const char* key : keys) headers << translate(QString::fromLatin1(key), language);
  // Two blank labels for the button columns bring the list to the table's seven.
  headers << QString() << QString();
  table_->setHorizontalHeaderLabels(headers);
  update_column_widths();
  render();
}

void LivePanel::set_reduced_motion(bool reduced) {
  reduced_ = reduced;
  update_animation();
  // Once the timer has stopped no tick would redraw the badges, so this repaint shows them in the
  // new mode.
  table_->viewport()->update();
}

// Fits the text columns to the current font and language. The columns of the row buttons are sized
// in render instead, from the button metrics.
void LivePanel::update_column_widths() {
  const QFontMetrics metrics = fontMetrics();
  QHeaderView* header = table_->horizontalHeader();
  // Headers are set in a heavier font with 8 px padding on each side; a
  // column is never narrower than its own header in the current language.
  QFont header_font = font();
  header_font.setWeight(QFont::DemiBold);
  const QFontMetrics header_metrics(header_font);
  const auto fits_header = [&](int column, int width) {
    const QTableWidgetItem* item = table_->horizontalHeaderItem(column);
    // The 24 px added are the padding on both sides plus 8 px to spare. A 100 px title gives 124,
    // which widens a column meant to be 112; a missing header item counts as 0 and leaves the
    // given width.
    const int title = item ? header_metrics.horizontalAdvance(item->text()) + 2 * 8 + 8 : 0;
    return std::max(width, title);
  };
  header->resizeSection(0, fits_header(0, 76));
  // Long sample values set the width, so the column does not jump as the numbers grow. If the
  // sample measures 60 px, 60 + 26 = 86 and the minimum of 100 applies; at 90 px in a larger font
  // the column becomes 116.
  header->resizeSection(2, fits_header(2, std::max(100, metrics.horizontalAdvance(QStringLiteral("999.9 GB")) + 26)));
  header->resizeSection(3, fits_header(3, std::max(112, metrics.horizontalAdvance(QStringLiteral("999.9 MB/s")) + 26)));
  header->resizeSection(4, std::max(168, metrics.horizontalAdvance(QStringLiteral("Recording")) + 82));
}

}  // namespace velmora
