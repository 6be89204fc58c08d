#pragma once
// The open-files limit. The usual desktop soft limit of 1024 is small for a process that serves
// local connections beside its toolkit, its children's pipes and its database connections; the
// hard limit is what the system grants it. The programs we start get back the soft limit they
// would have had without us (spawn.hpp): some still watch descriptors with select(), which
// cannot go above 1023.
#include <sys/resource.h>

#include <cstdint>
#include <optional>

namespace bm::platform {

// Raises the soft open-files limit to the hard limit and remembers the soft limit found. Once,
// at the start of the process; later calls change nothing. A refusal keeps the limit as it was.
void raise_open_files_limit();

// The soft open-files limit in force.
std::uint64_t open_files_limit();

// The soft limit a started program gets: the one found before the raise; none without a raise.
std::optional<rlim_t> started_programs_open_files_limit();

}  // namespace bm::platform
