// Runs plan_database or setup_database once on a state root, for scripts/bench/db_cluster.sh,
// which times it against the same steps done by hand with PostgreSQL's own tools.
//   prepare_db_bench plan  STATE_ROOT PG_BIN
//   prepare_db_bench setup STATE_ROOT PG_BIN RUNTIME
#include <cstdio>
#include <string>

#include "prepare/mode.hpp"
#include "prepare/schema.hpp"

namespace {

bm::prepare::ShellContext context_for(const std::filesystem::path& root,
                                      const std::filesystem::path& bin,
                                      const std::filesystem::path& runtime) {
  bm::prepare::ShellContext c;
  auto& p = c.shell_paths;
  p.root = p.child_root = root;
  p.runtime = runtime;
  p.env_file = root / ".env";
  p.run_dir = root / "run";
  p.logs_dir = root / "logs";
  p.pg = bm::prepare::PgLayout{bin, root / "pgdata", root / "postgres.env",
                               root / "logs" / "postgres.log", root / "logs" / "postgres-setup.log"};
  c.child_env = {{"BRINDLEMOORIX_ROOT", root.string()},
                 {"VAULT_FILE", (root / "vault.json.enc").string()},
                 {"VAULT_KEY_FILE", (root / "vault.key").string()}};
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s plan|setup STATE_ROOT PG_BIN [RUNTIME]\n", argv[0]);
    return 64;
  }
  const std::string what = argv[1];
  const auto context = context_for(argv[2], argv[3], argc > 4 ? argv[4] : argv[2]);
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
