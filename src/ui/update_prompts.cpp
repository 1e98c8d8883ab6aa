/*
 * Leads the user through engine and application updates, with dialogs on the GUI thread and the
 * slow checks and downloads on worker threads. A flow goes from its prompt method through
 * run_worker to a handler, which may open a dialog and start the next worker. Results come back as
 * queued calls, so the two busy flags need no lock; each keeps a second run of its own flow out,
 * while the two flows may overlap. Status text and language come through the hooks, links and
 * quitting through the services.
 */
#include "ui/update_prompts.h"

#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "base/errors.h"
#include "ui/desktop_services.h"
#include "ui/i18n/i18n.h"
#include "ui/update_prompt_dialog.h"

namespace velmora {

UpdatePrompts::UpdatePrompts(QWidget* window, ControllerApi* controller, DesktopServices& services, Hooks hooks)
    : QObject(window), window_(window), controller_(controller), services_(services), hooks_(std::move(hooks)) {}

// Blocks until running jobs return, because destroying a joinable std::thread ends the process.
// Workers use this to post their result, so they must finish first; results still queued are
// dropped with the object. Holding the lock while joining cannot deadlock, as the worker body does
// not take it.
UpdatePrompts::~UpdatePrompts() {
  std::lock_guard guard(workers_lock_);
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

// False without a controller, so code behind a successful check may use controller_ without a null
// test.
bool UpdatePrompts::offers(ControllerOperation op) const {
  return controller_ && controller_->offers(op);
}

void UpdatePrompts::status(const QString& raw) const {
  if (hooks_.show_status) hooks_.show_status(raw);
}

// Prefixes the key, so "busy" looks up "app_update.busy". The language is asked for on each call,
// so a change applies to the next text.
QString UpdatePrompts::text(const QString& key, const QVariantMap& values) const {
  return translate(QStringLiteral("app_update.") + key, hooks_.language ? hooks_.language() : QStringLiteral("system"),
                   values);
}

QString UpdatePrompts::updater_error(const QString& error) const {
  return translate_updater_error(error, hooks_.language ? hooks_.language() : QStringLiteral("system"));
}

// work runs on a new thread and done in this object's thread, so done may touch widgets and work
// must not. If work throws a std::exception, done gets an empty result and the error text,
// otherwise the value and an empty error.
template <typename Result>
void UpdatePrompts::run_worker(std::function<Result()> work, std::function<void(std::optional<Result>, QString)> done) {
  std::lock_guard guard(workers_lock_);
  workers_.emplace_back([this, work = std::move(work), done = std::move(done)] {
    std::optional<Result> result;
    QString error;
    try {
      result = work();
    } catch (const std::exception& caught) {
      error = error_message(caught);
    }
    QMetaObject::invokeMethod(
        this, [done, result, error] { done(result, error); }, Qt::QueuedConnection);
  });
}

int UpdatePrompts::run_box(QMessageBox& box) {
  // exec blocks, so the signal is posted first and goes out from the box's own event loop. The
  // reference stays valid because the caller's box outlives exec.
  QMetaObject::invokeMethod(
      this, [this, &box] { Q_EMIT prompt_shown(&box); }, Qt::QueuedConnection);
  return box.exec();
}

// ---------------------------------------------------------------------------
// Engine

void UpdatePrompts::prompt_engine_update() {
  // Both operations are required up front: a check without the install call would end in an offer
  // that cannot be carried out.
  if (!offers(ControllerOperation::engine_update_status) || !offers(ControllerOperation::install_engine_update)) {
    status(QStringLiteral("Engine-Updates sind in dieser Konfiguration nicht verfügbar."));
    return;
  }
  if (engine_busy_) {
    status(QStringLiteral("Die Download-Engine wird bereits geprüft oder aktualisiert."));
    return;
  }
  // Stays set through the check, the open dialog and the installation. The dialog runs a nested
  // event loop, from which a second run could otherwise start.
  engine_busy_ = true;
  ControllerApi* controller = controller_;
  run_worker<EngineUpdateStatus>(
      [controller] { return controller->engine_update_status(); },
      [this](std::optional<EngineUpdateStatus> found, const QString& error) { on_engine_status(found, error); });
}

void UpdatePrompts::on_engine_status(const std::optional<EngineUpdateStatus>& found, const QString& error) {
  if (!found) {
    engine_busy_ = false;
    status(QStringLiteral("Engine-Update konnte nicht geprüft werden: %1").arg(error));
    Q_EMIT engine_update_finished();
    return;
  }
  // Compared as text for equality, not by order: any difference leads to the question.
  if (found->installed_version == found->latest_version) {
    engine_busy_ = false;
    status(QStringLiteral("Download-Engine ist aktuell (%1).").arg(found->installed_version));
    Q_EMIT engine_update_finished();
    return;
  }
  UpdatePromptDialog dialog(found->installed_version, found->latest_version, QStringLiteral("Download-Engine"),
                            QString(), window_);
  QMetaObject::invokeMethod(
      this, [this, &dialog] { Q_EMIT prompt_shown(&dialog); }, Qt::QueuedConnection);
  const bool install = dialog.exec() == QDialog::Accepted && dialog.install_now();
  if (!install) {
    engine_busy_ = false;
    status(QStringLiteral("Engine-Update auf ") + found->latest_version + QStringLiteral(" später vorgemerkt."));
    Q_EMIT engine_update_finished();
    return;
  }
  // The installation downloads and then waits for running engine processes:
  // never on the GUI thread.
  ControllerApi* controller = controller_;
  // engine_busy_ stays set until on_engine_installed clears it. A failed installation arrives
  // there as an empty version plus error text, and the handler decides by the error.
  run_worker<QString>([controller] { return controller->install_engine_update(); },
                      [this](std::optional<QString> version, const QString& error) {
                        on_engine_installed(version.value_or(QString()), error);
                      });
}

void UpdatePrompts::on_engine_installed(const QString& version, const QString& error) {
  engine_busy_ = false;
  if (error.isEmpty()) {
    status(QStringLiteral("Download-Engine auf %1 aktualisiert.").arg(version));
  } else {
    status(QStringLiteral("Engine-Update fehlgeschlagen: %1").arg(error));
  }
  Q_EMIT engine_update_finished();
}

// ---------------------------------------------------------------------------
// Application

void UpdatePrompts::prompt_application_update(bool show_dialog) {
  if (!offers(ControllerOperation::application_update_release)) {
    status(text(QStringLiteral("channel_missing")));
    return;
  }
  if (application_busy_) {
    status(text(QStringLiteral("busy")));
    return;
  }
  application_busy_ = true;
  status(text(QStringLiteral("checking")));
  ControllerApi* controller = controller_;
  // The result is itself optional, which gives three outcomes: outer empty means the call threw,
  // inner empty means there is no release to offer, otherwise there is one. value_or folds the
  // first two together, and error tells them apart.
  run_worker<std::optional<ApplicationReleaseInfo>>(
      [controller, show_dialog] { return controller->application_update_release(show_dialog); },
      [this, show_dialog](std::optional<std::optional<ApplicationReleaseInfo>> release, const QString& error) {
        on_application_checked(release.value_or(std::nullopt), error, show_dialog);
      });
}

void UpdatePrompts::on_application_checked(const std::optional<ApplicationReleaseInfo>& release, const QString& error,
                                           bool show_dialog) {
  // Cleared before any branch, because download_application_release returns at once while the flag
  // is set.
  application_busy_ = false;
  if (!error.isEmpty() || !release) {
    const QString message =
        error.isEmpty() ? text(QStringLiteral("current"))
                        : text(QStringLiteral("check_failed"), {{QStringLiteral("error"), updater_error(error)}});
    status(message);
    if (show_dialog) {
      QMessageBox box(QMessageBox::Information, text(QStringLiteral("title")), message, QMessageBox::Ok, window_);
      box.setTextFormat(Qt::PlainText);
      run_box(box);
    }
    Q_EMIT application_update_finished();
    return;
  }
  // "automatic" is the default, also for a controller that keeps no settings.
  const bool automatic = !offers(ControllerOperation::settings) ||
                         controller_->settings().application_update_mode == QLatin1String("automatic");
  // Only a check without show_dialog in automatic mode downloads unasked; with show_dialog the
  // user is asked in either mode. Applying the download needs a Yes in both cases.
  if (!show_dialog && automatic) {
    download_application_release(*release);
    return;
  }
  offer_release(*release);
}

void UpdatePrompts::offer_release(const ApplicationReleaseInfo& release) {
  QMessageBox box(QMessageBox::Information, text(QStringLiteral("title")),
                  text(QStringLiteral("available"), {{QStringLiteral("version"), release.version}}),
                  QMessageBox::NoButton, window_);
  // Nothing of the release answer is rendered as markup.
  box.setTextFormat(Qt::PlainText);
  const QString notes = plain_release_notes(release.notes);
  if (!notes.isEmpty()) box.setDetailedText(notes);
  QPushButton* download = box.addButton(text(QStringLiteral("download")), QMessageBox::AcceptRole);
  QPushButton* skip = box.addButton(text(QStringLiteral("skip")), QMessageBox::DestructiveRole);
  box.addButton(text(QStringLiteral("later")), QMessageBox::RejectRole);
  QPushButton* page = nullptr;
  const std::optional<QUrl> link = release_page_link(release.release_url);
  if (link) page = box.addButton(text(QStringLiteral("release_page")), QMessageBox::HelpRole);
  // The page button must not close the box without opening anything.
  if (page) {
    // The order counts: disconnect drops all connections of the button's signals, so the link
    // handler has to be added afterwards.
    page->disconnect();
    connect(page, &QPushButton::clicked, this, [this, url = *link] { services_.open_link(url); });
  }
  run_box(box);
  // The buttons are custom ones, so the choice is read by pointer and run_box's return value is
  // ignored. Later and Escape match neither branch.
  if (box.clickedButton() == download) {
    download_application_release(release);
  } else if (box.clickedButton() == skip) {
    if (offers(ControllerOperation::skip_application_release)) {
      controller_->skip_application_release(release.version);
      status(text(QStringLiteral("skipped"), {{QStringLiteral("version"), release.version}}));
    }
  }
  Q_EMIT application_update_finished();
}

void UpdatePrompts::download_application_release(const ApplicationReleaseInfo& release) {
  // The offer box runs with the flag clear, so another check or download may have started from its
  // event loop; this call then gives way.
  if (application_busy_) return;
  if (!offers(ControllerOperation::download_application_release)) {
    status(text(QStringLiteral("channel_missing")));
    return;
  }
  application_busy_ = true;
  status(text(QStringLiteral("downloading"), {{QStringLiteral("version"), release.version}}));
  ControllerApi* controller = controller_;
  // release is captured by value, since the caller's object may be gone before the worker reads
  // it.
  run_worker<DownloadedApplicationUpdateInfo>(
      [controller, release] { return controller->download_application_release(release); },
      [this](std::optional<DownloadedApplicationUpdateInfo> update, const QString& error) {
        on_application_downloaded(update, error);
      });
}

void UpdatePrompts::on_application_downloaded(const std::optional<DownloadedApplicationUpdateInfo>& update,
                                              const QString& error) {
  application_busy_ = false;
  if (!update) {
    const QString message = text(QStringLiteral("download_failed"), {{QStringLiteral("error"), updater_error(error)}});
    status(message);
    QMessageBox box(QMessageBox::Warning, text(QStringLiteral("title")), message, QMessageBox::Ok, window_);
    box.setTextFormat(Qt::PlainText);
    run_box(box);
    Q_EMIT application_update_finished();
    return;
  }
  QMessageBox question(QMessageBox::Question, text(QStringLiteral("ready_title")),
                       text(QStringLiteral("ready"), {{QStringLiteral("version"), update->release.version}}),
                       QMessageBox::Yes | QMessageBox::No, window_);
  question.setTextFormat(Qt::PlainText);
  question.setDefaultButton(QMessageBox::Yes);
  if (run_box(question) != QMessageBox::Yes) {
    status(text(QStringLiteral("prepared")));
    Q_EMIT application_update_finished();
    return;
  }
  QString failure;
  if (!offers(ControllerOperation::apply_application_release)) {
    // This text equals an entry in translate_updater_error's exact table, so an English interface
    // shows it translated.
    failure = QStringLiteral("Das verifizierte Updatepaket wurde nicht gefunden.");
  } else {
    // This call runs on the GUI thread without run_worker, so it needs its own exception handling.
    // Both kinds of failure fill one string and share the report below.
    try {
      controller_->apply_application_release(*update);
    } catch (const std::exception& caught) {
      failure = error_message(caught);
    }
  }
  if (!failure.isEmpty()) {
    const QString message = text(QStringLiteral("start_failed"), {{QStringLiteral("error"), updater_error(failure)}});
    status(message);
    QMessageBox box(QMessageBox::Warning, text(QStringLiteral("title")), message, QMessageBox::Ok, window_);
    box.setTextFormat(Qt::PlainText);
    run_box(box);
    Q_EMIT application_update_finished();
    return;
  }
  // The hand-off waits for this process to end.
  QTimer::singleShot(250, this, [this] { services_.quit(); });
  // Goes out before the 250 ms timer fires, so directly connected listeners run before the
  // application is asked to quit.
  Q_EMIT application_update_finished();
}

}  // namespace velmora
