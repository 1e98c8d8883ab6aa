#include "controller/thread_names.h"

#ifdef __linux__
#include <pthread.h>
#endif

namespace velmora {

void name_current_thread([[maybe_unused]] const QString& name) {
#ifdef __linux__
  // The kernel keeps 15 bytes of a thread name.
  pthread_setname_np(pthread_self(), name.left(15).toUtf8().constData());
#endif
}

}  // namespace velmora
