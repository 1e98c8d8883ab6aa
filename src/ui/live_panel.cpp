#include "ui/live_panel.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QTableWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <cmath>

#include "ui/disk_space.h"
#include "ui/i18n/i18n.h"
#include "ui/queue_panel.h"

namespace velmora {

const char* const LIVE_TABLE_COLUMNS[7] = {"Plattform", "Kanal / Live-Titel", "Aufgenommen", "Tempo", "Aktivität", "",
                                           ""};

namespace {

const QSet<QString>& in_progress_statuses() {
  static const QSet<QString> statuses = {QStringLiteral("finalizing"), QStringLiteral("queued"),
                                         QStringLiteral("recording"),  QStringLiteral("starting"),
                                         QStringLiteral("stopping"),   QStringLiteral("retry_wait")};
  return statuses;
}

bool stoppable(const QString& status) {
  return status == QLatin1String("recording") || status == QLatin1String("starting") ||
         status == QLatin1String("retry_wait") || status == QLatin1String("queued");
}

QTableWidgetItem* text_item(const QString& text) {
  auto* item = new QTableWidgetItem(text);
  item->setToolTip(plain_tooltip(text));
  item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
  return item;
}

}  // namespace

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

void LivePanel::set_live_items(const std::vector<LiveRow>& rows) {
  raw_rows_ = rows;
  if (isVisible() && tab_visible_ && !tab_visible_()) return;  // rendered when the tab is shown
  render();
}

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

QToolButton* LivePanel::action_button(int row, int column) const {
  QWidget* holder = table_->cellWidget(row, column);
  return holder ? holder->findChild<QToolButton*>() : nullptr;
}

void LivePanel::insert_row(int index, const QString& id) {
  table_->insertRow(index);
  for (int column = 0; column < 4; ++column) table_->setItem(index, column, text_item(QString()));
  table_->item(index, 0)->setData(Qt::UserRole, id);
  table_->setCellWidget(index, 4, new LiveRecordingActivity(QStringLiteral("–"), false, false, std::nullopt, reduced_));
  auto make_button = [&](const char* name, const QIcon& icon) {
    auto* holder = new QWidget();
    auto* holder_layout = new QHBoxLayout(holder);
    holder_layout->setContentsMargins(0, 0, 0, 0);
    holder_layout->setAlignment(Qt::AlignCenter);
    auto* button = new QToolButton(holder);
    button->setObjectName(QString::fromLatin1(name));
    button->setAutoRaise(false);
    button->setIcon(icon);
    holder_layout->addWidget(button);
    return std::pair{holder, button};
  };
  auto [folder_holder, folder_button] = make_button("liveFolderButton", live_folder_icon());
  // The folder is read when clicked: a later snapshot may have moved it.
  connect(folder_button, &QToolButton::clicked, this, [this, id] {
    for (const LiveRow& row : raw_rows_) {
      if (row.id != id) continue;
      QueuePanel::open_folder(row.folder_path, QStringLiteral("live.folder.unavailable"), language_, show_status_,
                              this);
      return;
    }
  });
  table_->setCellWidget(index, 5, folder_holder);
  auto [stop_holder, stop_button] = make_button("liveRowStopButton", live_stop_icon());
  connect(stop_button, &QToolButton::clicked, this, [this, id] { stop_item(id); });
  table_->setCellWidget(index, 6, stop_holder);
}

void LivePanel::fill_row(int index, const LiveRow& row, const QString& status, bool stopping, const Metrics& m) {
  const auto set_text = [&](int column, const QString& text) {
    QTableWidgetItem* item = table_->item(index, column);
    if (item->text() == text) return;
    item->setText(text);
    item->setToolTip(plain_tooltip(text));
  };
  if (table_->rowHeight(index) != m.row_height) table_->setRowHeight(index, m.row_height);
  set_text(0, row.platform.isEmpty() ? QStringLiteral("Twitch") : row.platform);
  const QString role_status = stopping_marks_.contains(row.id) ? QStringLiteral("stopping") : status;
  if (table_->item(index, 0)->data(LIVE_STATUS_ROLE).toString() != role_status) {
    table_->item(index, 0)->setData(LIVE_STATUS_ROLE, role_status);
  }
  set_text(1, row.title.isEmpty() ? row.channel_url : row.title + QLatin1Char('\n') + row.channel_url);
  set_text(2, format_bytes(static_cast<double>(std::max<std::int64_t>(0, row.downloaded_bytes))));
  const double speed = row.speed_bytes_per_second.value_or(0.0);
  set_text(3, speed > 0 ? format_bytes(std::trunc(speed)) + QStringLiteral("/s") : QStringLiteral("–"));

  const QString badge_text = stopping     ? translate(QStringLiteral("live.activity.stopping"), language_)
                             : row.active ? translate(QStringLiteral("live.activity.running"), language_)
                                          : QStringLiteral("–");
  std::optional<LiveRecordingActivity::Anchor> anchor;
  if (anchors_.contains(row.id)) anchor = anchors_.value(row.id);
  if (auto* badge = qobject_cast<LiveRecordingActivity*>(table_->cellWidget(index, 4))) {
    badge->set_state(badge_text, row.active, stopping, anchor, reduced_);
  }

  QToolButton* folder = action_button(index, 5);
  QToolButton* stop = action_button(index, 6);
  if (folder->size() != m.button) {
    folder->setFixedSize(m.button);
    stop->setFixedSize(m.button);
  }
  if (folder->iconSize() != m.folder_icon) folder->setIconSize(m.folder_icon);
  if (stop->iconSize() != m.stop_icon) stop->setIconSize(m.stop_icon);
  const QString folder_tip = translate(QStringLiteral("live.folder.open"), language_);
  if (folder->toolTip() != folder_tip) folder->setToolTip(folder_tip);
  const QString stop_tip = translate(QStringLiteral("live.stop"), language_);
  if (stop->toolTip() != stop_tip) stop->setToolTip(stop_tip);
  folder->setEnabled(!row.folder_path.isEmpty());
  stop->setEnabled(!stopping && stoppable(status));
}

void LivePanel::render() {
  const int vertical = table_->verticalScrollBar()->value();
  const int horizontal = table_->horizontalScrollBar()->value();
  const QString current_id = selected_id();
  table_->setUpdatesEnabled(false);

  const Metrics m = metrics();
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
  for (int index = table_->rowCount() - 1; index >= 0; --index) {
    if (!delivered.contains(table_->item(index, 0)->data(Qt::UserRole).toString())) table_->removeRow(index);
  }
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
    if (!in_progress_statuses().contains(status)) {
      stopping_marks_.remove(row.id);
      anchors_.remove(row.id);
    }
    const bool stopping = backend_stopping || stopping_marks_.contains(row.id);
    if (stopping && !anchors_.contains(row.id)) {
      const double now = monotonic_seconds();
      anchors_.insert(row.id, {LiveRecordingActivity::forward_phase(now), now});
    }
    if (index >= table_->rowCount() || table_->item(index, 0)->data(Qt::UserRole).toString() != row.id) {
      insert_row(index, row.id);
    }
    fill_row(index, row, status, stopping, m);
    if (!current_id.isEmpty() && row.id == current_id) current_row = index;
  }
  for (auto it = stopping_marks_.begin(); it != stopping_marks_.end();) {
    if (!delivered.contains(*it)) {
      anchors_.remove(*it);
      it = stopping_marks_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = anchors_.begin(); it != anchors_.end();) {
    it = delivered.contains(it.key()) ? std::next(it) : anchors_.erase(it);
  }
  if (current_row >= 0 && table_->currentRow() != current_row) {
    table_->selectRow(current_row);
    table_->setCurrentCell(current_row, 0);
  }
  table_->setUpdatesEnabled(true);
  table_->verticalScrollBar()->setValue(std::min(vertical, table_->verticalScrollBar()->maximum()));
  table_->horizontalScrollBar()->setValue(std::min(horizontal, table_->horizontalScrollBar()->maximum()));
  const int count = table_->rowCount();
  count_label_->setText(QStringLiteral("%1 %2").arg(count).arg(
      translate(count == 1 ? QStringLiteral("live.count.one") : QStringLiteral("live.count.many"), language_)));
}

QString LivePanel::selected_id() const {
  const int row = table_->currentRow();
  if (row < 0 || !table_->item(row, 0)) return {};
  return table_->item(row, 0)->data(Qt::UserRole).toString();
}

void LivePanel::stop_item(const QString& id) {
  if (!controller_ || stopping_marks_.contains(id)) return;
  stopping_marks_.insert(id);
  // Immediate feedback: the controller carries the stop out later on its
  // live worker thread.
  for (int row = 0; row < table_->rowCount(); ++row) {
    QTableWidgetItem* item = table_->item(row, 0);
    if (!item || item->data(Qt::UserRole).toString() != id) continue;
    item->setData(LIVE_STATUS_ROLE, QStringLiteral("stopping"));
    if (auto* badge = qobject_cast<LiveRecordingActivity*>(table_->cellWidget(row, 4))) {
      std::optional<LiveRecordingActivity::Anchor> anchor;
      if (anchors_.contains(id)) anchor = anchors_.value(id);
      anchors_.insert(id, badge->set_stopping(translate(QStringLiteral("live.activity.stopping"), language_), anchor));
    }
    if (QWidget* holder = table_->cellWidget(row, 6)) {
      for (auto* button : holder->findChildren<QToolButton*>()) button->setEnabled(false);
    }
  }
  bool stopped = false;
  std::optional<QString> failure;
  try {
    stopped = controller_->offers(ControllerOperation::stop_live_item) && controller_->stop_live_item(id);
  } catch (const std::exception& error) {
    failure = QString::fromUtf8(error.what());
  }
  if (!stopped) {
    stopping_marks_.remove(id);
    anchors_.remove(id);
    render();
    // A refusal explains itself; only a plain "nothing stopped" gets the general text.
    show_status_(failure.value_or(QStringLiteral("Für diesen Kanal läuft derzeit keine aktive Aufnahme.")));
  }
}

void LivePanel::remove_selected() {
  const int row = table_->currentRow();
  if (row < 0 || !table_->item(row, 0)) {
    show_status_(QStringLiteral("Bitte zuerst einen Live-Kanal auswählen."));
    return;
  }
  const QString id = table_->item(row, 0)->data(Qt::UserRole).toString();
  const QString status = table_->item(row, 0)->data(LIVE_STATUS_ROLE).toString();
  if (id.isEmpty() || !controller_) return;
  try {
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
  table_->selectRow(index.row());
  table_->setCurrentCell(index.row(), 0);
  const QString id = table_->item(index.row(), 0)->data(Qt::UserRole).toString();
  const QString status = table_->item(index.row(), 0)->data(LIVE_STATUS_ROLE).toString();
  QString folder;
  for (const LiveRow& row : raw_rows_) {
    if (row.id == id) folder = row.folder_path;
  }
  auto* menu = new QMenu(this);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  QAction* stop =
      menu->addAction(style()->standardIcon(QStyle::SP_BrowserStop), translate(QStringLiteral("live.stop"), language_));
  stop->setEnabled(stoppable(status));
  QAction* remove = menu->addAction(translate(QStringLiteral("live.remove"), language_));
  menu->addSeparator();
  QAction* open = menu->addAction(style()->standardIcon(QStyle::SP_DirOpenIcon),
                                  translate(QStringLiteral("storage.context.open"), language_));
  open->setEnabled(!folder.isEmpty());
  connect(stop, &QAction::triggered, this, [this, id] { stop_item(id); });
  connect(remove, &QAction::triggered, this, &LivePanel::remove_selected);
  connect(open, &QAction::triggered, this, [this, folder] {
    QueuePanel::open_folder(folder, QStringLiteral("live.folder.unavailable"), language_, show_status_, this);
  });
  menu->popup(table_->viewport()->mapToGlobal(position));
}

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
  headers << QString() << QString();
  table_->setHorizontalHeaderLabels(headers);
  update_column_widths();
  render();
}

void LivePanel::set_reduced_motion(bool reduced) {
  reduced_ = reduced;
}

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
    const int title = item ? header_metrics.horizontalAdvance(item->text()) + 2 * 8 + 8 : 0;
    return std::max(width, title);
  };
  header->resizeSection(0, fits_header(0, 76));
  header->resizeSection(2, fits_header(2, std::max(100, metrics.horizontalAdvance(QStringLiteral("999.9 GB")) + 26)));
  header->resizeSection(3, fits_header(3, std::max(112, metrics.horizontalAdvance(QStringLiteral("999.9 MB/s")) + 26)));
  header->resizeSection(4, std::max(168, metrics.horizontalAdvance(QStringLiteral("Recording")) + 82));
}

}  // namespace velmora
