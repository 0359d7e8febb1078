#include "app/desktop/backup_seam.h"

#include "app/core/log.h"

namespace vc::desktop {

// The backup to the cloud account is the next piece of the desktop edition;
// until it lands, the launcher's calls arrive here and upload nothing.
void backup_now(bool force) {
  log::get("vellumcrest.desktop")
      ->info("backup skipped: backups are not available in this version (forced={})", force);
}

}  // namespace vc::desktop
