/*
 * Assembles the modal settings dialog from its pages and turns their controls into one set of
 * values on Save. The constructor wraps the settings map in a SettingsSource, passes it to the
 * pages that edit settings, and ties the navigation list and the page stack together in both
 * directions. Preview and update signals of the pages leave as signals of the dialog. accept
 * gathers the controls, refuses an empty download folder and stores the result, while reject
 * clears it, so a present result means Save.
 */
#include "ui/settings/settings_dialog.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "ui/settings/settings_text.h"

namespace velmora {

SettingsDialog::SettingsDialog(const QVariantMap& settings, std::vector<ProblemLogRow> problem_rows,
                               std::vector<DiagnosticLogRow> diagnostic_rows, DiagnosticProvider diagnostic_provider,
                               const QString& website_url, const QString& support_email, QWidget* parent)
    : QDialog(parent) {
  const SettingsSource source(settings);
  language_ = source.text(QStringLiteral("language"));
  if (language_.isEmpty()) language_ = QStringLiteral("system");
  auto t = [this](const char* key) { return settings_translate(QString::fromLatin1(key), language_); };

  setModal(true);
  setWindowTitle(t("settings") + QStringLiteral(" – Ferrowin"));
  resize(1040, 720);
  setMinimumSize(900, 620);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(18, 18, 18, 14);
  layout->setSpacing(12);
  auto* title = new QLabel(t("settings"), this);
  title->setObjectName(QStringLiteral("settingsTitle"));
  layout->addWidget(title);

  auto* body = new QHBoxLayout();
  body->setSpacing(12);
  navigation_ = new QListWidget(this);
  navigation_->setObjectName(QStringLiteral("settingsNavigation"));
  navigation_->setMinimumWidth(180);
  navigation_->setMaximumWidth(230);
  navigation_->setSpacing(3);
  stack_ = new QStackedWidget(this);
  body->addWidget(navigation_);
  body->addWidget(stack_, 1);
  layout->addLayout(body, 1);

  general_ = new GeneralPage(source, language_);
  downloads_ = new DownloadsPage(source, language_);
  live_ = new LivePage(source, language_);
  advanced_ = new AdvancedPage(source, language_);
  log_ = new LogPage(std::move(problem_rows), std::move(diagnostic_rows), std::move(diagnostic_provider), language_);
  about_ = new AboutPage(website_url, support_email, language_);
  const std::pair<const char*, QWidget*> pages[] = {{"tab.general", general_}, {"tab.downloads", downloads_},
                                                    {"tab.live", live_},       {"tab.advanced", advanced_},
                                                    {"tab.protocol", log_},    {"tab.about", about_}};
  // The order of the array has to match the Page enum, from general as 0 to about as 5: show_page
  // casts the enum to a stack index, and the list row uses the same number.
  for (const auto& [key, page] : pages) {
    navigation_->addItem(t(key));
    stack_->addWidget(page);
  }
  connect(navigation_, &QListWidget::currentRowChanged, stack_, &QStackedWidget::setCurrentIndex);
  // The way back from stack to list keeps the highlighted row right when show_page switches the
  // page; after a click in the list the rows already agree and nothing is set.
  connect(stack_, &QStackedWidget::currentChanged, navigation_, [this](int index) {
    if (navigation_->currentRow() != index) navigation_->setCurrentRow(index);
  });
  navigation_->setCurrentRow(0);

  connect(general_, &GeneralPage::ui_scale_preview_changed, this, &SettingsDialog::ui_scale_preview_changed);
  connect(general_, &GeneralPage::font_size_preview_changed, this, &SettingsDialog::font_size_preview_changed);
  connect(general_, &GeneralPage::engine_update_requested, this, &SettingsDialog::engine_update_requested);
  connect(about_, &AboutPage::manual_update_requested, this, &SettingsDialog::manual_update_requested);
  // The live page derives its folders from this text, so they follow each edit before anything is
  // saved.
  connect(downloads_, &DownloadsPage::folder_changed, live_, &LivePage::set_download_folder);

  auto* buttons = new QDialogButtonBox(this);
  buttons->addButton(t("button.cancel"), QDialogButtonBox::RejectRole);
  buttons->addButton(t("button.save"), QDialogButtonBox::AcceptRole);
  connect(buttons, &QDialogButtonBox::accepted, this, &SettingsDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &SettingsDialog::reject);
  layout->addWidget(buttons);
}

// Each page fills its own fields of the shared struct. The downloads page has to come before the
// folder step below, which uses its trimmed directory.
SettingsDialogValues SettingsDialog::current_values() const {
  SettingsDialogValues values;
  general_->read_into(values);
  downloads_->read_into(values);
  live_->read_into(values);
  advanced_->read_into(values);
  // The live folders are those of the download folder being saved.
  live_->set_download_folder(values.download_directory);
  values.live_download_directory = live_->live_folder_field()->text();
  values.live_temp_directory = live_->temp_folder_field()->text();
  return values;
}

std::optional<QVariantMap> SettingsDialog::saved_values() const {
  if (!result_) return std::nullopt;
  return result_->to_dict();
}

void SettingsDialog::show_page(Page page) {
  stack_->setCurrentIndex(static_cast<int>(page));
}

void SettingsDialog::accept() {
  const SettingsDialogValues values = current_values();
  if (values.download_directory.isEmpty()) {
    QMessageBox::warning(this, settings_translate(QStringLiteral("warning.no_directory"), language_),
                         settings_translate(QStringLiteral("warning.no_directory_text"), language_));
    show_page(downloads);
    downloads_->folder_field()->setFocus();
    return;
  }
  // Stored before QDialog::accept, because that call emits accepted and a receiver may ask for the
  // result at once.
  result_ = values;
  QDialog::accept();
}

// Escape and closing the window also end up here. Clearing matters when a dialog that was saved
// once is shown again and then cancelled.
void SettingsDialog::reject() {
  result_.reset();
  QDialog::reject();
}

}  // namespace velmora
