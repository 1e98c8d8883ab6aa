/*
 * Lets the user edit a list of followed streamers in a modal window that works on its own copy of
 * the entries. An add, edit or removal changes that copy, is appended to a list of actions and is
 * announced by a signal at once. A change of order is not an action and shows only in the order of
 * the entries. Rows are dragged by a handle that carries the entry's ID; the table turns the drop
 * into a target position, and the dialog then moves the entry. The table is a picture of the
 * entries, row for index, so a change to the list's length or order has to be followed by a
 * redraw. Accepting keeps the entries and actions as the result, and rejecting leaves no result.
 */
#include "ui/follow_manager_dialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDrag>
#include <QDragEnterEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPushButton>
#include <QSet>
#include <QVBoxLayout>
#include <algorithm>

#include "base/errors.h"
#include "live/live_platforms.h"
#include "ui/follow_texts.h"
#include "ui/streamer_follow_dialog.h"
#include "ui/theme.h"
#include "ui/widgets.h"

namespace velmora {

namespace {

// One table column: the text key of its header and its least width in pixels.
struct ColumnSpec {
  const char* header_key;
  int width;  // 0: stretches
};
// The order must match the column constants that redraw() and request_follow_check() use, because
// headers and widths are set by position in this array.
const ColumnSpec COLUMNS[] = {{"manager.priority", 132}, {"manager.platform", 88}, {"manager.streamer", 0},
                              {"manager.status", 92},    {"manager.auto", 100},    {"manager.recording", 136},
                              {"manager.next", 136},     {"manager.actions", 222}};

// A cell that is enabled and nothing more, so it can be neither selected, edited nor dragged.
QTableWidgetItem* plain_item(const QString& text) {
  auto* item = new QTableWidgetItem(text);
  item->setToolTip(plain_tooltip(text));
  item->setFlags(Qt::ItemIsEnabled);
  return item;
}

// The holder has no parent yet; the table takes ownership when redraw() passes it to
// setCellWidget(). The layout comes back through the pointer so that the caller can fill it.
QWidget* row_holder(QHBoxLayout** layout) {
  auto* holder = new QWidget();
  *layout = new QHBoxLayout(holder);
  (*layout)->setContentsMargins(6, 0, 6, 0);
  (*layout)->setSpacing(6);
  return holder;
}

// Tells the IDs that add_follow() makes up, such as "pending:1", by their prefix.
bool pending(const QString& entry_id) {
  return entry_id.startsWith(QStringLiteral("pending:"));
}

}  // namespace

// ---------------------------------------------------------------------------

FollowDragHandle::FollowDragHandle(const QString& entry_id, QWidget* parent)
    : QToolButton(parent), entry_id_(entry_id) {
  setObjectName(QStringLiteral("followDragHandle"));
  setText(QStringLiteral("☷"));
  setFixedSize(26, 30);
  setAutoRaise(true);
  setCursor(Qt::OpenHandCursor);
}

// Only remembers where the left button went down; whether this becomes a drag is decided in
// mouseMoveEvent().
void FollowDragHandle::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    press_ = event->position().toPoint();
    setCursor(Qt::ClosedHandCursor);
  }
  QToolButton::mousePressEvent(event);
}

void FollowDragHandle::mouseMoveEvent(QMouseEvent* event) {
  // The distance is the sum of both axes: with a start distance of 10, a move of 6 right and 4
  // down begins the drag, while 5 and 4 is still a click.
  if (press_ && (event->buttons() & Qt::LeftButton) &&
      (event->position().toPoint() - *press_).manhattanLength() >= QApplication::startDragDistance()) {
    // The drag takes over the mouse, so the release may not reach mouseReleaseEvent(). The press
    // and the pressed look are therefore cleared here, and the cursor is set back after exec().
    press_.reset();
    setDown(false);
    auto* drag = new QDrag(this);
    auto* data = new QMimeData();
    // Only the entry ID travels with the drag, not the row, so the receiver looks up the current
    // position itself.
    data->setData(FOLLOW_ROW_MIME_TYPE, entry_id_.toUtf8());
    drag->setMimeData(data);
    // Blocks until the drag is dropped or cancelled.
    drag->exec(Qt::MoveAction);
    setCursor(Qt::OpenHandCursor);
    return;
  }
  QToolButton::mouseMoveEvent(event);
}

void FollowDragHandle::mouseReleaseEvent(QMouseEvent* event) {
  press_.reset();
  setCursor(Qt::OpenHandCursor);
  QToolButton::mouseReleaseEvent(event);
}

// ---------------------------------------------------------------------------

FollowTable::FollowTable(QWidget* parent) : QTableWidget(parent) {
  setAcceptDrops(true);
  viewport()->setAcceptDrops(true);
  // The table itself starts no drags; rows are moved only by their handle.
  setDragDropMode(QAbstractItemView::DropOnly);
  setDropIndicatorShown(true);
}

// Returns a gap between rows, from 0 (before the first) to rowCount() (after the last), for a
// position in viewport coordinates. The upper half of a row means the gap above it, the lower half
// the gap below. With unscrolled rows 58 high, y = 80 lies in row 1 above its middle at 87 and
// gives 1, while y = 100 gives 2.
int FollowTable::insertion_row_at(const QPoint& position) const {
  const int row = rowAt(position.y());
  // rowAt() returns -1 outside the rows: above them means the front, below them the end.
  if (row < 0) return position.y() < 0 ? 0 : rowCount();
  const int top = rowViewportPosition(row);
  return position.y() >= top + rowHeight(row) / 2 ? row + 1 : row;
}

// Follow rows are accepted before the base class judges the data by the formats of its own model.
void FollowTable::dragEnterEvent(QDragEnterEvent* event) {
  if (event->mimeData()->hasFormat(FOLLOW_ROW_MIME_TYPE)) {
    event->acceptProposedAction();
    return;
  }
  QTableWidget::dragEnterEvent(event);
}

// Qt asks again on each move, so the format has to be accepted here as well as on entering.
void FollowTable::dragMoveEvent(QDragMoveEvent* event) {
  if (event->mimeData()->hasFormat(FOLLOW_ROW_MIME_TYPE)) {
    event->acceptProposedAction();
    return;
  }
  QTableWidget::dragMoveEvent(event);
}

// The reported row is a gap counted while the dragged row is still in place; move_follow_to()
// corrects for that. Data in another format gives false and emits nothing.
bool FollowTable::drop_follow_row(const QMimeData& data, const QPoint& position) {
  if (!data.hasFormat(FOLLOW_ROW_MIME_TYPE)) return false;
  Q_EMIT row_dropped(QString::fromUtf8(data.data(FOLLOW_ROW_MIME_TYPE)), insertion_row_at(position));
  return true;
}

void FollowTable::dropEvent(QDropEvent* event) {
  if (drop_follow_row(*event->mimeData(), event->position().toPoint())) {
    event->acceptProposedAction();
    return;
  }
  QTableWidget::dropEvent(event);
}

// ---------------------------------------------------------------------------

FollowManagerDialog::FollowManagerDialog(const std::vector<StreamerFollowEntry>& follows, const QString& language,
                                         QWidget* parent)
    : QDialog(parent), language_(language), entries_(follows) {
  // A repeated ID makes the set smaller than the list. IDs must be unique because index_of() stops
  // at the first match, so a second entry with the same ID could never be edited or removed.
  QSet<QString> ids;
  for (const StreamerFollowEntry& entry : entries_) ids.insert(entry.entry_id);
  if (ids.size() != static_cast<qsizetype>(entries_.size())) {
    throw InvalidArgument(QStringLiteral("Follow entry IDs must be unique"));
  }
  setObjectName(QStringLiteral("followManagerDialog"));
  setWindowTitle(text("manager.title"));
  setModal(true);
  setMinimumSize(1040, 520);
  resize(1220, 620);
  setStyleSheet(dialog_stylesheet());
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(20, 18, 20, 18);
  layout->setSpacing(12);

  auto* top = new QHBoxLayout();
  auto* texts = new QVBoxLayout();
  auto* heading = new QLabel(text("manager.title"), this);
  heading->setObjectName(QStringLiteral("dialogHeading"));
  auto* description = new QLabel(text("manager.description"), this);
  description->setObjectName(QStringLiteral("dialogHint"));
  description->setWordWrap(true);
  texts->addWidget(heading);
  texts->addWidget(description);
  top->addLayout(texts, 1);
  add_ = new QPushButton(text("manager.add"), this);
  add_->setObjectName(QStringLiteral("primaryButton"));
  top->addWidget(add_, 0, Qt::AlignTop);
  layout->addLayout(top);

  // Shares its place with the table; redraw() shows one of the two, depending on whether there are
  // entries.
  empty_ = new QLabel(text("manager.empty"), this);
  empty_->setObjectName(QStringLiteral("emptyState"));
  empty_->setAlignment(Qt::AlignCenter);
  layout->addWidget(empty_, 1);

  table_ = new FollowTable(this);
  table_->setObjectName(QStringLiteral("followTable"));
  table_->setColumnCount(static_cast<int>(std::size(COLUMNS)));
  table_->setSelectionMode(QAbstractItemView::NoSelection);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->setAlternatingRowColors(true);
  table_->verticalHeader()->setVisible(false);
  table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  table_->verticalHeader()->setDefaultSectionSize(58);
  QStringList headers;
  for (int column = 0; column < table_->columnCount(); ++column) {
    headers << text(COLUMNS[column].header_key);
    if (COLUMNS[column].width == 0) {
      table_->horizontalHeader()->setSectionResizeMode(column, QHeaderView::Stretch);
    } else {
      table_->horizontalHeader()->setSectionResizeMode(column, QHeaderView::Fixed);
      table_->horizontalHeader()->resizeSection(column, COLUMNS[column].width);
    }
  }
  table_->setHorizontalHeaderLabels(headers);
  layout->addWidget(table_, 1);

  auto* buttons = new QDialogButtonBox(this);
  done_ = buttons->addButton(text("manager.done"), QDialogButtonBox::AcceptRole);
  done_->setObjectName(QStringLiteral("primaryButton"));
  cancel_ = buttons->addButton(follow_text(QStringLiteral("button.cancel"), language_), QDialogButtonBox::RejectRole);
  layout->addWidget(buttons);

  connect(buttons, &QDialogButtonBox::accepted, this, &FollowManagerDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &FollowManagerDialog::reject);
  connect(add_, &QPushButton::clicked, this, &FollowManagerDialog::open_add_dialog);
  connect(table_, &FollowTable::row_dropped, this,
          [this](const QString& entry_id, int row) { move_follow_to(entry_id, row); });
  redraw();
}

QString FollowManagerDialog::text(const char* key) const {
  return follow_text(QString::fromLatin1(key), language_);
}

// Finds the current position, and throws for an unknown ID. Positions shift with each move or
// removal, so the cell handlers keep the ID and look it up when they run.
std::size_t FollowManagerDialog::index_of(const QString& entry_id) const {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].entry_id == entry_id) return i;
  }
  throw InvalidArgument(QStringLiteral("Unknown follow entry ID: ") + entry_id);
}

// Collects the channels already followed. Leaving out the entry being edited lets an edit keep its
// own channel without colliding with itself.
QSet<QString> FollowManagerDialog::identities_except(const QString& except) const {
  QSet<QString> identities;
  for (const StreamerFollowEntry& entry : entries_) {
    if (entry.entry_id == except) continue;
    try {
      identities.insert(channel_identity_of_url(entry.request.platform_id, entry.request.url));
    } catch (const Error&) {
      // A stored link that no longer reads as a channel cannot collide.
    }
  }
  return identities;
}

// Appends without merging: an entry that is added and then removed leaves both actions, in that
// order. Callers emit actions_.back() directly afterwards, so nothing may be recorded in between.
// A removal carries no request.
void FollowManagerDialog::record(const QString& kind, const QString& entry_id,
                                 const std::optional<StreamerFollowRequest>& request) {
  actions_.push_back(FollowManagerAction{kind, entry_id, request});
}

// All checks come before the first change, so a refused add throws with the entries, actions and
// counter as they were. Without a given ID the entry gets the next pending one: with the counter
// at 0 that is "pending:1".
void FollowManagerDialog::add_follow(const StreamerFollowRequest& request, const std::optional<QString>& entry_id) {
  const QString id = entry_id.value_or(QStringLiteral("pending:%1").arg(pending_counter_ + 1));
  for (const StreamerFollowEntry& entry : entries_) {
    if (entry.entry_id == id) throw InvalidArgument(QStringLiteral("Duplicate follow entry ID: ") + id);
  }
  // The controller refuses a result that follows one channel twice, and with
  // it every other edit of the session; refuse it here, where it is made.
  QString identity;
  // A link that can't be read as a channel leaves the identity empty, which skips the duplicate
  // check below.
  try {
    identity = channel_identity_of_url(request.platform_id, request.url);
  } catch (const Error&) {
  }
  if (!identity.isEmpty() && identities_except(QString()).contains(identity)) {
    throw InvalidArgument(QStringLiteral("Duplicate follow: ") + request.url);
  }
  // Counted only once the add is certain, so a refused add uses up no number.
  if (!entry_id) ++pending_counter_;
  StreamerFollowEntry entry;
  entry.entry_id = id;
  entry.request = request;
  entry.status = QStringLiteral("checking");
  entries_.push_back(entry);
  record(QStringLiteral("add"), id, request);
  Q_EMIT follow_added(actions_.back());
  redraw();
}

// Replaces the request only; the entry keeps its ID, its place and its status. As in add_follow(),
// an unknown ID or a channel followed by another entry throws before anything changes.
void FollowManagerDialog::edit_follow(const QString& entry_id, const StreamerFollowRequest& request) {
  const std::size_t index = index_of(entry_id);
  QString identity;
  try {
    identity = channel_identity_of_url(request.platform_id, request.url);
  } catch (const Error&) {
  }
  if (!identity.isEmpty() && identities_except(entry_id).contains(identity)) {
    throw InvalidArgument(QStringLiteral("Duplicate follow: ") + request.url);
  }
  entries_[index].request = request;
  record(QStringLiteral("edit"), entry_id, request);
  Q_EMIT follow_edited(actions_.back());
  redraw();
}

bool FollowManagerDialog::remove_follow(const QString& entry_id, bool confirm) {
  // Looked up before asking, so an unknown ID throws without showing a question.
  const std::size_t index = index_of(entry_id);
  if (confirm) {
    QMessageBox box(
        QMessageBox::Question, text("manager.remove_title"),
        text("manager.remove_question").replace(QStringLiteral("{streamer}"), entries_[index].request.streamer_name),
        QMessageBox::Yes | QMessageBox::No, this);
    box.setTextFormat(Qt::PlainText);  // the streamer's name is outside text
    if (box.exec() != QMessageBox::Yes) return false;
  }
  // Looked up again because the message box runs its own event loop, during which the list may
  // have changed and the earlier index gone stale.
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(index_of(entry_id)));
  record(QStringLiteral("remove"), entry_id, std::nullopt);
  Q_EMIT follow_removed(actions_.back());
  redraw();
  return true;
}

// Records an ordinary edit with the complete request, not just the flag. There is no redraw,
// because the call comes from the row's own checkbox, which already shows the new state and would
// be replaced.
void FollowManagerDialog::set_auto_record(const QString& entry_id, bool enabled) {
  StreamerFollowEntry& entry = entries_[index_of(entry_id)];
  entry.request.auto_record = enabled;
  record(QStringLiteral("edit"), entry_id, entry.request);
  Q_EMIT follow_edited(actions_.back());
}

// Here the target is the final index, unlike the gap in move_follow_to(). In A, B, C, moving A by
// 1 gives B, A, C. Moving C by 1 is clamped back to index 2 and returns false. No action is
// recorded, since the result carries the new order in its entries.
bool FollowManagerDialog::move_follow(const QString& entry_id, int offset) {
  const int from = static_cast<int>(index_of(entry_id));
  // The upper bound can't fall below 0, because index_of() has already thrown if the list is
  // empty.
  const int to = std::clamp(from + offset, 0, static_cast<int>(entries_.size()) - 1);
  if (to == from) return false;
  StreamerFollowEntry entry = entries_[from];
  entries_.erase(entries_.begin() + from);
  entries_.insert(entries_.begin() + to, entry);
  redraw();
  return true;
}

// Moves an entry into a gap as counted by insertion_row_at(). In A, B, C, dropping A into gap 2
// gives B, A, C. The gaps directly above and below an entry both leave it where it is and return
// false.
bool FollowManagerDialog::move_follow_to(const QString& entry_id, int insertion_row) {
  const int from = static_cast<int>(index_of(entry_id));
  int to = std::clamp(insertion_row, 0, static_cast<int>(entries_.size()));
  StreamerFollowEntry entry = entries_[from];
  entries_.erase(entries_.begin() + from);
  // Taking the entry out shifts the later gaps down by one: for A at 0 and gap 2, the insertion
  // index becomes 1.
  if (from < to) --to;
  to = std::clamp(to, 0, static_cast<int>(entries_.size()));
  entries_.insert(entries_.begin() + to, entry);
  // The insertion has already put the entry back in its old place, so the table still matches.
  if (to == from) return false;
  redraw();
  return true;
}

// Shows "checking" straight away and passes the request on by signal; no action is recorded, as a
// check doesn't edit the follow. Only the status cell is rewritten, so the row and its clicked
// button stay.
void FollowManagerDialog::request_follow_check(const QString& entry_id) {
  const std::size_t index = index_of(entry_id);
  entries_[index].status = QStringLiteral("checking");
  // Drops the message of the previous check, so it can't be shown with a later status.
  entries_[index].error.clear();
  if (QTableWidgetItem* cell = table_->item(static_cast<int>(index), status)) {
    cell->setText(status_text(entries_[index]));
    cell->setToolTip(plain_tooltip(cell->text()));
    cell->setData(Qt::UserRole, entries_[index].status);
  }
  Q_EMIT follow_check_requested(entry_id);
}

// The followed channels are handed over beforehand so the form can take them into account;
// add_follow() still checks on its own.
void FollowManagerDialog::open_add_dialog() {
  StreamerFollowDialog dialog(language_, std::nullopt, this);
  dialog.set_followed_identities(identities_except(QString()));
  if (dialog.exec() == QDialog::Accepted && dialog.follow_result()) add_follow(*dialog.follow_result());
}

// Works on the ID throughout, so edit_follow() finds the entry's position afresh after the nested
// dialog has closed.
void FollowManagerDialog::open_edit_dialog(const QString& entry_id) {
  StreamerFollowDialog dialog(language_, entries_[index_of(entry_id)].request, this);
  dialog.set_followed_identities(identities_except(entry_id));
  if (dialog.exec() == QDialog::Accepted && dialog.follow_result()) edit_follow(entry_id, *dialog.follow_result());
}

// Ignores case and outer spaces: " Paused " with the error "timeout" looks up "status.paused" and
// appends ": timeout". An empty status counts as unknown, and errors are added only for "error"
// and "paused".
QString FollowManagerDialog::status_text(const StreamerFollowEntry& entry) const {
  QString status = entry.status.trimmed().toCaseFolded();
  if (status.isEmpty()) status = QStringLiteral("unknown");
  const QString key = QStringLiteral("status.") + status;
  QString shown = follow_text(key, language_);
  // Getting the key itself back is taken to mean that there is no text for this status.
  if (shown == key) shown = text("status.unknown");
  if ((status == QLatin1String("error") || status == QLatin1String("paused")) && !entry.error.isEmpty()) {
    shown += QStringLiteral(": ") + entry.error;
  }
  return shown;
}

FollowManagerResult FollowManagerDialog::current_result() const {
  return FollowManagerResult{entries_, actions_};
}

void FollowManagerDialog::accept() {
  // Set before the base call, which emits the dialog's closing signals, so that receivers already
  // find the result.
  result_ = current_result();
  QDialog::accept();
}

// Escape also ends up here. The result is dropped, but signals sent during the session are not
// taken back.
void FollowManagerDialog::reject() {
  result_.reset();
  QDialog::reject();
}

// Shows the position counted from 1, between the drag handle and the two move buttons.
QWidget* FollowManagerDialog::priority_cell(std::size_t row) {
  QHBoxLayout* layout = nullptr;
  QWidget* holder = row_holder(&layout);
  layout->setSpacing(4);
  const QString id = entries_[row].entry_id;
  auto* handle = new FollowDragHandle(id, holder);
  handle->setToolTip(text("manager.drag"));
  auto* number = new QLabel(QStringLiteral("#%1").arg(row + 1), holder);
  number->setObjectName(QStringLiteral("priorityNumber"));
  layout->addWidget(handle);
  layout->addWidget(number, 1);
  // This helper may capture by reference because it runs only inside this method. The click
  // handler outlives it and therefore copies the ID and offset.
  const auto move_button = [&](const QString& arrow, const char* tip, bool enabled, int offset) {
    auto* button = new QToolButton(holder);
    button->setObjectName(QStringLiteral("priorityMoveButton"));
    button->setText(arrow);
    button->setFixedSize(28, 28);
    button->setToolTip(text(tip));
    button->setEnabled(enabled);
    connect(button, &QToolButton::clicked, this, [this, id, offset] { move_follow(id, offset); });
    layout->addWidget(button);
  };
  // The first row can't go up and the last can't go down; with a single entry both buttons are
  // disabled.
  move_button(QStringLiteral("↑"), "manager.move_up", row > 0, -1);
  move_button(QStringLiteral("↓"), "manager.move_down", row + 1 < entries_.size(), 1);
  return holder;
}

QWidget* FollowManagerDialog::auto_cell(const StreamerFollowEntry& entry) {
  QHBoxLayout* layout = nullptr;
  QWidget* holder = row_holder(&layout);
  layout->setAlignment(Qt::AlignCenter);
  auto* box = new QCheckBox(entry.request.auto_record ? text("value.yes") : text("value.no"), holder);
  box->setObjectName(QStringLiteral("followAutoBox"));
  // Set before the signal is connected, so filling the table doesn't record an edit.
  box->setChecked(entry.request.auto_record);
  box->setToolTip(text("follow.auto"));
  const QString id = entry.entry_id;
  connect(box, &QCheckBox::toggled, this, [this, box, id](bool on) {
    box->setText(on ? text("value.yes") : text("value.no"));
    // Records an edit only when the box and the entry differ.
    if (entries_[index_of(id)].request.auto_record != on) set_auto_record(id, on);
  });
  layout->addWidget(box);
  return holder;
}

QWidget* FollowManagerDialog::actions_cell(const StreamerFollowEntry& entry) {
  QHBoxLayout* layout = nullptr;
  QWidget* holder = row_holder(&layout);
  // Copied because the entry is a reference into the list and would not survive a move or removal,
  // while the handlers run much later.
  const QString id = entry.entry_id;
  auto* check = new QToolButton(holder);
  check->setObjectName(QStringLiteral("followCheckButton"));
  check->setText(QStringLiteral("↻"));
  check->setFixedSize(38, 38);
  check->setToolTip(text("manager.check_now"));
  check->setEnabled(!pending(id));  // a follow added here does not exist yet
  auto* edit = new QPushButton(text("manager.edit"), holder);
  edit->setObjectName(QStringLiteral("followEditButton"));
  edit->setMinimumSize(82, 38);
  auto* remove = new QPushButton(text("manager.remove"), holder);
  remove->setObjectName(QStringLiteral("dangerButton"));
  remove->setMinimumSize(82, 38);
  connect(check, &QToolButton::clicked, this, [this, id] { request_follow_check(id); });
  connect(edit, &QPushButton::clicked, this, [this, id] { open_edit_dialog(id); });
  connect(remove, &QPushButton::clicked, this, [this, id] { remove_follow(id, true); });
  layout->addWidget(check);
  layout->addWidget(edit);
  layout->addWidget(remove);
  return holder;
}

// Rebuilds the whole table from the entries. Buttons, numbers and enabled states depend on the
// position, so a single move can affect several rows.
void FollowManagerDialog::redraw() {
  ++redraws_;
  empty_->setVisible(entries_.empty());
  table_->setVisible(!entries_.empty());
  // Going through zero rows discards the old items and cell widgets before new ones are made.
  table_->setRowCount(0);
  table_->setRowCount(static_cast<int>(entries_.size()));
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const StreamerFollowEntry& entry = entries_[i];
    const int row = static_cast<int>(i);
    table_->setRowHeight(row, 58);
    table_->setCellWidget(row, priority, priority_cell(i));
    table_->setItem(row, platform, plain_item(entry.request.platform_name));
    table_->setItem(row, streamer, plain_item(entry.request.streamer_name));
    QTableWidgetItem* status_item = plain_item(status_text(entry));
    // Keeps the raw status beside the translated text, so it can be read whatever the language.
    status_item->setData(Qt::UserRole, entry.status);
    table_->setItem(row, status, status_item);
    table_->setCellWidget(row, auto_record, auto_cell(entry));
    table_->setItem(row, recording,
                    plain_item(entry.last_recording.isEmpty() ? text("value.none") : entry.last_recording));
    table_->setItem(row, next, plain_item(entry.next_check.isEmpty() ? text("value.none") : entry.next_check));
    table_->setCellWidget(row, actions, actions_cell(entry));
  }
  fit_columns();
}

void FollowManagerDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Measured again because the constructor's redraw ran before the dialog was shown, when fonts
  // and styles may not have been applied yet.
  fit_columns();
}

void FollowManagerDialog::fit_columns() {
  // The listed widths are the least; a language with longer words widens a
  // column rather than cutting its header or buttons off.
  QFont header_font = table_->horizontalHeader()->font();
  header_font.setWeight(QFont::DemiBold);
  const QFontMetrics header_metrics(header_font);
  for (int column = 0; column < table_->columnCount(); ++column) {
    if (COLUMNS[column].width == 0) continue;
    // Starts from the listed width each time, so a column can also become narrower again. For a
    // listed 92, a header text of 80 gives 108, while one of 50 gives 78 and the 92 stays.
    int width = std::max(COLUMNS[column].width,
                         header_metrics.horizontalAdvance(table_->horizontalHeaderItem(column)->text()) + 28);
    for (int row = 0; row < table_->rowCount(); ++row) {
      if (QWidget* cell = table_->cellWidget(row, column)) {
        // Applies the style first, since the size hints below depend on it.
        cell->ensurePolished();
        // Done before the cell is measured, because its minimum width is built from those of its
        // buttons. Tool buttons are not matched and keep their fixed size.
        for (auto* button : cell->findChildren<QPushButton*>()) {
          button->setMinimumWidth(std::max(82, button->sizeHint().width()));
        }
        width = std::max(width, cell->minimumSizeHint().width());
      }
    }
    if (table_->columnWidth(column) != width) table_->horizontalHeader()->resizeSection(column, width);
  }
}

}  // namespace velmora
