#pragma once

// The YouTube access verification: the queue bar's button and the prompt
// window behind it. The user picks a browser, the controller opens the link
// in that browser's separate profile, and after the user has confirmed there,
// a strict session check runs before the held work is resumed.
//
// The prompt knows the controller only through its four verification
// operations. Opening a browser and checking the session may block, so both
// run on short-lived threads that touch no widget; their results come back
// through queued signals.

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QThread>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "controller/window_contract.h"

class QComboBox;
class QLabel;
class QPushButton;

namespace velmora {

// What the verification resumes: the whole queue, or one TXT import session.
struct VerificationContext {
  enum class Kind { queue, import };
  Kind kind = Kind::queue;
  std::int64_t session_id = 0;

  bool operator==(const VerificationContext&) const = default;
};

// One entry of the browser list: the label shown and the browser key the
// controller gets ("auto" for the default browser).
struct VerificationBrowserOption {
  QString label;
  QString key;

  bool operator==(const VerificationBrowserOption&) const = default;
};

// The browser list: the default browser first when it is among the
// browsers, then every browser with a key; the index to preselect.
struct VerificationBrowserList {
  std::vector<VerificationBrowserOption> options;
  int preselected = 0;
};
VerificationBrowserList verification_browser_list(const YoutubeVerificationBrowserChoices& choices,
                                                  const QString& language);

// The message for a failed session check; `browser` fills "{browser}".
QString verification_failure_message(const YoutubeAccessCheckResult& result, const QString& language);

// The prompt window. A child of the main window (a parentless dialog would
// end the application when the main window is hidden); one instance is
// reused, so the user never sees two prompts.
class YoutubeVerificationPrompt : public QDialog {
  Q_OBJECT
 public:
  YoutubeVerificationPrompt(ControllerApi* controller, QWidget* parent);
  ~YoutubeVerificationPrompt() override;

  // The link to verify and what it resumes; kept while the window is open.
  void set_target(const QString& link, const VerificationContext& context);
  // Starts again at the browser choice (unless a browser is being opened or
  // a check runs) and shows the window, or raises it when it is shown.
  void present();
  void set_language(const QString& language);

  // Runs the session check for the chosen browser; ignored while one runs.
  void check_session();

  bool check_running() const { return check_thread_ != nullptr; }
  QString link() const { return link_; }
  VerificationContext context() const { return context_; }

  QComboBox* browser_list() const { return browsers_; }
  QPushButton* open_button() const { return open_button_; }
  QPushButton* done_button() const { return done_button_; }
  QPushButton* later_button() const { return later_button_; }
  QLabel* instructions_label() const { return instructions_; }
  QLabel* message_label() const { return message_; }

 Q_SIGNALS:
  void check_running_changed(bool running);
  // A text for the window's status line (already in the interface language).
  void status_message(const QString& text);
  // After a successful check of the queue: what resuming returned.
  void queue_resumed(const velmora::QueueRowsResult& rows);
  // Without the controller's check or resume: the prompt is to be cleared
  // and the queue started as usual.
  void queue_restart_requested();
  // The import session to check again after its verification.
  void import_retry_requested(qint64 session_id);

 private:
  void build();
  void retranslate();
  void reset_to_choice();
  void open_chosen_browser();
  void browser_opened(const QString& chosen_key, const YoutubeVerificationOpenResult& result);
  void check_finished(const VerificationContext& context, const YoutubeAccessCheckResult& result);
  void show_message(std::function<QString(const QString&)> text, const QString& state);
  void fill_browser_list();
  void update_buttons();
  bool offers(ControllerOperation op) const;
  // Runs `work` on a new thread named `name`; `done` gets its result (or
  // `failed` when it throws) on the GUI thread, unless this window is gone.
  template <typename Result>
  QThread* run_off_gui_thread(const char* name, std::function<Result()> work, Result failed,
                              std::function<void(Result)> done);

  ControllerApi* controller_;
  QString language_ = QStringLiteral("system");
  QString link_;
  VerificationContext context_;
  std::vector<VerificationBrowserOption> options_;
  // The browser opened last; nothing until one was opened, "" for the
  // system's handler.
  std::optional<QString> opened_key_;
  YoutubeVerificationBrowserChoices choices_;
  // The message line in any language, so a language change redraws it.
  std::function<QString(const QString&)> message_text_;
  QPointer<QThread> open_thread_;
  QPointer<QThread> check_thread_;

  QLabel* heading_ = nullptr;
  QLabel* prompt_ = nullptr;
  QComboBox* browsers_ = nullptr;
  QLabel* instructions_ = nullptr;
  QLabel* message_ = nullptr;
  QPushButton* later_button_ = nullptr;
  QPushButton* open_button_ = nullptr;
  QPushButton* done_button_ = nullptr;
};

// The queue bar's verification button and its prompt: the button shows
// while a link waits for verification and opens the prompt; the prompt
// reports back through the window's status and queue.
class YoutubeVerification : public QObject {
  Q_OBJECT
 public:
  YoutubeVerification(ControllerApi* controller, QPushButton* button, QWidget* window);

  // An empty link hides the button and closes the prompt.
  void set_prompt(const QString& link, const VerificationContext& context = {});
  void set_language(const QString& language);
  QString link() const { return link_; }
  VerificationContext context() const { return context_; }
  // The prompt window, once the button was clicked (null before).
  YoutubeVerificationPrompt* prompt() const { return prompt_; }
  // What a click on the button does.
  void open_prompt();

 Q_SIGNALS:
  void status_message(const QString& text);
  void queue_resumed(const velmora::QueueRowsResult& rows);
  void start_requested();
  void import_retry_requested(qint64 session_id);

 private:
  void update_button();

  ControllerApi* controller_;
  QPushButton* button_;
  QWidget* window_;
  QString language_ = QStringLiteral("system");
  QString link_;
  VerificationContext context_;
  bool checking_ = false;
  YoutubeVerificationPrompt* prompt_ = nullptr;
};

}  // namespace velmora
