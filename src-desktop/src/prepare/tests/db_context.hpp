#pragma once
// A ShellContext for a state root of the test's own, laid out as the preparation lays it out,
// with the private cluster in root/pgdata when a PostgreSQL bin folder is given.
#include <filesystem>
#include <optional>

#include "prepare/context.hpp"

namespace bm::prepare::testing {

inline PgLayout cluster_layout(const std::filesystem::path& root, const std::filesystem::path& bin) {
  return PgLayout{bin, root / "pgdata", root / "postgres.env", root / "logs" / "postgres.log",
                  root / "logs" / "postgres-setup.log"};
}

inline ShellContext state_context(const std::filesystem::path& root,
                                  const std::filesystem::path& runtime,
                                  const std::optional<std::filesystem::path>& pg_bin) {
  ShellContext c;
  Paths& p = c.shell_paths;
  p.root = p.child_root = root;
  p.runtime = runtime;
  p.env_file = root / ".env";
  p.run_dir = root / "run";
  p.logs_dir = root / "logs";
  if (pg_bin) p.pg = cluster_layout(root, *pg_bin);
  c.child_env = {{"BRINDLEMOORIX_ROOT", root.string()},
                 {"VAULT_FILE", (root / "vault.json.enc").string()},
                 {"VAULT_KEY_FILE", (root / "vault.key").string()}};
  return c;
}

}  // namespace bm::prepare::testing
