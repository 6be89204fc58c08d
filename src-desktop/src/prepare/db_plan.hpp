#pragma once
// What to do about the private PostgreSQL cluster in this boot.
#include <cstdint>
#include <string>
#include <variant>

namespace bm::prepare {

namespace db_plan {
// No PgLayout: a database named in .env or the secrets store, or the native install's.
struct NoPrivateCluster {
  bool operator==(const NoPrivateCluster&) const = default;
};
// A live server already holds the data folder; `ours` when an earlier run of this app
// started it.
struct AlreadyRunning {
  std::uint32_t pid = 0;
  bool ours = false;
  bool operator==(const AlreadyRunning&) const = default;
};
// The supervisor starts the server; `fresh` when the cluster was created by this boot.
struct Start {
  bool fresh = false;
  bool operator==(const Start&) const = default;
};
// The private database cannot be used; the boot goes on without it.
struct Unavailable {
  std::string message;
  bool operator==(const Unavailable&) const = default;
};
}  // namespace db_plan

using DbPlan = std::variant<db_plan::NoPrivateCluster, db_plan::AlreadyRunning, db_plan::Start,
                            db_plan::Unavailable>;

}  // namespace bm::prepare
