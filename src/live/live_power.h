#pragma once

// The one place live recording tells the power coordination what it is doing:
// while a recording or its finalisation runs the computer should stay awake
// and a shutdown should wait. The runtime brackets each such piece of work;
// the default does nothing.

#include <QtGlobal>

namespace velmora {

class LivePowerSeam {
 public:
  virtual ~LivePowerSeam() = default;
  // A recording process (or, after it, its finalisation) of this recording began.
  virtual void work_began(qint64 recording_id) = 0;
  // That work ended, however it ended. Called once for every work_began.
  virtual void work_ended(qint64 recording_id) = 0;
  // Within that work, the finishing of the file (conversion, join, move) began
  // or ended; a shutdown should wait for it. Ended at the latest with the work.
  virtual void finalisation_began(qint64) {}
  virtual void finalisation_ended(qint64) {}
};

class NoPowerCoordination final : public LivePowerSeam {
 public:
  void work_began(qint64) override {}
  void work_ended(qint64) override {}
};

}  // namespace velmora
