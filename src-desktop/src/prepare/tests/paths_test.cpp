/*
 * Checks how the paths of a state root are built and how an installed PostgreSQL is found when the
 * runtime has none of its own. Small shell scripts stand for the PostgreSQL programs, in trees
 * below a temporary folder that is passed as the system root. The tests go from the parts to the
 * whole: completeness of a bin folder, version keys, candidate lists, then discover_postgres and
 * apply_discovery, which writes the result into a PgLayout and returns a message for the user. The
 * last test uses a real installation where there is one.
 */
#include "prepare/paths.hpp"

#include <gtest/gtest.h>

#include "platform/log.hpp"
#include "prepare/tests/fixture.hpp"

namespace bm::prepare {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// data_dir without a value means that no private cluster is run, and pg must then be absent
// altogether.
TEST(BuildPaths, DecidesWhetherAPrivateClusterIsRun) {
  struct Case {
    const char* what;
    EnvMap values;
    bool native;
    std::optional<std::string> data_dir;
  };
  // The rows fix the precedence. BUNDLED_PG_DATA wins even on a native install; otherwise a native
  // install or a database URL means no private cluster. An empty URL counts as unset, but a single
  // space counts as set, because the value is not trimmed.
  const Case cases[] = {
      {"default", {}, false, "/home/u/.brindlemoorix/pgdata"},
      {"own data folder beats native", {{"BUNDLED_PG_DATA", "/srv/pg"}}, true, "/srv/pg"},
      {"native install", {}, true, std::nullopt},
      {"database URL", {{"DATABASE_URL", "postgresql://h/db"}}, false, std::nullopt},
      {"empty database URL", {{"DATABASE_URL", ""}}, false, "/home/u/.brindlemoorix/pgdata"},
      {"quoted blank database URL is set", {{"DATABASE_URL", " "}}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    const Paths p = build_paths("/home/u/.brindlemoorix", "/opt/rt", c.values, c.native);
    EXPECT_EQ(p.root, "/home/u/.brindlemoorix") << c.what;
    EXPECT_EQ(p.child_root, p.root);
    EXPECT_EQ(p.env_file, "/home/u/.brindlemoorix/.env");
    EXPECT_EQ(p.run_dir, "/home/u/.brindlemoorix/run");
    EXPECT_EQ(p.logs_dir, "/home/u/.brindlemoorix/logs");
    // An ASSERT, since the lines below read through both optionals.
    ASSERT_EQ(p.pg.has_value(), c.data_dir.has_value()) << c.what;
    if (!p.pg) continue;
    EXPECT_EQ(p.pg->data_dir, *c.data_dir) << c.what;
    EXPECT_EQ(p.pg->bin_dir, "/opt/rt/pgsql/bin");
    EXPECT_EQ(p.pg->env_file, "/home/u/.brindlemoorix/postgres.env");
    EXPECT_EQ(p.pg->log_file, "/home/u/.brindlemoorix/logs/postgres.log");
    EXPECT_EQ(p.pg->setup_log, "/home/u/.brindlemoorix/logs/postgres-setup.log");
  }
}

using PgTrees = TempDir;

// A PostgreSQL installation tree: four programs (or fewer), postgres -V printing `version`
// (nothing when empty), pg_config --sharedir printing `share`.
fs::path make_install(const fs::path& bin, const std::string& version, const fs::path& share,
                      bool complete = true) {
  // Builds the programs as shell scripts that ignore their arguments, so the tests do not depend
  // on an installed PostgreSQL. With complete set to false psql is left out, which is enough to
  // make the folder unusable.
  fs::create_directories(bin);
  auto put = [&](const char* name, const std::string& body) {
    const fs::path p = bin / name;
    EXPECT_TRUE(base::files::write(p, "#!/bin/sh\n" + body, 0755).ok());
  };
  // The line has the form in which the real program answers -V. An empty version gives a program
  // that succeeds but prints nothing.
  put("postgres", version.empty() ? "exit 0\n" : "echo 'postgres (PostgreSQL) " + version + "'\n");
  put("initdb", "exit 0\n");
  put("pg_ctl", "exit 0\n");
  if (complete) put("psql", "exit 0\n");
  put("pg_config", "echo '" + share.string() + "'\n");
  return bin;
}

// Puts vector.control where PostgreSQL keeps the control files of its extensions; that file is how
// pgvector is recognised below the folder pg_config reports.
fs::path share_with_vector(const fs::path& share) {
  fs::create_directories(share / "extension");
  EXPECT_TRUE(base::files::write(share / "extension" / "vector.control", "comment='v'\n").ok());
  return share;
}

TEST_F(PgTrees, PgBinCompleteWantsFourRegularFiles) {
  const fs::path full = make_install(dir_ / "a/bin", "16.1", dir_ / "share");
  const fs::path partial = make_install(dir_ / "b/bin", "16.1", dir_ / "share", false);
  EXPECT_TRUE(pg_bin_complete(full));
  EXPECT_FALSE(pg_bin_complete(partial));
  // Three good links and a folder called psql: existing is not enough, each name has to lead to a
  // regular file. Replacing the folder by a link to the real psql makes the same bin folder
  // complete.
  fs::create_directories(dir_ / "c/bin/psql");  // a folder is not a program
  for (const char* p : {"postgres", "initdb", "pg_ctl"}) {
    fs::create_symlink(full / p, dir_ / "c/bin" / p);  // links are followed
  }
  EXPECT_FALSE(pg_bin_complete(dir_ / "c/bin"));
  fs::remove(dir_ / "c/bin/psql");
  fs::create_symlink(full / "psql", dir_ / "c/bin/psql");
  EXPECT_TRUE(pg_bin_complete(dir_ / "c/bin"));
}

// The folder named by BUNDLED_PG_DIR is taken when its bin holds the programs. An empty bin falls
// back to the runtime's own folder instead of yielding a path that cannot work.
TEST_F(PgTrees, BundledPgDirNeedsItsPostgres) {
  make_install(dir_ / "pg/bin", "16", dir_ / "s");
  fs::create_directories(dir_ / "empty/bin");
  EXPECT_EQ(build_paths("/r", "/rt", {{"BUNDLED_PG_DIR", (dir_ / "pg").string()}}, false).pg->bin_dir,
            dir_ / "pg/bin");
  EXPECT_EQ(
      build_paths("/r", "/rt", {{"BUNDLED_PG_DIR", (dir_ / "empty").string()}}, false).pg->bin_dir,
      "/rt/pgsql/bin");
}

TEST(VersionNumbers, ReadsEveryRunOfDigits) {
  struct Case {
    const char* name;
    const char* prefix;
    std::optional<VersionKey> key;
  };
  // A prefix that does not match gives no key at all, while "latest" matches the empty prefix and
  // gives an empty one. Every run of digits counts, so 9.6-beta3 becomes 9, 6, 3. A run too large
  // for the number type is skipped, which leaves 1 of 99999999999.1.
  const Case cases[] = {
      {"16.2", "", VersionKey{16, 2}},
      {"pgsql-15", "pgsql-", VersionKey{15}},
      {"postgresql15", "postgresql", VersionKey{15}},
      {"postgresql-9.6-beta3", "postgresql", VersionKey{9, 6, 3}},
      {"latest", "", VersionKey{}},
      {"99999999999.1", "", VersionKey{1}},
      {"pgsql15", "pgsql-", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = version_numbers(fs::path("/base") / c.name, c.prefix);
    ASSERT_EQ(got.has_value(), c.key.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->first, *c.key) << c.name;
    // The folder returned is the bin below the version folder, and it need not exist at this
    // point.
    EXPECT_EQ(got->second, fs::path("/base") / c.name / "bin");
  }
}

TEST_F(PgTrees, VersionedDirsComeNewestFirst) {
  // Keys compare as numbers: 16.2, 16, 13, 9.6. Sorted as text, 9.6 would come first.
  for (const char* v : {"13", "9.6", "16", "16.2"}) fs::create_directories(dir_ / "pg" / v);
  fs::create_directories(dir_ / "usr/pgsql-14");
  // lib lacks the pgsql- prefix and must not become a candidate.
  fs::create_directories(dir_ / "usr/lib");
  Candidates list;
  // Each call appends its own sorted group, so pgsql-14 stays behind 9.6 from the earlier folder.
  // A missing folder adds nothing and is no error.
  versioned_dirs(dir_ / "pg", "", list);
  versioned_dirs(dir_ / "usr", "pgsql-", list);
  versioned_dirs(dir_ / "missing", "", list);
  const Candidates want = {dir_ / "pg/16.2/bin", dir_ / "pg/16/bin", dir_ / "pg/13/bin",
                           dir_ / "pg/9.6/bin", dir_ / "usr/pgsql-14/bin"};
  EXPECT_EQ(list, want);
}

// The empty piece between two colons stays in the list as an empty path and is not dropped or
// joined with a neighbour.
TEST(PathDirs, KeepsEmptyPieces) {
  Candidates list;
  path_dirs("/a::/b", list);
  EXPECT_EQ(list, (Candidates{"/a", "", "/b"}));
}

TEST_F(PgTrees, LinkedCandidatesCountOnceAtTheFirstPlace) {
  const fs::path real = make_install(dir_ / "real/bin", "16", dir_ / "s");
  const fs::path partial = make_install(dir_ / "partial/bin", "16", dir_ / "s", false);
  // A PATH folder of links to the real installation.
  fs::create_directories(dir_ / "links");
  for (const char* p : {"postgres", "initdb", "pg_ctl", "psql"}) {
    fs::create_symlink(real / p, dir_ / "links" / p);
  }
  // seen is shared by both calls and remembers the real folder behind a candidate. The links
  // folder leads to the real installation, so that folder is the first result, and when it comes
  // up itself in the second call it is passed over.
  std::set<fs::path> seen;
  Candidates list = {partial, dir_ / "links", real, dir_ / "nowhere"};
  EXPECT_EQ(find_pg_candidate(list, seen), real);
  EXPECT_EQ(find_pg_candidate(list, seen), std::nullopt);  // real itself was yielded already
  // Candidates are taken off the list as they are examined, so a caller can go on with what
  // remains.
  EXPECT_TRUE(list.empty());
}

// PostgreSQL trees below a fake system root, and a data folder.
class Discovery : public TempDir {
 protected:
  // bin_dir names a runtime folder that is never created, the situation in which an installed
  // PostgreSQL is needed. Without pg_version there is no PG_VERSION file, as for a database that
  // has not been set up.
  PgLayout layout(std::optional<std::string> pg_version) {
    PgLayout pg;
    pg.data_dir = dir_ / "pgdata";
    pg.bin_dir = dir_ / "runtime/pgsql/bin";
    fs::create_directories(pg.data_dir);
    if (pg_version) write("pgdata/PG_VERSION", *pg_version + "\n");
    return pg;
  }
  // The versioned layout of Debian, placed below the fake system root.
  fs::path lib(const std::string& v) { return dir_ / "sys/usr/lib/postgresql" / v / "bin"; }
  fs::path sys() { return dir_ / "sys"; }
};

// No existing database ties the choice to a version, so having pgvector outweighs being newer: 13
// is taken although 16 comes earlier in the order.
TEST_F(Discovery, WithoutPgVersionThePgvectorOneWins) {
  const fs::path vector_share = share_with_vector(dir_ / "share-v");
  make_install(lib("16"), "16.4", dir_ / "share-plain");
  make_install(lib("13"), "13.9", vector_share);
  make_install(lib("9.6"), "9.6.1", dir_ / "share-plain");
  const auto got = discover_postgres(layout(std::nullopt), std::nullopt, std::nullopt, sys());
  // The second field says whether pgvector was found for the chosen folder.
  EXPECT_EQ(got, PgDiscovery(discovery::Found{lib("13"), true}));
  // A PG_VERSION that is not text is no version either (no mismatch).
  const auto unreadable = discover_postgres(layout("\xFF"), std::nullopt, std::nullopt, sys());
  EXPECT_EQ(unreadable, PgDiscovery(discovery::Found{lib("13"), true}));
}

// 17 would come first but lacks psql, so 16 is taken, with the flag false because neither of the
// others has pgvector.
TEST_F(Discovery, WithoutPgvectorTheFirstEligibleIsTaken) {
  make_install(lib("16"), "16.4", dir_ / "s");
  make_install(lib("13"), "13.9", dir_ / "s");
  // An incomplete newer tree is skipped.
  make_install(lib("17"), "17.0", dir_ / "s", false);
  const auto got = discover_postgres(layout(std::nullopt), std::nullopt, std::nullopt, sys());
  EXPECT_EQ(got, PgDiscovery(discovery::Found{lib("16"), false}));
}

// The database was made with 16, so 16.2 and 16 are eligible and the one with pgvector wins over
// the newer one. 15 has pgvector too, but it cannot open this database and is left out.
TEST_F(Discovery, MatchingVersionsPreferPgvector) {
  const fs::path vector_share = share_with_vector(dir_ / "share-v");
  make_install(lib("16.2"), "16.2", dir_ / "s");
  make_install(lib("16"), "16.1", vector_share);
  make_install(lib("15"), "15.3", vector_share);
  const auto got = discover_postgres(layout("16"), std::nullopt, std::nullopt, sys());
  EXPECT_EQ(got, PgDiscovery(discovery::Found{lib("16"), true}));
}

TEST_F(Discovery, MismatchListsTheVersionsInTheOrderFound) {
  // 17 and 16 are installed and the database needs 15. PATH adds a 16.1, which has the major
  // version 16 like the 16.4 before it, so the list is 17, 16.
  make_install(lib("16"), "16.4", dir_ / "s");
  make_install(lib("17"), "17.2", dir_ / "s");
  // The same version again, reached through PATH, is listed once.
  make_install(dir_ / "other/bin", "16.1", dir_ / "s");
  PgLayout pg = layout("15");
  const auto got =
      discover_postgres(pg, (dir_ / "other/bin").string(), std::nullopt, sys());
  EXPECT_EQ(got, PgDiscovery(discovery::Mismatch{"15", {"17", "16"}}));
  // A mismatch yields a message and must leave bin_dir alone, since none of the versions found can
  // be used.
  const auto message = apply_discovery(pg, got);
  ASSERT_TRUE(message);
  EXPECT_EQ(*message, "Your database in " + pg.data_dir.string() +
                          " was created with PostgreSQL 15, but only PostgreSQL 17, 16 is "
                          "installed. Install PostgreSQL 15 with pgvector (macOS: `brew install "
                          "postgresql@15 pgvector`), then restart Brindlemoorix.");
  EXPECT_EQ(pg.bin_dir, dir_ / "runtime/pgsql/bin");  // unchanged
}

// The program runs but prints no version, so it cannot be matched with 15 and adds nothing to the
// list; the message then speaks of an unknown version instead of showing an empty list.
TEST_F(Discovery, SilentPostgresGivesAnUnknownVersion) {
  make_install(lib("16"), "", dir_ / "s");
  PgLayout pg = layout("15");
  const auto got = discover_postgres(pg, std::nullopt, std::nullopt, sys());
  EXPECT_EQ(got, PgDiscovery(discovery::Mismatch{"15", {}}));
  EXPECT_NE(apply_discovery(pg, got)->find("but only PostgreSQL of an unknown version is installed"),
            std::string::npos);
}

// An empty PATH and a folder that does not exist must be harmless. With nothing found there is no
// message, no log line and no change to report here.
TEST_F(Discovery, NothingAnywhereIsNotFound) {
  log::Capture capture;
  PgLayout pg = layout(std::nullopt);
  const auto got = discover_postgres(pg, std::string(""), (dir_ / "nope").string(), sys());
  EXPECT_EQ(got, PgDiscovery(discovery::NotFound{}));
  EXPECT_EQ(apply_discovery(pg, got), std::nullopt);
  EXPECT_TRUE(capture.messages().empty());
}

TEST_F(Discovery, FoundReplacesTheBinFolderAndExplains) {
  // Made before the call, so that the log line written by apply_discovery is captured.
  log::Capture capture;
  PgLayout pg = layout(std::nullopt);
  const fs::path old_bin = pg.bin_dir;
  // The folder is replaced even though pgvector is missing; the returned message is what tells the
  // user that the database cannot be set up yet.
  const auto message = apply_discovery(pg, discovery::Found{dir_ / "x/bin", false});
  EXPECT_EQ(pg.bin_dir, dir_ / "x/bin");
  EXPECT_TRUE(capture.contains("[Db] No bundled PostgreSQL in " + old_bin.string() +
                               "; using the installed one in " + (dir_ / "x/bin").string()));
  ASSERT_TRUE(message);
  EXPECT_EQ(*message, "The PostgreSQL in " + (dir_ / "x/bin").string() +
                          " has no pgvector extension, so the database cannot be set up. Install "
                          "pgvector for it (macOS: `brew install pgvector`), then restart "
                          "Brindlemoorix.");
  // With pgvector there is nothing to tell the user, so no message comes back.
  EXPECT_FALSE(apply_discovery(pg, discovery::Found{dir_ / "y/bin", true}));
}

TEST_F(Discovery, HangingToolIsBoundedAndLogged) {
  log::Capture capture;
  const fs::path bin = make_install(lib("16"), "16.4", dir_ / "s");
  // The exec makes sleep take over the shell's process, so ending that one process ends the sleep
  // too. Its 30 seconds are well past the limit of 10, so this test takes about ten seconds.
  write(bin / "postgres", "#!/bin/sh\nexec sleep 30\n", 0755);
  EXPECT_EQ(postgres_version(bin), std::nullopt);
  EXPECT_TRUE(capture.contains("[Db] " + (bin / "postgres").string() +
                               ": did not finish within 10s"));
}

TEST(DebianPostgres, DiscoveryFindsTheInstalledCluster) {
  const fs::path debian = "/usr/lib/postgresql/15/bin";
  // Depends on the machine, so it is skipped where this folder is incomplete.
  if (!pg_bin_complete(debian)) GTEST_SKIP() << "postgresql-15 is not installed";
  EXPECT_EQ(postgres_version(debian), "15");
  EXPECT_TRUE(version_matches("15", debian));
  EXPECT_FALSE(version_matches("16", debian));
  PgLayout pg;
  // A data folder that does not exist has no PG_VERSION, so the choice is not tied to a version.
  pg.data_dir = "/nonexistent/pgdata";
  // The system root is left at its default here, unlike in the tests with a fake tree.
  const auto got = discover_postgres(pg, std::nullopt, std::nullopt);
  const auto* found = std::get_if<discovery::Found>(&got);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->bin_dir, debian);
  // The expected flag is read from the machine, so the test holds with and without pgvector
  // installed.
  EXPECT_EQ(found->has_pgvector,
            regular_file_at("/usr/share/postgresql/15/extension/vector.control"));
}

}  // namespace
}  // namespace bm::prepare
