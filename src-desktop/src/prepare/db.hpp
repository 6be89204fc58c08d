#pragma once
// The private PostgreSQL cluster: how every PostgreSQL tool is started (program, folder,
// environment, logged runs into the setup log), and the creation of a fresh cluster with its
// random password, its port and postgres.env.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "prepare/env.hpp"
#include "prepare/paths.hpp"
#include "prepare/process.hpp"
#include "base/result.hpp"

namespace bm::prepare {

inline constexpr std::string_view kDbTarget = "brindlemoorix_desktop_lib::db";

inline constexpr std::string_view kDbUser = "brindlemoorix";
inline constexpr std::string_view kDbName = "brindlemoorix";
inline constexpr std::string_view kDbHost = "127.0.0.1";
inline constexpr std::uint16_t kFirstPgPort = 5433;
inline constexpr std::uint16_t kLastPgPort = 5482;

// bin_dir/tool run in bin_dir, with PATH = pg_tool_path(bin_dir) and LC_ALL=C over the
// application's own environment.
Command pg_tool_command(const std::filesystem::path& bin_dir, std::string_view tool);
// bin_dir, the lib folder beside it, then the process's PATH.
std::string pg_tool_path(const std::filesystem::path& bin_dir);
std::string pg_tool_path(const std::filesystem::path& bin_dir,
                         const std::optional<std::string>& process_path);
// psql -h 127.0.0.1 -p PORT -U brindlemoorix -d DATABASE -v ON_ERROR_STOP=1 -qAt; the caller
// adds "-c" and one statement. The password travels in PGPASSWORD only.
Command psql_command(const std::filesystem::path& bin_dir, std::string_view port,
                     std::string_view password, std::string_view database);

// Runs the tool with its output appended to the setup log. On failure the last lines it wrote
// there are logged (URL passwords redacted) and the error names the setup log.
base::Status run_pg_tool(Command command, std::string_view label,
                   const std::filesystem::path& setup_log);
// The message for a tool that could not be started (`error` as spawn gives it).
std::string tool_spawn_error(const std::filesystem::path& program, std::string_view error);
// The command line for the log: items holding a blank in double quotes.
std::string quote_args(const Command& command);
// PGPORT as a port number.
std::optional<std::uint16_t> pg_port(const EnvMap& values);

// Copies source into target, replacing same-named files (and links in their place) and keeping
// files only target has. A missing source is nothing to copy.
base::Status copy_payload_tree(const std::filesystem::path& source,
                         const std::filesystem::path& target);
// Replaces the file whole, with mode 0600 from its first byte; a link at the path is replaced,
// never written through.
base::Status write_private_file(const std::filesystem::path& path, std::string_view content);

// The first port from 5433 to 5482 that a listener on 127.0.0.1 can take.
std::optional<std::uint16_t> first_free_pg_port();

// postgres.pw.tmp beside postgres.env: the new cluster's password, there only while initdb runs.
std::filesystem::path password_file(const PgLayout& pg);
// Removes the password file a killed run left in the state root `root`. Called first thing at
// start: the secret must not wait in a file for the rest of the preparation.
void remove_leftover_password_file(const std::filesystem::path& root);
// For the exit sequence: ends a cluster creation under way (initdb's whole process group gets
// SIGTERM, then SIGKILL after 10 s), waits for the creation to clean up after it, and removes
// the password file. From then on no creation begins in this process. Blocks at most 15 s.
void end_cluster_creation();

// postgres.creating beside postgres.env: stands while a creation is under way, naming the data
// folder it made (device and inode).
std::filesystem::path creation_marker(const PgLayout& pg);
// A creation that an earlier start began and did not finish (the application killed during
// initdb, postgres.env not written): once no tool of that run is left, the folder it made is
// removed, with the stale password file, so that the cluster is created afresh. A data folder
// the marker does not name is never touched.
void recover_unfinished_creation(const PgLayout& pg);

// Creates the cluster in pg.data_dir: initdb with a fresh random password, the appended block
// of postgresql.conf and postgres.env. A failed initdb leaves no data folder behind; a data
// folder with anything in it is never touched.
base::Status create_cluster(const PgLayout& pg);

}  // namespace bm::prepare
