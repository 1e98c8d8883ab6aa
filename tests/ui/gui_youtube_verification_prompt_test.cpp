// The YouTube verification prompt, driven through the real main window
// offscreen against a controller that answers the four verification
// operations from a script: the browser list, opening the chosen browser,
// the session check off the GUI thread, and what each outcome leaves behind.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "support.h"
#include "ui/main_window.h"
#include "ui/queue_panel.h"
#include "ui/youtube_verification_prompt.h"

namespace velmora {
namespace {

const QString LINK = QStringLiteral("https://youtube.com/watch?v=BotChk12345");

// The default browser and the stored selection differ on purpose, so a test can tell which of the
// two was used.
YoutubeVerificationBrowserChoices three_browsers() {
  YoutubeVerificationBrowserChoices choices;
  choices.browsers = {{QStringLiteral("chrome"), QStringLiteral("Google Chrome")},
                      {QStringLiteral("firefox"), QStringLiteral("Mozilla Firefox")},
                      {QStringLiteral("vivaldi"), QStringLiteral("Vivaldi")}};
  choices.default_key = QStringLiteral("chrome");
  choices.selected = QStringLiteral("firefox");
  return choices;
}

// Answers the verification operations from a script and records every call
// with the thread it arrived on. Open and check may be called off the GUI
// thread, so what they touch is locked.
class VerificationController : public ControllerApi {
 public:
  // The operations this controller claims to support. Tests replace or extend the set after the
  // window exists, and the window must then act on what offers() answers. The two import
  // operations are left out here and added by the tests that need them.
  std::set<ControllerOperation> offered = {
      ControllerOperation::youtube_verification_browser_choices, ControllerOperation::open_youtube_verification,
      ControllerOperation::check_youtube_access, ControllerOperation::resume_after_youtube_verification};
  YoutubeVerificationBrowserChoices choices = three_browsers();
  YoutubeVerificationOpenResult open_answer{true, QString(), QStringLiteral("opened"), QStringLiteral("Browser")};
  // A function rather than a fixed value, so a test can return a result, block, or throw on the
  // checking thread. It is not covered by the mutex, so replace it only while no check is running.
  std::function<YoutubeAccessCheckResult()> check_answer = [] {
    return YoutubeAccessCheckResult{true, QStringLiteral("verified"), QStringLiteral("Mozilla Firefox")};
  };
  // Set by PromptFixture once the window exists. While it is null, resuming still counts and
  // returns its row but clears no prompt.
  WindowSink* window = nullptr;

  struct Call {
    QString link;
    // Empty when the check was asked for without a browser key, as happens after the link went to
    // the system browser.
    std::optional<QString> browser;
    bool on_gui_thread = false;
    QString thread_name;
  };

  bool offers(ControllerOperation op) const override { return offered.count(op) > 0; }
  YoutubeVerificationBrowserChoices youtube_verification_browser_choices() override { return choices; }
  YoutubeVerificationOpenResult open_youtube_verification(const QString& url, const QString& browser) override {
    record(opened_, url, browser);
    return open_answer;
  }
  // The call is recorded before the answer is produced, and the lock is released in between. A
  // test can therefore see that a check has begun while check_answer is still blocking.
  YoutubeAccessCheckResult check_youtube_access(const QString& url, const std::optional<QString>& browser) override {
    record(checked_, url, browser);
    return check_answer();
  }
  QueueRowsResult resume_after_youtube_verification() override {
    ++resumes;
    // As the real controller: the gate opens and the window's prompt is cleared.
    if (window) window->set_youtube_access_required(QString());
    // The returned row stands for the queue after resuming. The window is expected to show exactly
    // this row, which proves that it uses the result instead of its old list.
    QueueRow row;
    row.id = 7;
    row.source = QStringLiteral("Resumed");
    row.status_code = QStringLiteral("pending");
    return std::vector<QueueRow>{row};
  }

  std::vector<ImportRow> import_session_rows() override { return import_rows; }
  std::vector<ImportRow> import_rows;

  bool retry_import_session(std::int64_t id) override {
    retried_imports.push_back(id);
    return true;
  }

  // Returns a copy made under the lock, so a test can go on reading it while another thread
  // records a further call.
  std::vector<Call> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  std::vector<Call> checked() {
    std::lock_guard lock(mutex_);
    return checked_;
  }
  int resumes = 0;  // GUI thread only
  std::vector<std::int64_t> retried_imports;

 private:
  // Runs on the calling thread, so the thread facts stored here describe the caller. The object
  // name is kept as well, because the test expects the check to run on a thread with a set name.
  void record(std::vector<Call>& calls, const QString& url, const std::optional<QString>& browser) {
    std::lock_guard lock(mutex_);
    calls.push_back({url, browser, QThread::currentThread() == qApp->thread(), QThread::currentThread()->objectName()});
  }
  std::mutex mutex_;
  std::vector<Call> opened_;
  std::vector<Call> checked_;
};

// Runs the event loop until `done` holds. The limit only bounds a failing
// test; the checks run on threads of their own, slow on a loaded machine.
bool wait_for(const std::function<bool()>& done, int timeout_ms = 30000) {
  // QTest::qWait handles events while it waits, so queued calls from other threads can arrive. The
  // count adds up nominal 10 ms waits and ignores the time spent in handlers, so the limit is
  // approximate. The condition is evaluated once more at the end, so a change during the last wait
  // still counts.
  for (int waited = 0; waited < timeout_ms && !done(); waited += 10) QTest::qWait(10);
  return done();
}

QStringList items_of(QComboBox* box) {
  QStringList items;
  for (int i = 0; i < box->count(); ++i) items << box->itemText(i);
  return items;
}

// The window with a prompt waiting for the link, in one language.
struct PromptFixture {
  // Declared before the window, which keeps a pointer to it. Members are destroyed in reverse
  // order, so the controller outlives the window.
  VerificationController controller;
  DownloadMainWindow window{&controller};

  // The language is applied before the window is shown and before the prompt is set. The window
  // must be shown because isVisible() on a child is false while its parent is hidden.
  explicit PromptFixture(const QString& language = QStringLiteral("en")) {
    controller.window = &window;
    Settings settings;
    settings.language = language;
    window.apply_preferences(settings);
    window.show();
    window.set_youtube_access_required(LINK);  // on the GUI thread: applied at once
  }
  QPushButton* button() { return window.queue_panel()->verification_button(); }
  YoutubeVerificationPrompt* prompt() { return window.youtube_verification()->prompt(); }
  // Clicks the queue bar's button and chooses `key` in the prompt.
  YoutubeVerificationPrompt* open_with(const QString& key) {
    // Returns null if no prompt appears, if the key is not in the list, or if the done button
    // stays disabled until the time limit. A non-null result therefore means that a browser was
    // opened and a check can be started. Use it only where open_answer reports success, otherwise
    // it waits out the full limit.
    button()->click();
    YoutubeVerificationPrompt* shown = prompt();
    if (!shown) return nullptr;
    const int index = shown->browser_list()->findData(key);
    if (index < 0) return nullptr;
    shown->browser_list()->setCurrentIndex(index);
    shown->open_button()->click();
    return wait_for([&] { return shown->done_button()->isEnabled(); }) ? shown : nullptr;
  }
};

// ---------------------------------------------------------------------------
// The browser list and the failure messages

TEST(VerificationBrowserList, OffersTheDefaultFirstThenEveryBrowserWithAKey) {
  struct Case {
    const char* name;
    YoutubeVerificationBrowserChoices choices;
    std::vector<VerificationBrowserOption> options;
    // An index into the options including the default entry, not into the browsers. With the
    // default at 0 and Chrome at 1, the selected Firefox is at 2.
    int preselected;
  };
  const auto option = [](const char* label, const char* key) {
    return VerificationBrowserOption{QString::fromUtf8(label), QString::fromLatin1(key)};
  };
  YoutubeVerificationBrowserChoices unlisted_default = three_browsers();
  unlisted_default.default_key = QStringLiteral("edge");  // not among the browsers: no default entry
  // The stored choice is the default entry's own key, which has no entry to match once the default
  // is dropped, so the preselection falls back to index 0.
  unlisted_default.selected = QStringLiteral("auto");
  // Covers both half-filled browsers: one without a key cannot be opened and is left out, while
  // one without a name still has a usable key that serves as its label. The selection matches
  // neither.
  YoutubeVerificationBrowserChoices odd = {
      {{QString(), QStringLiteral("Nameless")}, {QStringLiteral("brave"), QString()}},
      QString(),
      QStringLiteral("edge")};
  // The last case has no options and still gives a preselection of 0, so a caller has to check
  // that the list is not empty before using the index.
  const std::vector<Case> cases = {
      {"default and selected",
       three_browsers(),
       {option("Default browser (Google Chrome)", "auto"), option("Choose Google Chrome", "chrome"),
        option("Choose Mozilla Firefox", "firefox"), option("Choose Vivaldi", "vivaldi")},
       2},
      {"default not available",
       unlisted_default,
       {option("Choose Google Chrome", "chrome"), option("Choose Mozilla Firefox", "firefox"),
        option("Choose Vivaldi", "vivaldi")},
       0},
      {"no key is skipped, no name shows the key, unknown selection takes the first",
       odd,
       {option("Choose brave", "brave")},
       0},
      {"nothing installed", {}, {}, 0},
  };
  for (const Case& c : cases) {
    const VerificationBrowserList list = verification_browser_list(c.choices, QStringLiteral("en"));
    EXPECT_EQ(list.options, c.options) << c.name;
    EXPECT_EQ(list.preselected, c.preselected) << c.name;
  }
  // Only the label of the default entry is compared here, which shows that the language argument
  // reaches the wording while the browser's name stays as given.
  EXPECT_EQ(verification_browser_list(three_browsers(), QStringLiteral("de")).options.front().label,
            QStringLiteral("Standardbrowser (Google Chrome)"));
}

TEST(VerificationFailureMessage, ReasonPicksTheTextAndTheBrowserFillsIt) {
  // The text expected for reasons without wording of their own, including an empty reason and one
  // the program does not know. A new reason code therefore still gives the user a message.
  const QString failed =
      QStringLiteral("The browser session could not be verified yet. The queue remains safely paused.");
  // Each row holds the reason, the browser name and the expected text. Where the name is empty and
  // the text needs one, the word Browser takes its place, as the browser_unavailable row shows.
  const std::vector<std::tuple<QString, QString, QString>> cases = {
      {QStringLiteral("browser_running"), QStringLiteral("Brave"),
       QStringLiteral("Velmora's separate verification window in Brave is still open. Close only that window and "
                      "check the session again.")},
      {QStringLiteral("browser_unavailable"), QString(),
       QStringLiteral("No YouTube session was found in Velmora's separate Browser profile. Sign in there, open the "
                      "video, and close only the verification window.")},
      {QStringLiteral("still_blocked"), QStringLiteral("Vivaldi"),
       QStringLiteral("YouTube still rejects the separate Vivaldi session. Sign in inside the verification window, "
                      "briefly open the video, close that window, and check again.")},
      {QStringLiteral("timeout"), QStringLiteral("Opera GX"),
       QStringLiteral("Checking the separate Opera GX session took too long. The queue remains safely paused; please "
                      "check again.")},
      {QStringLiteral("missing_url"), QStringLiteral("Brave"), failed},
      {QStringLiteral("probe_failed"), QString(), failed},
      {QString(), QString(), failed},
      {QStringLiteral("something_new"), QString(), failed},
  };
  for (const auto& [reason, browser, expected] : cases) {
    EXPECT_EQ(verification_failure_message({false, reason, browser}, QStringLiteral("en")), expected)
        << reason.toStdString();
  }
}

// ---------------------------------------------------------------------------
// The prompt in the window

TEST(VerificationPrompt, ChosenBrowserOpensTheLinkAndAVerifiedSessionResumesTheQueue) {
  PromptFixture f;
  ASSERT_TRUE(f.button()->isVisible());
  EXPECT_EQ(f.button()->text(), QStringLiteral("Verify YouTube"));
  EXPECT_FALSE(f.button()->icon().isNull());
  EXPECT_EQ(f.button()->accessibleName(), QStringLiteral("YouTube-Zugriffsprüfung im Browser bestätigen"));

  f.button()->click();
  YoutubeVerificationPrompt* prompt = f.prompt();
  ASSERT_NE(prompt, nullptr);
  EXPECT_TRUE(prompt->isVisible());
  EXPECT_EQ(prompt->parentWidget(), &f.window);
  EXPECT_EQ(prompt->windowTitle(), QStringLiteral("YouTube access verification"));
  EXPECT_EQ(items_of(prompt->browser_list()),
            (QStringList{QStringLiteral("Default browser (Google Chrome)"), QStringLiteral("Choose Google Chrome"),
                         QStringLiteral("Choose Mozilla Firefox"), QStringLiteral("Choose Vivaldi")}));
  // The item data holds the browser key and the item text the translated label, so code that
  // compares or stores a choice has to use the data.
  EXPECT_EQ(prompt->browser_list()->currentData().toString(), QStringLiteral("firefox"));  // the stored choice
  EXPECT_FALSE(prompt->done_button()->isEnabled());  // nothing to check before a browser was opened
  EXPECT_FALSE(prompt->instructions_label()->isVisible());

  // A second click while the prompt is shown opens no second one.
  f.button()->click();
  // The prompt is a child of the window, so a duplicate would show up in this search even if it
  // were hidden.
  EXPECT_EQ(f.window.findChildren<YoutubeVerificationPrompt*>().size(), 1);

  // Moves away from the preselected Firefox, so the call recorded below proves that the current
  // choice is used and not the stored one.
  prompt->browser_list()->setCurrentIndex(prompt->browser_list()->findData(QStringLiteral("vivaldi")));
  // The answer names the same browser as the list, so the key expected in the later check holds
  // whichever of the two the window passes on.
  f.controller.open_answer.browser_key = QStringLiteral("vivaldi");
  prompt->open_button()->click();
  // Opening runs off the GUI thread, so its outcome arrives through the event loop, and the
  // enabled done button marks its end.
  ASSERT_TRUE(wait_for([&] { return prompt->done_button()->isEnabled(); }));
  ASSERT_EQ(f.controller.opened().size(), 1u);
  EXPECT_EQ(f.controller.opened()[0].link, LINK);
  EXPECT_EQ(f.controller.opened()[0].browser, QStringLiteral("vivaldi"));
  EXPECT_FALSE(f.controller.opened()[0].on_gui_thread);
  EXPECT_TRUE(prompt->instructions_label()->isVisible());
  EXPECT_TRUE(prompt->instructions_label()->text().contains(QStringLiteral("\"Check session and resume\"")));
  EXPECT_EQ(prompt->done_button()->text(), QStringLiteral("Check session and resume"));

  // The check is held open: the window keeps running and shows that it checks.
  std::promise<void> release;
  // A shared future is needed because std::function requires a copyable callable and a plain
  // std::future can only be moved.
  std::shared_future<void> released = release.get_future().share();
  f.controller.check_answer = [released] {
    released.wait();
    return YoutubeAccessCheckResult{true, QStringLiteral("verified"), QStringLiteral("Vivaldi")};
  };
  prompt->done_button()->click();
  // From here the check is known to have begun, and it cannot finish until release is set, so the
  // expectations about the busy state do not depend on timing.
  ASSERT_TRUE(wait_for([&] { return f.controller.checked().size() == 1; }));
  bool timer_ran = false;
  // A zero timer fires only when the event loop turns, so it would not run if the window waited
  // for the check on the GUI thread.
  QTimer::singleShot(0, [&] { timer_ran = true; });
  EXPECT_TRUE(wait_for([&] { return timer_ran; }));  // the event loop is not blocked by the check
  EXPECT_FALSE(f.button()->isEnabled());
  EXPECT_EQ(f.button()->text(), QStringLiteral("Checking YouTube …"));
  EXPECT_FALSE(prompt->done_button()->isEnabled());
  EXPECT_EQ(f.window.status_text(), QStringLiteral("Checking the selected browser session with the download engine …"));
  // Called directly because the done button is disabled and a click on it would do nothing. The
  // count of one check at the end of the test shows that this request was dropped.
  prompt->check_session();  // a second request while one runs is ignored
  EXPECT_EQ(f.controller.resumes, 0);

  release.set_value();
  // The result travels back to the GUI thread before the queue resumes, so this has to wait as
  // well.
  ASSERT_TRUE(wait_for([&] { return f.controller.resumes == 1; }));
  const VerificationController::Call check = f.controller.checked()[0];
  EXPECT_EQ(check.link, LINK);
  EXPECT_EQ(check.browser, QStringLiteral("vivaldi"));
  EXPECT_FALSE(check.on_gui_thread);
  EXPECT_EQ(check.thread_name, QStringLiteral("velmora-youtube-access-check"));
  EXPECT_FALSE(prompt->isVisible());
  EXPECT_FALSE(f.button()->isVisible());  // cleared by the controller on resuming
  EXPECT_TRUE(f.button()->isEnabled());
  EXPECT_EQ(f.window.status_text(), QStringLiteral("YouTube session verified. Resuming the queue."));
  // What resuming returned is the queue now.
  ASSERT_EQ(f.window.queue_panel()->table()->model()->rowCount(), 1);
  EXPECT_EQ(f.controller.checked().size(), 1u);
}

TEST(VerificationPrompt, AnImportsVerificationRetriesThatImportInsteadOfResumingTheQueue) {
  PromptFixture f;
  // Not part of the default set. An import's verification ends in this operation, where the
  // queue's ends in resume_after_youtube_verification.
  f.controller.offered.insert(ControllerOperation::retry_import_session);
  // Replaces the queue prompt set by the fixture. The context carries the import's id, 42, which
  // has to come back unchanged in the retry, and it also selects the button texts and the window
  // title.
  f.window.youtube_verification()->set_prompt(LINK, {VerificationContext::Kind::import, 42});
  EXPECT_EQ(f.button()->text(), QStringLiteral("Verify in browser"));
  EXPECT_EQ(f.button()->toolTip(), QStringLiteral("Confirm YouTube access in a separate browser window, then check "
                                                  "this TXT import again."));
  YoutubeVerificationPrompt* prompt = f.open_with(QStringLiteral("chrome"));
  ASSERT_NE(prompt, nullptr);
  EXPECT_EQ(prompt->windowTitle(), QStringLiteral("YouTube verification"));
  EXPECT_EQ(prompt->done_button()->text(), QStringLiteral("Done and retry"));
  EXPECT_TRUE(prompt->instructions_label()->text().contains(QStringLiteral("\"Done and retry\"")));
  prompt->done_button()->click();
  ASSERT_TRUE(wait_for([&] { return !f.controller.retried_imports.empty(); }));
  EXPECT_EQ(f.controller.retried_imports, (std::vector<std::int64_t>{42}));
  // The two endings exclude each other: retrying an import must not start the paused queue as
  // well.
  EXPECT_EQ(f.controller.resumes, 0);
  EXPECT_FALSE(prompt->isVisible());
  EXPECT_EQ(f.window.status_text(), QStringLiteral("YouTube session verified. Resuming the queue."));
}

// The banner's refresh offers the verification of an import that waits for
// an access check, and withdraws it once no import waits; a queue prompt stays.
TEST(VerificationPrompt, AnImportWaitingForAnAccessCheckOffersItsVerificationUntilItNoLongerWaits) {
  PromptFixture f;
  f.controller.offered.insert(ControllerOperation::import_session_rows);
  // Applying the preferences again makes the window read the import rows anew. The settings stay
  // the same between calls, so any change seen afterwards comes from the rows.
  auto refresh = [&] {
    Settings settings;
    settings.language = QStringLiteral("en");
    f.window.apply_preferences(settings);
  };
  ImportRow waiting;
  // The row holds its id as text while the context holds a number, so "42" has to arrive as 42
  // further down.
  waiting.id = QStringLiteral("42");
  waiting.status = QStringLiteral("paused");
  waiting.wait_reason = QStringLiteral("access_check");
  waiting.verification_url = QStringLiteral("https://www.youtube.com/watch?v=import42");
  // A copy that keeps the paused status and the verification link, so the wait reason alone
  // decides that this import is not offered.
  ImportRow rate_limited = waiting;
  rate_limited.id = QStringLiteral("41");
  rate_limited.wait_reason = QStringLiteral("rate_limit");
  // The import that does not qualify comes first, which shows that the rows are searched rather
  // than the first one taken.
  f.controller.import_rows = {rate_limited, waiting};
  refresh();
  // The fixture's queue prompt was still set at this point, and the waiting import has taken its
  // place.
  EXPECT_EQ(f.window.youtube_verification()->link(), *waiting.verification_url);
  EXPECT_EQ(f.window.youtube_verification()->context(), (VerificationContext{VerificationContext::Kind::import, 42}));
  EXPECT_EQ(f.button()->text(), QStringLiteral("Verify in browser"));

  f.controller.import_rows = {rate_limited};
  refresh();
  // Withdrawing leaves no prompt at all; the queue link that the import replaced does not come
  // back.
  EXPECT_TRUE(f.window.youtube_verification()->link().isEmpty());
  EXPECT_FALSE(f.button()->isVisible());

  // A prompt of the queue itself is not the imports' to withdraw.
  f.window.set_youtube_access_required(LINK);
  refresh();
  // The same rows as before, but the prompt now has the queue's context, so the refresh leaves it
  // alone.
  EXPECT_EQ(f.window.youtube_verification()->link(), LINK);
  EXPECT_TRUE(f.button()->isVisible());
}

TEST(VerificationPrompt, FailedCheckShowsWhyAsPlainTextAndKeepsThePrompt) {
  PromptFixture f;
  YoutubeVerificationPrompt* prompt = f.open_with(QStringLiteral("chrome"));
  ASSERT_NE(prompt, nullptr);

  struct Case {
    const char* name;
    std::function<YoutubeAccessCheckResult()> answer;
    QString message;
  };
  const std::vector<Case> cases = {
      {"still blocked, markup in the browser name",
       [] {
         // The name holds markup on purpose: the tags must appear as typed, which the plain text
         // format checked below ensures.
         return YoutubeAccessCheckResult{false, QStringLiteral("still_blocked"), QStringLiteral("<b>Chrome</b>")};
       },
       QStringLiteral("YouTube still rejects the separate <b>Chrome</b> session. Sign in inside the verification "
                      "window, briefly open the video, close that window, and check again.")},
      {"the check itself fails",
       []() -> YoutubeAccessCheckResult { throw std::runtime_error("<b>probe</b> exploded"); },
       QStringLiteral("The browser session could not be verified yet. The queue remains safely paused.")},
  };
  for (const Case& c : cases) {
    f.controller.check_answer = c.answer;
    // Recorded calls add up over the cases, so the second case has to wait for a count of 2 and
    // not 1.
    const size_t before = f.controller.checked().size();
    prompt->done_button()->click();
    ASSERT_TRUE(wait_for([&] {
      // Both conditions are needed. The count rises when the check begins, and the button is
      // enabled again once the result has been handled, so the count alone could pass while the
      // check is still running.
      return f.controller.checked().size() == before + 1 && prompt->done_button()->isEnabled();
    })) << c.name;
    QLabel* message = prompt->message_label();
    EXPECT_TRUE(message->isVisible()) << c.name;
    EXPECT_EQ(message->textFormat(), Qt::PlainText) << c.name;
    // In the second case the check throws. The exception must not escape its thread, and its text
    // must not reach the user, who sees the general message instead.
    EXPECT_EQ(message->text(), c.message) << c.name;
    EXPECT_EQ(message->property("state").toString(), QStringLiteral("error")) << c.name;
    EXPECT_EQ(f.window.status_text(), c.message) << c.name;
    // Nothing resumed; the prompt and the button stay for another try.
    EXPECT_EQ(f.controller.resumes, 0) << c.name;
    EXPECT_TRUE(prompt->isVisible()) << c.name;
    EXPECT_TRUE(f.button()->isVisible()) << c.name;
    EXPECT_TRUE(f.button()->isEnabled()) << c.name;
    EXPECT_EQ(f.button()->text(), QStringLiteral("Verify YouTube")) << c.name;
    EXPECT_EQ(prompt->done_button()->text(), QStringLiteral("Check session and resume")) << c.name;
  }
  // The language changes the message with everything else.
  Settings german;
  // The last case ended with the general failure, so its German wording is expected. The message
  // has to be rebuilt from the kept result, because the text on screen cannot be translated.
  german.language = QStringLiteral("de");
  f.window.apply_preferences(german);
  EXPECT_EQ(prompt->message_label()->text(),
            QStringLiteral("Die Browsersitzung konnte noch nicht bestätigt werden. Die Warteschlange bleibt sicher "
                           "pausiert."));
  EXPECT_EQ(f.button()->text(), QStringLiteral("YouTube bestätigen"));
}

TEST(VerificationPrompt, RefusalsAndLaterStartNoCheck) {
  {
    PromptFixture f;  // no browser installed
    // Emptied after the window is up but before the click, so the list has to be read when the
    // prompt opens and not when the window is created.
    f.controller.choices = {};
    f.button()->click();
    YoutubeVerificationPrompt* prompt = f.prompt();
    ASSERT_NE(prompt, nullptr);
    EXPECT_EQ(prompt->message_label()->text(), QStringLiteral("No supported installed browser was found."));
    EXPECT_FALSE(prompt->open_button()->isEnabled());
    EXPECT_FALSE(prompt->done_button()->isEnabled());
  }
  {
    PromptFixture f;  // the browser does not start
    // The answer names a browser even though opening failed, so the success flag, not the name,
    // has to decide whether a check becomes possible.
    f.controller.open_answer = {false, QString(), QStringLiteral("open_failed"), QStringLiteral("Vivaldi")};
    f.button()->click();
    YoutubeVerificationPrompt* prompt = f.prompt();
    prompt->open_button()->click();
    // The open call answers off the GUI thread, so the message appears some time after the click.
    ASSERT_TRUE(wait_for([&] { return prompt->message_label()->isVisible(); }));
    EXPECT_EQ(prompt->message_label()->text(),
              QStringLiteral("The selected browser could not be opened with Velmora's separate profile."));
    EXPECT_FALSE(prompt->done_button()->isEnabled());
    EXPECT_TRUE(prompt->open_button()->isEnabled());  // another browser may be tried
    EXPECT_FALSE(prompt->instructions_label()->isVisible());
  }
  {
    PromptFixture f;  // "Later" after opening
    YoutubeVerificationPrompt* prompt = f.open_with(QStringLiteral("firefox"));
    ASSERT_NE(prompt, nullptr);
    prompt->later_button()->click();
    EXPECT_FALSE(prompt->isVisible());
    // Nothing signals that a check did not happen, so this short wait gives a wrongly started one
    // time to reach the controller.
    QTest::qWait(50);
    EXPECT_TRUE(f.controller.checked().empty());
    EXPECT_TRUE(f.button()->isVisible());
    // Opening it again starts at the browser choice.
    f.button()->click();
    // The same prompt object is shown again after being closed, so closing must not delete it and
    // opening must reset what the last round left behind.
    EXPECT_TRUE(prompt->isVisible());
    EXPECT_FALSE(prompt->done_button()->isEnabled());
    EXPECT_FALSE(prompt->instructions_label()->isVisible());
  }
}

TEST(VerificationPrompt, AnEmptyLinkHidesTheButtonAndClosesThePrompt) {
  PromptFixture f;
  ASSERT_NE(f.open_with(QStringLiteral("chrome")), nullptr);
  // From a controller thread, as the controller reports.
  std::thread([&] { f.window.set_youtube_access_required(QString()); }).join();
  // The call came from another thread, so its effect is queued for the GUI thread and shows only
  // after the event loop has run, even though the thread has already been joined.
  ASSERT_TRUE(wait_for([&] { return !f.button()->isVisible(); }));
  EXPECT_FALSE(f.prompt()->isVisible());
  // A blank link counts as none; a new one shows the button again.
  f.window.set_youtube_access_required(QStringLiteral("   "));
  // Called on the GUI thread, so the result can be read straight away without waiting.
  EXPECT_FALSE(f.button()->isVisible());
  f.window.set_youtube_access_required(LINK);
  EXPECT_TRUE(f.button()->isVisible());
}

// Records what the system's handler was asked to open instead of opening it.
class LinkCatcher : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> opened;
 public Q_SLOTS:
  // QDesktopServices finds this method by its name at run time, so it has to be a slot that
  // matches the string passed to setUrlHandler.
  void open(const QUrl& url) { opened << url; }
};

TEST(VerificationPrompt, WithoutTheControllersVerificationTheLinkOpensInTheSystemBrowserAndTheQueueRestarts) {
  LinkCatcher catcher;
  // Handlers are registered per scheme and for the whole process. This one catches https links,
  // which LINK is, so no real browser starts during the test.
  QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "open");
  // Verification needs opening, checking and resuming. Each set lacks some of these, and the
  // window has to fall back step by step rather than give up.
  const std::vector<std::set<ControllerOperation>> partial = {
      {},                                           // nothing offered: no check either
      {ControllerOperation::check_youtube_access},  // checked, but nothing to resume with
  };
  for (const auto& offered : partial) {
    PromptFixture f;
    f.controller.offered = offered;
    // Where the controller cannot resume, the window asks for a normal start through this signal,
    // so it takes the place of the resume count used in the other tests.
    QSignalSpy starts(&f.window, &DownloadMainWindow::start_requested);
    f.button()->click();
    YoutubeVerificationPrompt* prompt = f.prompt();
    EXPECT_FALSE(prompt->browser_list()->isVisible());
    prompt->open_button()->click();
    // No wait is needed, because the fallback opens the link on the GUI thread during the click.
    ASSERT_FALSE(catcher.opened.isEmpty());
    // Taking the link out empties the list, so the next round cannot pass on a link left from this
    // one.
    EXPECT_EQ(catcher.opened.takeLast(), QUrl(LINK));
    EXPECT_TRUE(f.controller.opened().empty());
    ASSERT_TRUE(prompt->done_button()->isEnabled());
    prompt->done_button()->click();
    ASSERT_TRUE(wait_for([&] { return starts.count() == 1; }));
    EXPECT_FALSE(f.button()->isVisible());
    EXPECT_FALSE(prompt->isVisible());
    EXPECT_EQ(f.controller.resumes, 0);
    // Without a check operation the user's confirmation alone restarts the queue. With one, the
    // check still has to come first, and its default answer here is a verified session.
    if (offered.empty()) {
      EXPECT_TRUE(f.controller.checked().empty());
    } else {
      ASSERT_EQ(f.controller.checked().size(), 1u);
      EXPECT_EQ(f.controller.checked()[0].browser, std::nullopt);  // the system browser has no key
    }
  }
  // The catcher is a local object, so the handler has to be removed before it is destroyed, or a
  // later https link would be sent to an object that is gone.
  QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
}

// ---------------------------------------------------------------------------
// Pictures of the prompt in English and German, and nothing cut off.

TEST(VerificationPromptScreenshots, EnglishAndGerman) {
  const QString folder = test::binary_dir() + QStringLiteral("/screenshots");
  QDir().mkpath(folder);
  for (const QString& language : {QStringLiteral("en"), QStringLiteral("de")}) {
    PromptFixture f(language);
    // A failed check keeps the prompt open with its message showing, so the layout is tested with
    // the instructions and a long text at the same time.
    f.controller.check_answer = [] {
      return YoutubeAccessCheckResult{false, QStringLiteral("still_blocked"), QStringLiteral("Mozilla Firefox")};
    };
    YoutubeVerificationPrompt* prompt = f.open_with(QStringLiteral("firefox"));
    ASSERT_NE(prompt, nullptr);
    prompt->done_button()->click();
    // The message and the enabled button together mean that the failed result is fully shown.
    ASSERT_TRUE(wait_for([&] { return prompt->message_label()->isVisible() && prompt->done_button()->isEnabled(); }));
    // The message has just added height, so the prompt is resized to its contents before anything
    // is measured.
    prompt->adjustSize();
    QTest::qWait(50);
    for (QWidget* widget : prompt->findChildren<QWidget*>()) {
      if (!widget->isVisible()) continue;
      auto* label = qobject_cast<QLabel*>(widget);
      // Buttons and labels without word wrap cannot move text to a second line, so their width
      // decides whether it is cut off. Labels that wrap are measured by height in the next loop.
      const bool fixed_text = qobject_cast<QAbstractButton*>(widget) || (label && !label->wordWrap());
      if (!fixed_text) continue;
      EXPECT_GE(widget->width(), widget->minimumSizeHint().width())
          << language.toStdString() << ": " << widget->metaObject()->className() << " '"
          << (label ? label->text() : qobject_cast<QAbstractButton*>(widget)->text()).toStdString() << "'";
    }
    for (QLabel* label : prompt->findChildren<QLabel*>()) {
      if (!label->isVisible() || !label->wordWrap()) continue;
      // The height a wrapped label needs depends on its width, so it is worked out for the width
      // the label really has. The longer German texts may need more lines than the English ones.
      EXPECT_GE(label->height(), label->heightForWidth(label->width())) << label->text().toStdString();
    }
    const QImage image = prompt->grab().toImage();
    ASSERT_TRUE(image.save(folder + QStringLiteral("/youtube_verification_prompt_%1.png").arg(language)));
    // The theme's canvas, not the default light dialog.
    EXPECT_EQ(image.pixelColor(3, image.height() / 2).name(), QStringLiteral("#07111f"));
    f.window.resize(1320, 820);
    // Lets the resized window finish its layout before the second picture is taken.
    QTest::qWait(50);
    const QImage bar = f.window.grab().toImage();
    ASSERT_TRUE(bar.save(folder + QStringLiteral("/youtube_verification_button_%1.png").arg(language)));
  }
}

}  // namespace
}  // namespace velmora

#include "gui_youtube_verification_prompt_test.moc"
