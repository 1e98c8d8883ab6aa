// The application update prompt of the real window and controller against a
// local server standing in for the release host, with a release signed by a
// key made for the test.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCryptographicHash>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include "../controller/controller_fixture.h"
#include "../updates/release_fixture.h"
#include "ui/desktop_services.h"
#include "ui/main_window.h"
#include "ui/update_prompts.h"

namespace velmora {
namespace {

using json = nlohmann::json;

const QString REPOSITORY = QStringLiteral("Velmora/Ferrowin-test");
const QString PACKAGE = QStringLiteral("Ferrowin-0.5.8-setup.exe");

// Stands in for the desktop and records links and quit requests, so that the tests can check that
// neither happened and the test program keeps running.
class QuietDesktop : public DesktopServices {
 public:
  std::vector<QUrl> opened;
  int quits = 0;
  bool notification_area_available() const override { return false; }
  void power_off() override {}
  void open_link(const QUrl& url) override { opened.push_back(url); }
  void quit() override { ++quits; }
};

// One box the prompt showed, and what the test answered.
struct Shown {
  QString title;
  QString text;
  QString details;
  Qt::TextFormat format = Qt::AutoText;
};

// Each test calls publish() first and run_prompt() second, because the check reads the release
// from site_ as soon as the prompt starts. The window and controller stay alive afterwards, so a
// test can still look at the status and the files left behind.
class UpdatePromptContract : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variable belongs to the whole process, so it is set before run_prompt() builds the
    // controller and removed in TearDown() to keep it out of other tests.
    qputenv("VELMORA_PACKAGE_KIND", "installer");
    // run_prompt() names this file as the channel's key, and publish() signs with the matching
    // private key, so the manifest passes the signature check.
    test::write_bytes(key_file(), trusted_.public_pem());
    f_.write_settings(QStringLiteral(R"({"language": "en", "application_update_mode": "notify"})"));
  }
  void TearDown() override { qunsetenv("VELMORA_PACKAGE_KIND"); }

  QString key_file() const { return keys_.file(QStringLiteral("update-signing-public.pem")); }

  // Publishes release 0.5.8 with one installer package; `served` replaces
  // the package bytes the server hands out after signing.
  void publish(const QByteArray& package, const std::optional<QByteArray>& served, const QString& notes) {
    // Hash and size come from `package`, even when other bytes are served. That lets a test offer
    // a correctly signed manifest with a package that does not match it.
    const json manifest{
        {"product", "Ferrowin"},
        {"version", "0.5.8"},
        {"channel", "stable"},
        {"public_release", true},
        {"assets", json::array({json{
                       {"name", PACKAGE.toStdString()},
                       {"sha256", QCryptographicHash::hash(package, QCryptographicHash::Sha256).toHex().toStdString()},
                       {"size", package.size()}}})}};
    const QByteArray manifest_bytes = QByteArray::fromStdString(manifest.dump());
    json assets = json::array();
    auto add = [&](const QString& name, const QByteArray& bytes) {
      assets.push_back(json{{"name", name.toStdString()},
                            {"browser_download_url", site_.put(QStringLiteral("/dl/") + name, bytes).toStdString()},
                            {"size", bytes.size()}});
    };
    add(RELEASE_MANIFEST_NAME, manifest_bytes);
    // Signs the same byte array that is served as the manifest. Dumping the JSON a second time for
    // either use would tie the signature to the two texts being identical.
    add(RELEASE_SIGNATURE_NAME, trusted_.sign(manifest_bytes).toBase64());
    add(PACKAGE, served.value_or(package));
    // The path continues the /api base that run_prompt() puts into the channel. The page address
    // points to a foreign host, which the first test uses to show that no link is opened.
    site_.put_json(QStringLiteral("/api/repos/Velmora/Ferrowin-test/releases/latest"),
                   json{{"tag_name", "v0.5.8"},
                        {"html_url", "https://elsewhere.example/phish"},
                        {"body", notes.toStdString()},
                        {"assets", assets}});
  }

  // Runs a manual check in the window and answers each box with `answer`
  // (the text of the button to press, or "" to accept the box).
  std::vector<Shown> run_prompt(const std::function<QString(const Shown&)>& answer) {
    ControllerOptions options = f_.options();
    const ReleaseChannel channel{site_.origin() + QStringLiteral("/api"), site_.origin(), key_file()};
    // The channel is captured by value because controller_ lives on after this function has
    // returned.
    options.latest_application_release = [channel] { return latest_application_release(REPOSITORY, channel); };
    controller_ = std::make_unique<LocalDownloadController>(f_.paths, options);
    window_ = std::make_unique<DownloadMainWindow>(controller_.get(), nullptr, LiveLinkDetector{}, &desktop_);
    controller_->attach_window(window_.get());
    window_->apply_preferences(controller_->settings());
    std::vector<Shown> shown;
    // The handler writes into the local `shown` and calls `answer`, so the prompts have to be over
    // before this function returns; the waits below are there for that.
    QObject::connect(window_->update_prompts(), &UpdatePrompts::prompt_shown, [&](QWidget* widget) {
      auto* box = qobject_cast<QMessageBox*>(widget);
      // Inside the handler a failed assertion leaves only the handler, not the test, and the box
      // stays unanswered.
      ASSERT_NE(box, nullptr);
      // Everything is copied before a button is pressed, since the box need not exist once it has
      // been answered.
      Shown seen{box->windowTitle(), box->text(), box->detailedText(), box->textFormat()};
      shown.push_back(seen);
      const QString press = answer(seen);
      for (QAbstractButton* button : box->buttons()) {
        // Button texts can contain a keyboard mnemonic, so "&Yes" has to match "Yes". text()
        // returns a copy, and the label on the button stays as it is.
        if (!press.isEmpty() && button->text().remove(u'&') == press) {
          button->click();
          return;
        }
      }
      // Reached for an empty answer and also when no button has the requested text, so a misspelt
      // label shows up as a different sequence of boxes and not as a hang.
      box->accept();
    });
    window_->prompt_application_update(true);
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return !window_->update_prompts()->application_busy() && !shown.empty(); }, 30000));
    // The last box closes the flow; give a pending download the same chance.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          // The flow can be idle for a moment between two boxes. If the last box was the offer or
          // the ready message, another one is expected, so idleness alone does not end the wait.
          return !window_->update_prompts()->application_busy() &&
                 shown.back().title != QStringLiteral("Ferrowin update ready") &&
                 !shown.back().text.startsWith(QStringLiteral("Ferrowin 0.5.8 is available."));
        },
        30000));
    return shown;
  }

  QString package_path() const {
    return QDir(QDir(f_.paths.application_updates()).filePath(QStringLiteral("0.5.8"))).filePath(PACKAGE);
  }

  // Members are destroyed in reverse order, so the key, server, data folder and desktop declared
  // here outlive the window and controller that use them.
  test::SigningKey trusted_;
  test::TempDir keys_;
  test::LocalSite site_;
  test::ControllerFixture f_;
  QuietDesktop desktop_;
  // The controller goes first: its threads may still report to the window.
  std::unique_ptr<DownloadMainWindow> window_;
  std::unique_ptr<LocalDownloadController> controller_;
};

TEST_F(UpdatePromptContract, ShowsPlainNotesDownloadsVerifiedAndRefusesTheHandOffHere) {
  const QByteArray package = test::sample_bytes(256 * 1024, 7);
  // The notes hold markup to show that it is not rendered, and 5000 further characters to push
  // them over the length at which the prompt cuts them.
  const QString notes = QStringLiteral("<b>Faster</b> <a href=\"https://elsewhere.example\">details</a>\n") +
                        QString(5000, QLatin1Char('x'));
  publish(package, std::nullopt, notes);
  const std::vector<Shown> shown = run_prompt([](const Shown& seen) {
    if (seen.text.startsWith(QStringLiteral("Ferrowin 0.5.8 is available."))) return QStringLiteral("Download");
    // Yes asks for the installation to start, which leads to the third box with the refusal. That
    // box gets the empty answer and is simply accepted.
    if (seen.title == QStringLiteral("Ferrowin update ready")) return QStringLiteral("Yes");
    return QString();
  });
  // Stops here on another count, since the checks below index all three boxes.
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].text, QStringLiteral("Ferrowin 0.5.8 is available."));
  EXPECT_EQ(shown[0].format, Qt::PlainText);
  // The markup stays text; the notes are cut.
  EXPECT_TRUE(shown[0].details.startsWith(QStringLiteral("<b>Faster</b> <a href=")));
  EXPECT_LT(shown[0].details.size(), notes.size());
  EXPECT_TRUE(shown[0].details.endsWith(QStringLiteral("…")));
  EXPECT_EQ(shown[1].title, QStringLiteral("Ferrowin update ready"));
  EXPECT_TRUE(
      shown[1].text.startsWith(QStringLiteral("Version 0.5.8 was downloaded completely and verified with SHA-256.")));
  EXPECT_EQ(shown[2].title, QStringLiteral("Ferrowin update"));
  EXPECT_EQ(shown[2].text, QStringLiteral("Could not start the update: Updates können auf diesem Betriebssystem "
                                          "nicht automatisch installiert werden."));
  // Verified and kept for a later install; nothing quit, no link opened.
  EXPECT_EQ(test::read_bytes(package_path()), package);
  EXPECT_EQ(desktop_.quits, 0);
  EXPECT_TRUE(desktop_.opened.empty());
}

TEST_F(UpdatePromptContract, ATamperedPackageIsRejectedWithItsMessage) {
  const QByteArray package = test::sample_bytes(256 * 1024, 8);
  QByteArray tampered = package;
  // Flips one bit and keeps the length at 262144 bytes, so the size in the manifest still fits and
  // only the checksum can reveal the change.
  tampered[1000] = static_cast<char>(tampered[1000] ^ 0x20);
  publish(package, tampered, QStringLiteral("Notes"));
  const std::vector<Shown> shown = run_prompt([](const Shown& seen) {
    if (seen.text.startsWith(QStringLiteral("Ferrowin 0.5.8 is available."))) return QStringLiteral("Download");
    return QString();
  });
  // The offer is followed directly by the error; a ready message in between would mean the changed
  // package had been accepted.
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].title, QStringLiteral("Ferrowin update"));
  EXPECT_EQ(shown[1].text, QStringLiteral("Could not download the update: The SHA-256 checksum does not match. The "
                                          "update was discarded."));
  // The error has to remain readable in the window's status after the box is closed.
  EXPECT_EQ(window_->raw_status(), shown[1].text);
  EXPECT_FALSE(QFileInfo::exists(package_path()));
  // The partial download must be gone as well, so that no later attempt can pick up the rejected
  // bytes.
  EXPECT_FALSE(QFileInfo::exists(package_path() + QStringLiteral(".part")));
}

}  // namespace
}  // namespace velmora
