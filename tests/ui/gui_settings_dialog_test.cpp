// The settings dialog, opened from the window's gear with the real
// controller: what Save stores and applies, what Cancel leaves alone, and
// how each page looks in every language.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QGroupBox>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <algorithm>
#include <functional>

#include "app/paths.h"
#include "controller/controller.h"
#include "support.h"
#include "ui/download_form.h"
#include "ui/i18n/i18n.h"
#include "ui/main_window.h"
#include "ui/settings/settings_dialog.h"
#include "ui/settings/settings_text.h"
#include "ui/theme.h"

namespace velmora {
namespace {

// Items are looked up by their stored data and not by the text shown, so callers pass the same
// value in any dialog language. findData gives -1 for an unknown value; the ASSERT then leaves
// only this helper, and the calling test runs on with the old selection.
void choose(QComboBox* box, const QString& value) {
  const int index = box->findData(value);
  ASSERT_GE(index, 0) << value.toStdString();
  box->setCurrentIndex(index);
}

// Finds the button by role because its label changes with the language. Gives nullptr when no
// button has the role, or when the one found is not a QPushButton.
QPushButton* dialog_button(SettingsDialog* dialog, QDialogButtonBox::ButtonRole role) {
  auto* box = dialog->findChild<QDialogButtonBox*>();
  for (QAbstractButton* button : box->buttons())
    if (box->buttonRole(button) == role) return qobject_cast<QPushButton*>(button);
  return nullptr;
}

// Runs a real controller and a real window over a temporary data folder. The order of the fields
// matters: paths_ is built from dir_, and the window holds a raw pointer to the controller, so it
// is declared last and destroyed first.
class SettingsThroughTheGear : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file has to exist before the controller is built on these paths. The %1 puts the
    // download folder inside the temporary directory.
    test::write_text(paths_.settings(),
                     QStringLiteral(R"({"download_directory": "%1", "language": "en", "startup_media_kind": "audio",
                                        "youtube_cookies_from_browser": "none"})")
                         .arg(dir_.file(QStringLiteral("media"))));
    ControllerOptions options;
    // An empty function stands in for the sign-in launch hook, so calling it changes nothing on
    // the machine running the test.
    options.set_sign_in_launch = [](bool) {};
    controller_ = std::make_unique<LocalDownloadController>(paths_, options);
    window_ = std::make_unique<DownloadMainWindow>(controller_.get());
    controller_->attach_window(window_.get());
    window_->show();
  }
  void TearDown() override {
    // The window was built with the controller's raw pointer, so it goes first. close() then runs
    // on a controller that still exists, since its unique_ptr is released only with the fixture.
    window_.reset();
    controller_->close();
  }

  // Clicks the gear; `act` runs inside the modal dialog.
  void open_and(const std::function<void(SettingsDialog*)>& act) {
    bool ran = false;
    // The timer is queued before the click because the click does not return while the modal
    // dialog is open; the dialog's own event loop fires it. That also keeps the captured locals
    // alive. `act` must close the dialog, or the click below never returns.
    QTimer::singleShot(0, window_.get(), [&] {
      auto* dialog = window_->findChild<SettingsDialog*>();
      ASSERT_NE(dialog, nullptr);
      EXPECT_EQ(dialog->parentWidget(), window_.get());
      act(dialog);
      ran = true;
    });
    QTest::mouseClick(window_->findChild<QPushButton*>(QStringLiteral("settingsGearButton")), Qt::LeftButton);
    // An ASSERT that fails inside the lambda leaves only the lambda, so this flag also shows that
    // `act` ran to its end.
    EXPECT_TRUE(ran);
  }

  test::TempDir dir_;
  RuntimePaths paths_{dir_.file(QStringLiteral("data"))};
  std::unique_ptr<LocalDownloadController> controller_;
  std::unique_ptr<DownloadMainWindow> window_;
};

TEST_F(SettingsThroughTheGear, SaveStoresEveryPageAndAppliesItToTheRunningParts) {
  // The entry is stored in German while the window runs in English, so the log page can only show
  // "Settings saved." by translating it on display.
  controller_->persist_status_log(QStringLiteral("Einstellungen gespeichert."));
  const double scale_before = window_->effective_scale();
  open_and([](SettingsDialog* dialog) {
    choose(dialog->general_page()->language_box(), QStringLiteral("de"));
    // The slider counts in tenths: position 4 is the scale 0.4 expected in the file and on the
    // window.
    dialog->general_page()->scale_slider()->setValue(4);
    // The seeded file names no limit, so the box starts at its default, and one click has to land
    // on the 2 checked below.
    QTest::mouseClick(dialog->downloads_page()->concurrency()->up_button(), Qt::LeftButton);
    choose(dialog->live_page()->quality_box(), QStringLiteral("720p"));
    choose(dialog->advanced_page()->completion_box(), QStringLiteral("close"));
    // The log page shows the activity log through the runtime translation.
    dialog->show_page(SettingsDialog::log);
    EXPECT_TRUE(dialog->log_page()->activity()->toPlainText().contains(QStringLiteral("Settings saved.")));
    QTest::mouseClick(dialog_button(dialog, QDialogButtonBox::AcceptRole), Qt::LeftButton);
  });

  // The file: the record's format (", " and ": " between items), with the new values.
  const QString text = test::read_text(paths_.settings());
  EXPECT_TRUE(text.startsWith(QStringLiteral("{\n  \"download_directory\": ")));
  // Each pattern spans a whole line, from the newline before the key to the one after the comma. A
  // number written with rounding noise, such as 0.40000000000000002, would therefore not match.
  for (const QString& line :
       {QStringLiteral("\n  \"language\": \"de\", \n"), QStringLiteral("\n  \"ui_scale\": 0.4, \n"),
        QStringLiteral("\n  \"max_concurrent_downloads\": 2, \n"), QStringLiteral("\n  \"live_quality\": \"720p\", \n"),
        QStringLiteral("\n  \"on_download_complete\": \"close\", \n")}) {
    EXPECT_TRUE(text.contains(line)) << line.toStdString();
  }
  // The running parts: the scheduler reads the limit at its next claim, the
  // window speaks German and is drawn at the new scale.
  EXPECT_EQ(controller_->settings().max_concurrent_downloads, 2);
  EXPECT_EQ(window_->language(), QStringLiteral("de"));
  EXPECT_EQ(window_->tabs()->tabText(0), translate(QStringLiteral("tab.queue"), QStringLiteral("de")));
  // Had the window started at 0.4, the next check would pass without anything being applied.
  EXPECT_NE(scale_before, 0.4);
  EXPECT_DOUBLE_EQ(window_->effective_scale(), 0.4);
}

TEST_F(SettingsThroughTheGear, CancelLeavesFileAndWindowAsTheyWere) {
  // A choice made in the form before the dialog opens; previewing and cancelling must not reset
  // it.
  window_->download_form()->media_selector()->setCurrentIndex(1);
  const QString media_before = window_->download_form()->media_selector()->currentText();
  // The whole text is kept, so even a rewrite with equal values in another layout counts as a
  // change.
  const QString file_before = test::read_text(paths_.settings());
  const double scale_before = window_->effective_scale();
  // The font is compared apart from the scale, so a scale that is put back while the previewed
  // font size stays behind still fails.
  const double font_before = window_->font().pointSizeF();
  open_and([&](SettingsDialog* dialog) {
    choose(dialog->general_page()->language_box(), QStringLiteral("ja"));
    dialog->general_page()->scale_slider()->setValue(3);
    // The preview is live on the window.
    EXPECT_DOUBLE_EQ(window_->effective_scale(), 0.3);
    QTest::mouseClick(dialog_button(dialog, QDialogButtonBox::RejectRole), Qt::LeftButton);
  });
  EXPECT_EQ(test::read_text(paths_.settings()), file_before);
  EXPECT_DOUBLE_EQ(window_->effective_scale(), scale_before);
  EXPECT_DOUBLE_EQ(window_->font().pointSizeF(), font_before);
  EXPECT_EQ(window_->language(), QStringLiteral("en"));
  EXPECT_EQ(window_->download_form()->media_selector()->currentText(), media_before);
}

TEST_F(SettingsThroughTheGear, EmptyFolderKeepsTheDialogOpenOnTheDownloadsPage) {
  const QString file_before = test::read_text(paths_.settings());
  open_and([](SettingsDialog* dialog) {
    dialog->downloads_page()->folder_field()->clear();
    // accept() blocks in the message box it opens for the empty folder. This timer, queued
    // beforehand, fires in that box's event loop and closes it, which lets accept() return.
    QTimer::singleShot(0, dialog, [] {
      if (QWidget* box = QApplication::activeModalWidget()) box->close();
    });
    dialog->accept();
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->pages()->currentIndex(), static_cast<int>(SettingsDialog::downloads));
    // An empty result means the refused accept() left no values for a caller to store.
    EXPECT_FALSE(dialog->settings_result().has_value());
    // Ends the modal loop that is still running, so the click in open_and can return.
    dialog->reject();
  });
  EXPECT_EQ(test::read_text(paths_.settings()), file_before);
}

// Without a value the dialog shows the record's own defaults.
TEST(SettingsDialogValues, MissingValuesAreTheRecordDefaults) {
  // Only the folder is given, so each value compared below has to come from the dialog's own
  // fallback.
  SettingsDialog dialog({{QStringLiteral("download_directory"), QStringLiteral("/tmp/x")}}, {}, {}, {}, {}, {});
  const SettingsDialogValues values = dialog.current_values();
  const Settings defaults = Settings::defaults();
  EXPECT_EQ(values.resume_unfinished_on_start, defaults.resume_unfinished_on_start);
  EXPECT_EQ(values.notifications_enabled, defaults.notifications_enabled);
  EXPECT_EQ(values.notification_events, defaults.notification_events);
  EXPECT_EQ(values.audio_option, defaults.audio_option);
  EXPECT_EQ(values.video_option, defaults.video_option);
  EXPECT_EQ(values.application_update_mode, QStringLiteral("automatic"));
  // The exact count makes a setting added to or dropped from the list show up here.
  EXPECT_EQ(values.to_items().size(), 42u);
  EXPECT_EQ(values.to_items().front().first, QStringLiteral("language"));
}

TEST(SettingsDialogValues, ControlsFollowTheirLimits) {
  // The numbers lie outside the controls' ranges on purpose: 0.05 is below the smallest scale,
  // while 7 and 8 exceed the two concurrency limits.
  SettingsDialog dialog({{QStringLiteral("download_directory"), QStringLiteral("/tmp/x")},
                         {QStringLiteral("ui_scale"), 0.05},
                         {QStringLiteral("max_concurrent_downloads"), 7},
                         {QStringLiteral("live_max_concurrent_recordings"), 8},
                         {QStringLiteral("check_for_updates_on_launch"), false},
                         {QStringLiteral("youtube_access_mode"), QStringLiteral("manual")}},
                        {}, {}, {}, {}, {});
  // 0.05 is raised to the lowest scale, slider position 2, which the label shows as 0.2×.
  EXPECT_EQ(dialog.general_page()->scale_slider()->value(), 2);
  EXPECT_EQ(dialog.general_page()->scale_label()->text(), QStringLiteral("0.2×"));
  CaretSpinBox* downloads = dialog.downloads_page()->concurrency();
  // 7 is cut to the upper limit of 3, where the up button must be disabled; at 1 the same holds
  // for the down button.
  EXPECT_EQ(downloads->value(), 3);
  EXPECT_FALSE(downloads->up_button()->isEnabled());
  downloads->setValue(1);
  EXPECT_FALSE(downloads->down_button()->isEnabled());
  // The map holds only the on/off setting and no update mode. False has to appear as "off" in the
  // box and come back as false from current_values().
  EXPECT_EQ(dialog.general_page()->update_mode_box()->currentData().toString(), QStringLiteral("off"));
  EXPECT_FALSE(dialog.current_values().check_for_updates_on_launch);
  // isHidden() is used because this dialog is never shown: isVisible() would be false for every
  // row, whichever access mode is chosen.
  EXPECT_TRUE(dialog.downloads_page()->safe_profile_row()->isHidden());
  choose(dialog.downloads_page()->access_mode_box(), QStringLiteral("stable"));
  EXPECT_FALSE(dialog.downloads_page()->safe_profile_row()->isHidden());

  CaretSpinBox* live = dialog.live_page()->recordings();
  // Without the high-concurrency option the stored 8 is cut to 5.
  EXPECT_EQ(live->value(), 5);
  dialog.live_page()->high_concurrency()->setChecked(true);
  live->setValue(8);
  // Unticking has to bring the value back within the normal limit at once, without another edit of
  // the number.
  dialog.live_page()->high_concurrency()->setChecked(false);
  EXPECT_EQ(live->value(), 5);

  // No live folder was given, so it is derived from the download folder and must follow the text
  // just typed. Native separators keep the comparison valid on Windows.
  dialog.downloads_page()->folder_field()->setText(QStringLiteral("/srv/media"));
  EXPECT_EQ(dialog.current_values().live_download_directory,
            QDir::toNativeSeparators(QStringLiteral("/srv/media/Velmora Downloader/downloads/Live")));
}

// Every language's table holds each German key with the same "{...}" fields,
// so no control of the dialog drops back to German text or loses a value
// its caller fills in.
TEST(SettingsText, EveryLanguageHoldsEveryGermanKeyWithItsPlaceholders) {
  // Sorting lets a translation change the word order: "{a} of {b}" and "{b}: {a}" give the same
  // list. Repeats are kept, so "{a} {a}" does not equal "{a}".
  const auto fields_of = [](const QString& text) {
    static const QRegularExpression field(QStringLiteral(R"(\{[^{}]*\})"));
    QStringList fields;
    auto matches = field.globalMatch(text);
    while (matches.hasNext()) fields << matches.next().captured(0);
    fields.sort();
    return fields;
  };
  const QHash<QString, QString>& german = settings_text_table(QStringLiteral("de"));
  // With an empty reference table the key-by-key loop below would run zero times and compare
  // nothing.
  ASSERT_FALSE(german.isEmpty()) << "the compiled-in German table could not be read";
  for (const QString& language : CATALOGUE_LANGUAGES) {
    const QHash<QString, QString>& table = settings_text_table(language);
    for (auto it = german.begin(); it != german.end(); ++it) {
      const auto own = table.constFind(it.key());
      if (own == table.constEnd()) {
        // A non-fatal failure, so one run lists the missing keys of all languages. The continue is
        // needed because `own` is the end iterator here and must not be dereferenced.
        ADD_FAILURE() << language.toStdString() << " lacks " << it.key().toStdString();
        continue;
      }
      EXPECT_FALSE(own->trimmed().isEmpty()) << language.toStdString() << " " << it.key().toStdString();
      EXPECT_EQ(fields_of(*own), fields_of(it.value())) << language.toStdString() << " " << it.key().toStdString();
    }
    // The opposite direction: a key unknown to German, for instance a misspelt one, fails too, so
    // both key sets must be equal.
    for (auto it = table.begin(); it != table.end(); ++it)
      EXPECT_TRUE(german.contains(it.key())) << language.toStdString() << " has unknown key " << it.key().toStdString();
  }
}

TEST(SettingsText, FallbacksAndRepair) {
  EXPECT_EQ(settings_translate(QStringLiteral("label.youtube_cookies"), QStringLiteral("fr")),
            QStringLiteral("Connexion YouTube via le navigateur"));
  EXPECT_EQ(settings_translate(QStringLiteral("cookies.auto"), QStringLiteral("ru"),
                               {{QStringLiteral("browser"), QStringLiteral("Vivaldi")}}),
            QStringLiteral("Браузер по умолчанию (обнаружен Vivaldi)"));
  // French is expected to give the English wording for this key, and a key no table knows comes
  // back as itself, so a control is never left blank.
  EXPECT_EQ(settings_translate(QStringLiteral("label.font_size"), QStringLiteral("fr")), QStringLiteral("Font size"));
  EXPECT_EQ(settings_translate(QStringLiteral("no.such.key"), QStringLiteral("ja")), QStringLiteral("no.such.key"));
  // Double-encoded text is repaired; text beyond Latin-1 is never touched.
  const std::vector<std::pair<QString, QString>> cases = {
      {QStringLiteral("Ã¼ber"), QStringLiteral("über")},
      {QStringLiteral("über"), QStringLiteral("über")},
      {QStringLiteral("設定"), QStringLiteral("設定")},
      {QStringLiteral("Настройки"), QStringLiteral("Настройки")},
  };
  // In the first case Ã and ¼ are the code points C3 and BC, which read as bytes are UTF-8 for ü.
  // The plain ü is the single byte FC, which is not valid UTF-8 there, so that text must stay as
  // it is.
  for (const auto& [given, expected] : cases) EXPECT_EQ(repair_latin1_text(given), expected);
  EXPECT_EQ(settings_translate(QStringLiteral("tab.general"), QStringLiteral("ja")), QStringLiteral("一般"));
}

// Every page in every language: nothing clipped by its geometry, and a
// picture of each in the build folder.
TEST(SettingsScreenshots, EveryPageInEveryLanguage) {
  const QDir folder(test::binary_dir() + QStringLiteral("/screenshots"));
  QDir().mkpath(folder.path());
  for (const QString& language : CATALOGUE_LANGUAGES) {
    // Starting from the full defaults and changing only the language makes the pictures comparable
    // between languages.
    QVariantMap settings = settings_map(Settings::defaults());
    settings.insert(QStringLiteral("language"), language);
    SettingsDialog dialog(
        settings,
        {ProblemLogRow{1, QString(), QStringLiteral("https://youtu.be/x"), QStringLiteral("needs_attention"),
                       QStringLiteral("HTTP 403"), 4, 0}},
        {DiagnosticLogRow{QStringLiteral("2026-12-15 09:00:00"), QStringLiteral("Einstellungen gespeichert.")}}, {},
        QStringLiteral("https://ferrowin.example"), QStringLiteral("support@ferrowin.example"));
    // The style is set before anything is measured, because fonts and padding from it change the
    // size hints.
    dialog.setStyleSheet(settings_stylesheet());
    dialog.show();
    for (int page = 0; page < dialog.pages()->count(); ++page) {
      // Pages are switched through the navigation list, as a user would, which relies on its rows
      // having the same order as the stacked pages.
      dialog.navigation()->setCurrentRow(page);
      // Lets pending layout work finish, so the widths read below belong to the page now shown.
      QApplication::processEvents();
      QWidget* shown = dialog.pages()->currentWidget();
      for (QWidget* widget : shown->findChildren<QWidget*>()) {
        // Skips controls that are hidden on purpose, whose geometry need not be up to date.
        if (!widget->isVisibleTo(&dialog)) continue;
        auto* label = qobject_cast<QLabel*>(widget);
        // Buttons and unwrapped labels cannot move text to a second line, so too little width cuts
        // it off. Wrapping labels grow taller instead and are left out; tool buttons are button
        // subclasses and need their own exclusion on the next line.
        const bool fixed_text = qobject_cast<QAbstractButton*>(widget) || (label && !label->wordWrap());
        if (!fixed_text || qobject_cast<QToolButton*>(widget)) continue;
        EXPECT_GE(widget->width(), widget->minimumSizeHint().width())
            << language.toStdString() << " page " << page << ": " << widget->metaObject()->className() << " '"
            << (label ? label->text() : qobject_cast<QAbstractButton*>(widget)->text()).toStdString() << "'";
      }
      // Group titles must stand out on the dark page: the strip they are drawn
      // in holds light text pixels, not only the border and the background.
      for (QGroupBox* group : shown->findChildren<QGroupBox*>()) {
        if (!group->isVisibleTo(&dialog) || group->title().isEmpty()) continue;
        // The strip covers the full width but only one line of title text plus 4 pixels, so light
        // controls further down in the group cannot satisfy the check.
        const QImage strip = group->grab(QRect(0, 0, group->width(), group->fontMetrics().height() + 4)).toImage();
        int brightest = 0;
        for (int y = 0; y < strip.height(); ++y)
          for (int x = 0; x < strip.width(); ++x) brightest = std::max(brightest, strip.pixelColor(x, y).lightness());
        // Lightness runs from 0 to 255 and one light pixel is enough. A title drawn in #444444
        // reaches only 68 and fails.
        EXPECT_GE(brightest, 200) << language.toStdString() << " page " << page << ": title '"
                                  << group->title().toStdString() << "' is not drawn in a light colour";
      }
      // Page numbers in the names start at 1: the first page in French becomes settings_fr_1.png.
      const QString file = folder.filePath(QStringLiteral("settings_%1_%2.png").arg(language).arg(page + 1));
      // save() returns false when the file cannot be written, so a picture folder that could not
      // be created shows up here.
      EXPECT_TRUE(dialog.grab().save(file)) << file.toStdString();
    }
  }
}

}  // namespace
}  // namespace velmora
