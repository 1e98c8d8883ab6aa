// The controller's live operations: each is handed to the live bridge, which
// owns the live store and the runtime thread.

#include <QCoreApplication>
#include <QFileInfo>

#include "app/sidecar.h"
#include "controller/controller.h"

namespace velmora {
namespace {

// The packaged executable runs Streamlink itself when started with the
// sidecar switch; anything else (a test program) has no such switch.
std::optional<QStringList> packaged_streamlink_prefix() {
  // applicationFilePath() needs a live application object, so without one there is no prefix to
  // offer.
  if (!QCoreApplication::instance()) return std::nullopt;
  const QString program = QCoreApplication::applicationFilePath();
  // Only the file name is compared, and case matters: "velmora.exe" passes, while
  // "/opt/velmora/tests" does not, because its last part is "tests".
  if (!QFileInfo(program).fileName().startsWith(QStringLiteral("velmora"))) return std::nullopt;
  return QStringList{program, QString::fromLatin1(STREAMLINK_SIDECAR_SWITCH)};
}

}  // namespace

std::unique_ptr<LiveBridge> LocalDownloadController::make_live_bridge() {
  // These fields are filled by position, so their order must follow LiveBridge::Parts. The ffmpeg
  // location is resolved once, here, whereas the engine path is resolved at each call. A prefix
  // from the options wins whenever it is set, even if the list is empty.
  LiveBridge::Parts parts{
      *settings_,
      *reporter_,
      *clock_,
      paths_.live_database(),
      [this] { return options_.engine_executable(paths_.engine_dir()); },
      options_.ffmpeg_location(),
      options_.streamlink_command_prefix ? options_.streamlink_command_prefix : packaged_streamlink_prefix()};
  parts.twitch_database = paths_.twitch_database();
  parts.prober = options_.live_prober;
  parts.launcher = options_.live_launcher;
  parts.power = options_.live_power;
  parts.tick_seconds = options_.live_tick_seconds;
  return std::make_unique<LiveBridge>(std::move(parts));
}

void LocalDownloadController::add_live_one_shot(const QString& url, const LiveOneShotOptions& options) {
  live_->add_live_one_shot(url, options);
}

bool LocalDownloadController::stop_live_item(const QString& id) {
  return live_->stop_live_item(id);
}

void LocalDownloadController::remove_live_item(const QString& id) {
  live_->remove_live_item(id);
}

void LocalDownloadController::force_remove_live_item(const QString& id) {
  live_->force_remove_live_item(id);
}

int LocalDownloadController::check_all_streamer_follows_now() {
  return live_->check_all_streamer_follows_now();
}

void LocalDownloadController::check_streamer_follow_now(const QString& entry_id) {
  // The window passes ids as text. " 42 " is read as 42; an empty, non-numeric or overflowing text
  // leaves `ok` false and throws before the bridge is reached.
  bool ok = false;
  const qint64 id = entry_id.trimmed().toLongLong(&ok);
  if (!ok) throw NotFound(QStringLiteral("Unknown follow: %1").arg(entry_id));
  live_->check_streamer_follow_now(id);
}

void LocalDownloadController::streamer_follow_entries(std::vector<StreamerFollowEntry>& out) {
  // Replaces whatever the caller's vector held; nothing is appended.
  out = live_->streamer_follow_entries();
}

void LocalDownloadController::apply_follow_manager_result(const FollowManagerResult& result) {
  live_->apply_follow_manager_result(result);
}

std::vector<LiveRow> LocalDownloadController::active_live_rows() {
  return live_->active_live_rows();
}

void LocalDownloadController::stop_all_live_recordings() {
  live_->stop_all_live_recordings();
}

}  // namespace velmora
