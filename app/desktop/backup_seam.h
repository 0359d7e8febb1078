// One backup attempt on behalf of the launcher (the final backup at quit, the
// tray's "Back up now"). Never throws; a failure is logged.
#pragma once

namespace vc::desktop {

void backup_now(bool force);

}  // namespace vc::desktop
