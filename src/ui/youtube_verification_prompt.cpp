/*
 * Leads the user through a YouTube access check: a button opens a window, the window opens the
 * link in a browser, and a second press lets the controller test the access. YoutubeVerification
 * owns the button's state and creates the window on first use, then passes link, context and
 * language on to it. The window runs controller calls that may take long on their own threads and
 * takes their results back on the GUI thread. Its open_thread_, check_thread_ and opened_key_
 * decide which buttons work. A successful check ends in a signal that retries the import or lets
 * the queue go on.
 */
#include "ui/youtube_verification_prompt.h"

#include <QComboBox>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QThread>
#include <QUrl>
#include <QVBoxLayout>

#include "ui/i18n/i18n.h"
#include "ui/theme.h"

namespace velmora {

namespace {

bool for_import(const VerificationContext& context) {
  return context.kind == VerificationContext::Kind::import;
}

// An import context takes import_key and any other kind takes queue_key, so both keys must exist
// in the catalogue.
QString text_for(const VerificationContext& context, const char* queue_key, const char* import_key,
                 const QString& language) {
  return translate(QString::fromLatin1(for_import(context) ? import_key : queue_key), language);
}

}  // namespace

// The default browser comes first under the key "auto" and appears again under its own key, so
// browsers a and b with default b give the keys auto, a, b. If default_key names no listed browser
// there is no "auto" entry, and a selection of "auto" then matches nothing and leaves preselected
// at its initial value.
VerificationBrowserList verification_browser_list(const YoutubeVerificationBrowserChoices& choices,
                                                  const QString& language) {
  VerificationBrowserList list;
  const auto name_of = [](const BrowserChoice& browser) { return browser.name.isEmpty() ? browser.key : browser.name; };
  if (!choices.default_key.isEmpty()) {
    for (const BrowserChoice& browser : choices.browsers) {
      if (browser.key != choices.default_key) continue;
      list.options.push_back({translate(QStringLiteral("queue.verify.browser.default"), language,
                                        {{QStringLiteral("browser"), name_of(browser)}}),
                              QStringLiteral("auto")});
      break;
    }
  }
  for (const BrowserChoice& browser : choices.browsers) {
    // A browser without a key could not be chosen again, since fill_browser_list reads an empty
    // key as no choice.
    if (browser.key.isEmpty()) continue;
    list.options.push_back({translate(QStringLiteral("queue.verify.browser.other"), language,
                                      {{QStringLiteral("browser"), name_of(browser)}}),
                            browser.key});
  }
  const QString selected = choices.selected.isEmpty() ? QStringLiteral("auto") : choices.selected;
  for (size_t i = 0; i < list.options.size(); ++i) {
    if (list.options[i].key == selected) {
      list.preselected = static_cast<int>(i);
      break;
    }
  }
  return list;
}

// Only the four listed reasons have texts of their own: "timeout" gives
// queue.verify.error.timeout, while "probe_failed", an empty reason or an unknown one keeps the
// general failed text. A new reason needs both an entry in this list and a catalogue text.
QString verification_failure_message(const YoutubeAccessCheckResult& result, const QString& language) {
  const QString reason = result.reason.isEmpty() ? QStringLiteral("probe_failed") : result.reason;
  QString key = QStringLiteral("queue.verify.error.failed");
  for (const char* known : {"browser_running", "browser_unavailable", "still_blocked", "timeout"}) {
    if (reason == QLatin1String(known)) key = QStringLiteral("queue.verify.error.") + QLatin1String(known);
  }
  const QString browser = result.browser.isEmpty() ? QStringLiteral("Browser") : result.browser;
  return translate(key, language, {{QStringLiteral("browser"), browser}});
}

// ---------------------------------------------------------------------------
// The prompt window

YoutubeVerificationPrompt::YoutubeVerificationPrompt(ControllerApi* controller, QWidget* parent)
    : QDialog(parent), controller_(controller) {
  setObjectName(QStringLiteral("youtubeVerificationPrompt"));
  setStyleSheet(dialog_stylesheet());
  setMinimumWidth(520);
  // build creates the labels and buttons that retranslate writes to, so it has to run first.
  build();
  retranslate();
}

YoutubeVerificationPrompt::~YoutubeVerificationPrompt() {
  // The threads call the controller, which outlives this window; waiting
  // here keeps them from running on past the window's owner. A check ends
  // within the engine probe's time limit.
  for (QThread* thread : {open_thread_.data(), check_thread_.data()}) {
    // A null pointer means that run has ended and was handled. The result of a run waited for here
    // is dropped, because its callback is bound to this window and goes away with it.
    if (thread) thread->wait();
  }
}

void YoutubeVerificationPrompt::build() {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(22, 20, 22, 18);
  layout->setSpacing(10);

  heading_ = new QLabel(this);
  heading_->setObjectName(QStringLiteral("dialogHeading"));
  heading_->setWordWrap(true);
  prompt_ = new QLabel(this);
  prompt_->setObjectName(QStringLiteral("dialogHint"));
  prompt_->setWordWrap(true);
  browsers_ = new QComboBox(this);
  browsers_->setObjectName(QStringLiteral("verificationBrowserList"));
  browsers_->setEditable(false);
  open_button_ = new QPushButton(this);
  open_button_->setObjectName(QStringLiteral("secondaryButton"));
  auto* choice_row = new QHBoxLayout();
  choice_row->setSpacing(8);
  choice_row->addWidget(browsers_, 1);
  choice_row->addWidget(open_button_);

  // Texts from outside (browser names, messages that carry them) are plain
  // text everywhere, so markup in them is shown, never interpreted.
  instructions_ = new QLabel(this);
  instructions_->setObjectName(QStringLiteral("verificationInstructions"));
  instructions_->setTextFormat(Qt::PlainText);
  instructions_->setWordWrap(true);
  instructions_->setVisible(false);
  message_ = new QLabel(this);
  message_->setObjectName(QStringLiteral("validationMessage"));
  message_->setTextFormat(Qt::PlainText);
  message_->setWordWrap(true);
  // The style sheet can select on this property; show_message changes it together with the text.
  message_->setProperty("state", QStringLiteral("idle"));
  message_->setVisible(false);

  later_button_ = new QPushButton(this);
  // Push buttons in a QDialog become the default button when they get the focus. Without this,
  // Later would take the Enter key from the button that update_buttons marks as default.
  later_button_->setAutoDefault(false);
  done_button_ = new QPushButton(this);
  done_button_->setObjectName(QStringLiteral("primaryButton"));
  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(8);
  buttons->addWidget(later_button_);
  buttons->addStretch(1);
  buttons->addWidget(done_button_);

  layout->addWidget(heading_);
  layout->addWidget(prompt_);
  layout->addLayout(choice_row);
  layout->addWidget(instructions_);
  layout->addWidget(message_);
  layout->addStretch(1);
  layout->addLayout(buttons);

  connect(open_button_, &QPushButton::clicked, this, &YoutubeVerificationPrompt::open_chosen_browser);
  connect(done_button_, &QPushButton::clicked, this, &YoutubeVerificationPrompt::check_session);
  // Rejecting only hides the window. A running check goes on and still reports through
  // check_finished.
  connect(later_button_, &QPushButton::clicked, this, &QDialog::reject);
  update_buttons();
}

// Without a controller nothing is offered, so code behind a positive answer may use controller_
// without a null check.
bool YoutubeVerificationPrompt::offers(ControllerOperation op) const {
  return controller_ && controller_->offers(op);
}

void YoutubeVerificationPrompt::set_language(const QString& language) {
  language_ = language;
  retranslate();
}

// The link is stored before the comparison, so a new link counts even when the context stays the
// same. The texts depend on the context alone and are rebuilt only when that changes. A run
// already started keeps the link it copied.
void YoutubeVerificationPrompt::set_target(const QString& link, const VerificationContext& context) {
  link_ = link.trimmed();
  if (context_ == context) return;
  context_ = context;
  retranslate();
}

// Writes every text again from language_, context_ and the running state, so it can be called at
// any time after build. check_finished also relies on it to take the "checking" caption off the
// done button.
void YoutubeVerificationPrompt::retranslate() {
  const QString& l = language_;
  setWindowTitle(text_for(context_, "queue.verify.title", "import.verify.title", l));
  heading_->setText(translate(QStringLiteral("queue.verify.browser.title"), l));
  prompt_->setText(translate(QStringLiteral("queue.verify.browser.prompt"), l));
  open_button_->setText(text_for(context_, "queue.verify.action", "import.action.verify_browser", l));
  open_button_->setToolTip(text_for(context_, "queue.verify.help", "import.action.verify_browser.help", l));
  instructions_->setText(text_for(context_, "queue.verify.instructions", "import.verify.instructions", l));
  later_button_->setText(text_for(context_, "queue.verify.later", "import.verify.later", l));
  done_button_->setText(check_running() ? translate(QStringLiteral("queue.verify.checking"), l)
                                        : text_for(context_, "queue.verify.done", "import.verify.done", l));
  fill_browser_list();
  // The message is kept as a function of the language, so an error already on show changes its
  // language too.
  if (message_text_) message_->setText(message_text_(l));
}

// Rebuilds the list while keeping the user's choice. The choice is looked up by key because the
// labels change with the language.
void YoutubeVerificationPrompt::fill_browser_list() {
  const QString chosen = browsers_->currentData().toString();
  const VerificationBrowserList list = verification_browser_list(choices_, language_);
  options_ = list.options;
  // Clearing and refilling would otherwise report index changes that the user did not make.
  const QSignalBlocker quiet(browsers_);
  browsers_->clear();
  for (const VerificationBrowserOption& option : options_) browsers_->addItem(option.label, option.key);
  const int kept = chosen.isEmpty() ? -1 : browsers_->findData(chosen);
  // The earlier choice wins if its key is still listed, then the preselected browser; an empty
  // list selects nothing.
  browsers_->setCurrentIndex(kept >= 0 ? kept : (options_.empty() ? -1 : list.preselected));
}

// Starts afresh only when the window is hidden and no thread runs. Otherwise the opened browser
// and the messages stay, so pressing the outer button during a check just brings the window
// forward.
void YoutubeVerificationPrompt::present() {
  if (!isVisible() && !open_thread_ && !check_thread_) reset_to_choice();
  show();
  raise();
  activateWindow();
}

// Back to the first step: no browser counts as opened, so the done button is disabled until
// browser_opened sets a key again.
void YoutubeVerificationPrompt::reset_to_choice() {
  opened_key_.reset();
  message_text_ = nullptr;
  message_->setVisible(false);
  instructions_->setVisible(false);
  // Both operations are needed, since a list of browsers is of no use if the chosen one cannot be
  // opened.
  const bool choosing = offers(ControllerOperation::youtube_verification_browser_choices) &&
                        offers(ControllerOperation::open_youtube_verification);
  // Emptied before the call, so an exception leaves an empty list and not the browsers of an
  // earlier round.
  choices_ = {};
  if (choosing) {
    try {
      choices_ = controller_->youtube_verification_browser_choices();
    } catch (const std::exception&) {
      // No list to offer: the same as no browser found.
    }
  }
  browsers_->clear();  // a fresh list starts at the preselected browser
  fill_browser_list();
  // Without the controller's browsers the link opens in the system's handler.
  prompt_->setVisible(choosing);
  // This visibility is also the record of which mode applies: update_buttons and
  // open_chosen_browser read it to tell the browser list from the system's handler.
  browsers_->setVisible(choosing);
  if (choosing && options_.empty()) {
    show_message([](const QString& l) { return translate(QStringLiteral("queue.verify.error.no_browser"), l); },
                 QStringLiteral("error"));
  }
  update_buttons();
}

// Derives the button states from the threads, the list and opened_key_. Nothing calls it by
// itself, so each change to one of these has to be followed by a call.
void YoutubeVerificationPrompt::update_buttons() {
  const bool busy = open_thread_ || check_thread_;
  // isVisibleTo tells whether the list would show once the window does. isVisible would be false
  // here while the window is still hidden, as it is when present resets it.
  const bool choosing = browsers_->isVisibleTo(this);
  browsers_->setEnabled(!busy);
  open_button_->setEnabled(!busy && (!choosing || browsers_->currentIndex() >= 0));
  // Only the presence of a key counts: an empty one is stored when the system's handler opened the
  // link.
  done_button_->setEnabled(!busy && opened_key_.has_value());
  // Enter follows the steps: it opens the browser first and starts the check once a browser was
  // opened.
  done_button_->setDefault(opened_key_.has_value());
  open_button_->setDefault(!opened_key_.has_value());
}

// Takes a function instead of a finished text so that retranslate can call it again. A null
// function clears the message and hides its label.
void YoutubeVerificationPrompt::show_message(std::function<QString(const QString&)> text, const QString& state) {
  message_text_ = std::move(text);
  message_->setText(message_text_ ? message_text_(language_) : QString());
  message_->setProperty("state", state);
  // A changed property only shows after the style is applied again.
  message_->style()->unpolish(message_);
  message_->style()->polish(message_);
  message_->setVisible(message_text_ != nullptr);
}

// Runs work on a new thread and then done on the GUI thread, because the connection names this
// window as its receiver. Work must therefore not touch the window or its members; callers give it
// copies. The caller keeps the returned thread as its busy mark and clears that mark in done. The
// thread object deletes itself after finishing.
template <typename Result>
QThread* YoutubeVerificationPrompt::run_off_gui_thread(const char* name, std::function<Result()> work, Result failed,
                                                       std::function<void(Result)> done) {
  // The result is written before `finished` and read after it, so the two
  // threads never touch it at the same time.
  auto result = std::make_shared<Result>();
  // Both this function and the finished handler hold the shared result, so it lives until the
  // later of them is gone.
  QThread* thread = QThread::create([work = std::move(work), failed = std::move(failed), result] {
    try {
      *result = work();
    } catch (...) {
      // Every outcome ends in a result, so the window never waits forever.
      *result = failed;
    }
  });
  thread->setObjectName(QString::fromLatin1(name));
  connect(thread, &QThread::finished, this, [result, done = std::move(done)] { done(*result); });
  connect(thread, &QThread::finished, thread, &QObject::deleteLater);
  // Started only after both connections are made, so even a very short run cannot finish
  // unnoticed.
  thread->start();
  return thread;
}

void YoutubeVerificationPrompt::open_chosen_browser() {
  if (open_thread_ || check_thread_) return;
  if (!browsers_->isVisibleTo(this)) {
    // The system's handler gets web links only.
    const QUrl url(link_);
    const bool web = url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http");
    if (web && QDesktopServices::openUrl(url)) {
      // The system's handler does not say which browser it used, so success is recorded with an
      // empty key, which check_session later passes on as no key.
      YoutubeVerificationOpenResult opened;
      opened.ok = true;
      browser_opened(QString(), opened);
    }
    return;  // not opened: the same as a cancelled choice
  }
  const int index = browsers_->currentIndex();
  // options_ has the same order as the combo box entries, because fill_browser_list fills one from
  // the other, so the index fits both.
  if (index < 0 || index >= static_cast<int>(options_.size())) return;
  const QString key = options_[static_cast<size_t>(index)].key;
  // Copies for the other thread: set_target may change link_ on the GUI thread while the call
  // runs.
  ControllerApi* controller = controller_;
  const QString link = link_;
  // The callback is queued to the GUI thread, so it cannot run before this assignment is done,
  // however fast the call returns.
  open_thread_ = run_off_gui_thread<YoutubeVerificationOpenResult>(
      "velmora-youtube-verification-open",
      [controller, link, key] { return controller->open_youtube_verification(link, key); },
      YoutubeVerificationOpenResult{false, QString(), QStringLiteral("open_failed"), QString()},
      [this, key](YoutubeVerificationOpenResult result) {
        // Cleared first, because browser_opened calls update_buttons, which would still see a
        // running thread and leave the buttons disabled.
        open_thread_ = nullptr;
        browser_opened(key, result);
      });
  update_buttons();
}

// A failed attempt leaves opened_key_ as it was, so a browser opened earlier can still be checked.
void YoutubeVerificationPrompt::browser_opened(const QString& chosen_key, const YoutubeVerificationOpenResult& result) {
  if (!result.ok) {
    show_message([](const QString& l) { return translate(QStringLiteral("queue.verify.open_failed"), l); },
                 QStringLiteral("error"));
    update_buttons();
    return;
  }
  // The key reported by the controller goes before the chosen one: choosing "auto" and getting b
  // back stores b, so the check asks about the browser that was really opened. With no key
  // reported, "auto" itself is stored.
  opened_key_ = result.browser_key.isEmpty() ? chosen_key : result.browser_key;
  show_message(nullptr, QStringLiteral("idle"));
  instructions_->setVisible(true);
  update_buttons();
  // Must follow update_buttons, since a disabled button does not accept the focus.
  done_button_->setFocus();
}

void YoutubeVerificationPrompt::check_session() {
  if (check_thread_ || !opened_key_) return;  // one check at a time, and only after a browser was opened
  // The context of this moment goes with the check, so its result is applied to the work it was
  // started for even if set_target brings another one meanwhile.
  const VerificationContext context = context_;
  // If the controller cannot check, the user's confirmation is enough: the window closes and the
  // import or queue is asked to try again at once.
  if (!offers(ControllerOperation::check_youtube_access)) {
    hide();
    if (for_import(context)) {
      Q_EMIT import_retry_requested(context.session_id);
    } else {
      Q_EMIT queue_restart_requested();
    }
    return;
  }
  ControllerApi* controller = controller_;
  const QString link = link_;
  const std::optional<QString> key = opened_key_->isEmpty() ? std::nullopt : opened_key_;
  // Removes the error of an earlier check so that it does not stand beside the new one.
  show_message(nullptr, QStringLiteral("idle"));
  check_thread_ = run_off_gui_thread<YoutubeAccessCheckResult>(
      "velmora-youtube-access-check", [controller, link, key] { return controller->check_youtube_access(link, key); },
      YoutubeAccessCheckResult{false, QStringLiteral("probe_failed"), QString()},
      [this, context](YoutubeAccessCheckResult result) {
        check_thread_ = nullptr;
        check_finished(context, result);
      });
  done_button_->setText(translate(QStringLiteral("queue.verify.checking"), language_));
  update_buttons();
  // YoutubeVerification listens to this to disable the outer button. check_finished sends the
  // matching false for both outcomes.
  Q_EMIT check_running_changed(true);
  Q_EMIT status_message(translate(QStringLiteral("queue.verify.checking_status"), language_));
}

// Expects check_thread_ to be cleared already, otherwise the buttons would stay disabled. The
// window and the outer button are put back to normal before the result is acted on, so this
// happens on success and failure alike.
void YoutubeVerificationPrompt::check_finished(const VerificationContext& context,
                                               const YoutubeAccessCheckResult& result) {
  retranslate();  // the done button's own text again
  update_buttons();
  Q_EMIT check_running_changed(false);
  if (result.ok) {
    Q_EMIT status_message(translate(QStringLiteral("queue.verify.success"), language_));
    hide();
    if (for_import(context)) {
      Q_EMIT import_retry_requested(context.session_id);
    } else if (offers(ControllerOperation::resume_after_youtube_verification)) {
      // The window is already hidden here, so an exception from the controller is shown as a
      // status message and queue_resumed is not sent.
      try {
        Q_EMIT queue_resumed(controller_->resume_after_youtube_verification());
      } catch (const std::exception& error) {
        Q_EMIT status_message(QString::fromUtf8(error.what()));
      }
    } else {
      Q_EMIT queue_restart_requested();
    }
    return;
  }
  // The message function outlives this call, so it holds its own copy of the result for later
  // language changes.
  const YoutubeAccessCheckResult failed = result;
  show_message([failed](const QString& l) { return verification_failure_message(failed, l); }, QStringLiteral("error"));
  Q_EMIT status_message(verification_failure_message(result, language_));
  // The work stays held: the user sees why and may check again, unless the
  // link was cleared meanwhile.
  if (!link_.isEmpty() && !isVisible()) {
    // Later may have hidden the window while the check ran; it comes back so that the error can be
    // seen.
    show();
    raise();
  }
}

// ---------------------------------------------------------------------------
// The button and its prompt

YoutubeVerification::YoutubeVerification(ControllerApi* controller, QPushButton* button, QWidget* window)
    : QObject(window), controller_(controller), button_(button), window_(window) {
  button_->setIcon(button_->style()->standardIcon(QStyle::SP_MessageBoxWarning));
  button_->setAccessibleName(QStringLiteral("YouTube-Zugriffsprüfung im Browser bestätigen"));
  connect(button_, &QPushButton::clicked, this, &YoutubeVerification::open_prompt);
  update_button();
}

// An empty link ends the request: the button and the window are hidden. The window object stays
// for the next request, and because its own link is now empty too, a failed check still running
// does not bring it back.
void YoutubeVerification::set_prompt(const QString& link, const VerificationContext& context) {
  link_ = link.trimmed();
  context_ = context;
  update_button();
  if (!prompt_) return;
  prompt_->set_target(link_, context_);
  if (link_.isEmpty()) prompt_->hide();
}

void YoutubeVerification::set_language(const QString& language) {
  language_ = language;
  update_button();
  if (prompt_) prompt_->set_language(language);
}

// The link decides whether the button shows and checking_ whether it can be pressed. During a
// check only the caption changes and the tool tip stays.
void YoutubeVerification::update_button() {
  button_->setVisible(!link_.isEmpty());
  button_->setEnabled(!checking_);
  if (checking_) {
    button_->setText(translate(QStringLiteral("queue.verify.checking"), language_));
    return;
  }
  button_->setText(text_for(context_, "queue.verify.action", "import.action.verify_browser", language_));
  button_->setToolTip(text_for(context_, "queue.verify.help", "import.action.verify_browser.help", language_));
}

// The window is created at the first press and reused after that, so its signals are connected
// only once. Link and context are handed over at each press, before present shows it.
void YoutubeVerification::open_prompt() {
  if (link_.isEmpty()) return;
  if (!prompt_) {
    prompt_ = new YoutubeVerificationPrompt(controller_, window_);
    prompt_->set_language(language_);
    // The state is mirrored here so that the button stays disabled during a check even when the
    // window was closed.
    connect(prompt_, &YoutubeVerificationPrompt::check_running_changed, this, [this](bool running) {
      checking_ = running;
      update_button();
    });
    connect(prompt_, &YoutubeVerificationPrompt::status_message, this, &YoutubeVerification::status_message);
    connect(prompt_, &YoutubeVerificationPrompt::queue_resumed, this, &YoutubeVerification::queue_resumed);
    connect(prompt_, &YoutubeVerificationPrompt::import_retry_requested, this,
            &YoutubeVerification::import_retry_requested);
    connect(prompt_, &YoutubeVerificationPrompt::queue_restart_requested, this, [this] {
      // Clears the link first, so the button and the window are already gone when the receiver of
      // start_requested begins its work.
      set_prompt(QString());
      Q_EMIT start_requested();
    });
  }
  prompt_->set_target(link_, context_);
  prompt_->present();
}

}  // namespace velmora
