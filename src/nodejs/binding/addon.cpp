/*
 * Wires the injected stores and notifier, held by reference, to one watchdog and one desktop.
 */
#include "nodejs/binding/addon.h"

#include "platform/local_edit_env.h"
#include "service/http_service.h"
#include "service/progress_watchdog.h"

namespace Norvi {

Addon::Addon(TaskStore& tasks, LocalEditStore& edits, Notifier& notifier)
    : tasks(tasks),
      edits(edits),
      notifier(notifier),
      rows(tasks),
      database(tasks, edits),
      watchdog(ProgressWatchdog::OnSteadyClock()),
      desktop(DefaultLocalEditEnv()) {}

// Starts from the defaults and replaces only the watchdog, so services made with these options
// share one.
HttpServiceOptions Addon::ServiceOptions() const {
  HttpServiceOptions options = HttpService::DefaultOptions();
  options.watchdog = watchdog;
  return options;
}

}  // namespace Norvi
