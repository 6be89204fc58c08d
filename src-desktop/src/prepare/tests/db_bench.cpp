// Runs plan_database or setup_database once on a state root, for scripts/bench/db_cluster.sh,
// which times it against the same steps done by hand with PostgreSQL's own tools.
//   prepare_db_bench plan  STATE_ROOT PG_BIN
//   prepare_db_bench setup STATE_ROOT PG_BIN RUNTIME
#include <cstdio>
#include <string>

#include "prepare/mode.hpp"
#include "prepare/schema.hpp"
#include "prepare/tests/db_context.hpp"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s plan|setup STATE_ROOT PG_BIN [RUNTIME]\n", argv[0]);
    return 64;
  }
  const std::string what = argv[1];
  const auto context =
      bm::prepare::testing::state_context(argv[2], argc > 4 ? argv[4] : argv[2], std::filesystem::path(argv[3]));
  if (what == "plan") {
    auto plan = bm::prepare::plan_database(context);
    return plan && std::holds_alternative<bm::prepare::db_plan::Start>(*plan) ? 0 : 1;
  }
  if (what == "setup") {
    const auto result = bm::prepare::setup_database(context);
    return std::holds_alternative<bm::prepare::schema_result::Done>(result) &&
                   context.degraded.get().empty()
               ? 0
               : 1;
  }
  return 64;
}
