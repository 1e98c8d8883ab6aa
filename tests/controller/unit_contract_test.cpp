// The controller's offers() and the operations it really implements cannot
// drift apart: an operation it overrides must be offered (or the window never
// calls it), and an offered one must be overridden (or the window calls the
// empty default).

#include <gtest/gtest.h>

#include <type_traits>

#include "controller_fixture.h"

namespace velmora {
namespace {

// Whether LocalDownloadController declares `name` itself: only then does the
// member pointer belong to it rather than to ControllerApi.
#define VELMORA_IMPLEMENTS(name) \
  (!std::is_same_v<decltype(&LocalDownloadController::name), decltype(&ControllerApi::name)>)

// Every operation with its implementation check; nothing for operations that
// have no method of their own (the window only asks whether they are offered).
std::optional<bool> implements(ControllerOperation op) {
  using Op = ControllerOperation;
  switch (op) {
    case Op::add_request:
      return VELMORA_IMPLEMENTS(add_request);
    case Op::import_text_file:
      return VELMORA_IMPLEMENTS(import_text_file);
    case Op::begin_import_review:
      return VELMORA_IMPLEMENTS(begin_import_review);
    case Op::start:
      return VELMORA_IMPLEMENTS(start);
    case Op::pause:
      return VELMORA_IMPLEMENTS(pause);
    case Op::retry_selected:
      return VELMORA_IMPLEMENTS(retry_selected);
    case Op::clear_queue:
      return VELMORA_IMPLEMENTS(clear_queue);
    case Op::cancel_queue_item:
      return VELMORA_IMPLEMENTS(cancel_queue_item);
    case Op::remove_queue_item:
      return VELMORA_IMPLEMENTS(remove_queue_item);
    case Op::import_session_rows:
      return VELMORA_IMPLEMENTS(import_session_rows);
    case Op::import_preparation_active:
      return VELMORA_IMPLEMENTS(import_preparation_active);
    case Op::pause_import_session:
      return VELMORA_IMPLEMENTS(pause_import_session);
    case Op::resume_import_session:
      return VELMORA_IMPLEMENTS(resume_import_session);
    case Op::stop_import_session:
      return VELMORA_IMPLEMENTS(stop_import_session);
    case Op::retry_import_session:
      return VELMORA_IMPLEMENTS(retry_import_session);
    case Op::delete_import_session:
      return VELMORA_IMPLEMENTS(delete_import_session);
    case Op::remember_import_source_directory:
      return VELMORA_IMPLEMENTS(remember_import_source_directory);
    case Op::youtube_verification_browser_choices:
      return VELMORA_IMPLEMENTS(youtube_verification_browser_choices);
    case Op::open_youtube_verification:
      return VELMORA_IMPLEMENTS(open_youtube_verification);
    case Op::check_youtube_access:
      return VELMORA_IMPLEMENTS(check_youtube_access);
    case Op::resume_after_youtube_verification:
      return VELMORA_IMPLEMENTS(resume_after_youtube_verification);
    case Op::add_live_one_shot:
      return VELMORA_IMPLEMENTS(add_live_one_shot);
    case Op::stop_live_item:
      return VELMORA_IMPLEMENTS(stop_live_item);
    case Op::remove_live_item:
      return VELMORA_IMPLEMENTS(remove_live_item);
    case Op::force_remove_live_item:
      return VELMORA_IMPLEMENTS(force_remove_live_item);
    case Op::check_all_streamer_follows_now:
      return VELMORA_IMPLEMENTS(check_all_streamer_follows_now);
    case Op::check_streamer_follow_now:
      return VELMORA_IMPLEMENTS(check_streamer_follow_now);
    case Op::add_streamer_follow:
      // Asked about only: it enables the follow manager, whose two operations serve it.
      return VELMORA_IMPLEMENTS(streamer_follow_entries) && VELMORA_IMPLEMENTS(apply_follow_manager_result);
    case Op::streamer_follow_entries:
      return VELMORA_IMPLEMENTS(streamer_follow_entries);
    case Op::apply_follow_manager_result:
      return VELMORA_IMPLEMENTS(apply_follow_manager_result);
    case Op::active_live_rows:
      return VELMORA_IMPLEMENTS(active_live_rows);
    case Op::stop_all_live_recordings:
      return VELMORA_IMPLEMENTS(stop_all_live_recordings);
    case Op::close:
      return VELMORA_IMPLEMENTS(close);
    case Op::settings:
      return VELMORA_IMPLEMENTS(settings);
    case Op::save_settings:
      return VELMORA_IMPLEMENTS(save_settings);
    case Op::problem_log_rows:
      return VELMORA_IMPLEMENTS(problem_log_rows);
    case Op::diagnostic_log_rows:
      return VELMORA_IMPLEMENTS(diagnostic_log_rows);
    case Op::persist_status_log:
      return VELMORA_IMPLEMENTS(persist_status_log);
    case Op::engine_update_status:
      return VELMORA_IMPLEMENTS(engine_update_status);
    case Op::install_engine_update:
      return VELMORA_IMPLEMENTS(install_engine_update);
    case Op::application_update_release:
      return VELMORA_IMPLEMENTS(application_update_release);
    case Op::download_application_release:
      return VELMORA_IMPLEMENTS(download_application_release);
    case Op::skip_application_release:
      return VELMORA_IMPLEMENTS(skip_application_release);
    case Op::apply_application_release:
      return VELMORA_IMPLEMENTS(apply_application_release);
  }
  ADD_FAILURE() << "operation " << static_cast<int>(op) << " has no entry";
  return std::nullopt;
}

TEST(ControllerContract, EveryImplementedOperationIsOfferedAndNothingElse) {
  test::ControllerFixture f;
  auto& c = f.make();
  const int last = static_cast<int>(ControllerOperation::apply_application_release);
  for (int i = 0; i <= last; ++i) {
    const auto op = static_cast<ControllerOperation>(i);
    const std::optional<bool> implemented = implements(op);
    if (!implemented) {
      // An operation without a method of its own is offered only together
      // with the methods that serve it.
      EXPECT_FALSE(c.offers(op)) << "operation " << i;
      continue;
    }
    EXPECT_EQ(c.offers(op), *implemented) << "operation " << i;
  }
}

}  // namespace
}  // namespace velmora
