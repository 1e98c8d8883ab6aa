#pragma once

// The Live tab's "Follow streamer": the follow manager opened over the
// controller's follows, its single checks passed on at once, and its result
// handed to the controller only after Done.

#include <QString>
#include <functional>

#include "controller/window_contract.h"

class QWidget;

namespace velmora {

class FollowManagerDialog;

// `language` is the resolved interface language. `opened` (for tests and
// screenshots) sees the dialog before it runs.
void open_follow_manager(ControllerApi* controller, QWidget* window, const QString& language,
                         const std::function<void(const QString&)>& show_status,
                         const std::function<void(FollowManagerDialog&)>& opened = {});

}  // namespace velmora
