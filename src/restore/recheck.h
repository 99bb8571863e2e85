// The re-check of a recorded run: the stored copy is still there with its size and tag, and the run's
// staging file, when it is still on this machine, restores.
#pragma once

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "history/run_record.h"

namespace tarnwell::restore {

Status Recheck(const Context& ctx, const config::File& cfg, const history::RunRecord& rec, std::shared_ptr<Clock> clock);

}  // namespace tarnwell::restore
