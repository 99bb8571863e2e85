// The bridge's table: every method of the service the pages call, by name.
#pragma once

#include "app/service.h"
#include "gui/bridge.h"

namespace tarnwell::gui {

// The table holds a reference to svc, which must outlive it.
MethodTable Methods(app::Service& svc);
// The bridge's downloads of stored copies, through svc.
DownloadFunc Downloads(app::Service& svc);

}  // namespace tarnwell::gui
