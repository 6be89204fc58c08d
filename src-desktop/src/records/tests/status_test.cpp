/*
 * Pins the exact JSON text of a serialized shell status: key order, null against empty text, the
 * pid map and the string escapes. The default and the all-fields cases compare the whole output;
 * the others search for a fragment, so a change to an unrelated field leaves them passing.
 */
#include "records/status.hpp"

#include <gtest/gtest.h>

using namespace bm::records;

TEST(SerializeStatus, DefaultRecord) {
  EXPECT_EQ(serialize_status(ShellStatus{}),
            R"({"state":"stopped","phase":null,"message":null,"restart_count":0,"pids":{},)"
            R"("log_tail":[],"degraded":[]})");
}

// The expected db, worker, web is neither the insertion order (web, db, worker) nor alphabetical
// (db, web, worker), so sorting by name would fail here too.
TEST(SerializeStatus, PidsComeInKindOrderWhateverTheInsertionOrder) {
  ShellStatus s;
  s.state = ShellState::running;
  s.pids[ChildKind::web] = 30;
  s.pids[ChildKind::db] = 10;
  s.pids[ChildKind::worker] = 20;
  EXPECT_NE(serialize_status(s).find(R"("pids":{"db":10,"worker":20,"web":30})"), std::string::npos);

  ShellStatus only_worker;
  only_worker.pids[ChildKind::worker] = 7;
  EXPECT_NE(serialize_status(only_worker).find(R"("pids":{"worker":7})"), std::string::npos);
}

TEST(SerializeStatus, EmptyPhaseIsNotNull) {
  ShellStatus s;
  s.phase = "";
  EXPECT_NE(serialize_status(s).find(R"("phase":"","message":null)"), std::string::npos);
}

TEST(SerializeStatus, Escaping) {
  struct Case {
    std::string text, json;
  };
  const Case cases[] = {
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\path", R"("C:\\path")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x01\x1f\x0b", 3), R"("\u0001\u001f\u000b")"},
      {std::string(1, '\0'), R"("\u0000")"},
      {"a/b\x7f", "\"a/b\x7f\""},
      {"Grüße — ✓", "\"Grüße — ✓\""},
  };
  for (const auto& c : cases) {
    ShellStatus s;
    s.degraded = {c.text};
    s.log_tail = {c.text, "x"};
    auto json = serialize_status(s);
    EXPECT_NE(json.find("\"degraded\":[" + c.json + "]"), std::string::npos) << json;
    EXPECT_NE(json.find("\"log_tail\":[" + c.json + ",\"x\"]"), std::string::npos) << json;
  }
}

TEST(SerializeStatus, AllFieldsInOrder) {
  ShellStatus s{ShellState::crashed, "waiting", "Why", 6, {{ChildKind::db, 1}}, {"l1"}, {"d1", "d2"}};
  EXPECT_EQ(serialize_status(s),
            R"({"state":"crashed","phase":"waiting","message":"Why","restart_count":6,)"
            R"("pids":{"db":1},"log_tail":["l1"],"degraded":["d1","d2"]})");
}
