#pragma once
// The database plan of a boot that runs its own services: leftovers of an earlier run are
// reclaimed, the runtime's payload is brought into the state root, and the private cluster is
// adopted, started or created, or found unusable.
#include <string_view>

#include "prepare/context.hpp"
#include "prepare/db_plan.hpp"
#include "prepare/reclaim.hpp"
#include "base/result.hpp"

namespace bm::prepare {

inline constexpr std::string_view kModeTarget = "brindlemoorix_desktop_lib::mode";

// Fails as a whole only when the run or tasks folder, or a payload folder, cannot be made;
// every problem that only takes the private database away is an Unavailable plan.
base::Result<DbPlan> plan_database(const ShellContext& context);

// The plan for the cluster as it stands (no creation): AlreadyRunning for a live server
// holding the data folder, else Start or Unavailable. A postmaster.pid that names a live
// process of another program is removed.
DbPlan cluster_plan(const PgLayout& pg, const ReclaimOutcome& recorded);

}  // namespace bm::prepare
