// Two cluster nodes as processes, sharing their pilots through a real redis-server, with fake
// plugins on both: one sky across nodes, and nodes and Redis coming and going.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "json.h"
#include "position_text.h"
#include "redis_server.h"
#include "fake_client.h"

using harness::FakeClient;
using harness::LogMark;
using harness::RedisServer;
using harness::ServerProcess;

namespace {

const char kTrainerPath[] = "Aircraft/General Aviation/Trainer/Trainer.acf";

// Nodes "one" and "two" on ports of their own, both on the test's Redis; alice on one and bob on
// two, each holding the other in slot 1.
class TwoNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(redis.ok());
    one = Node("one");
    two = Node("two");
    ASSERT_TRUE(one->ok() && two->ok());
    ASSERT_TRUE(one->WaitForLine("cluster: node two (*) joined", 5) &&
                two->WaitForLine("cluster: node one (*) joined", 5))
        << Tails();
    a = std::make_unique<FakeClient>(one->port(), 1111);
    b = std::make_unique<FakeClient>(two->port(), 2222);
    ASSERT_TRUE(a->Login("alice") && b->Login("bob"));
    ASSERT_TRUE(a->Announce("AAA", kTrainer) && b->Announce("BBB", kTrainer));
    ASSERT_TRUE(a->Sync() && b->Sync()) << Tails();  // logged in and announced before they fly
    Fly(*b, 2222, 47.0);
    Fly(*a, 1111, 47.1);
    ASSERT_TRUE(b->WaitLine("1|c|AAA", 5)) << Tails();
    ASSERT_TRUE(a->WaitLine("1|c|BBB", 5));
  }
  // The ends of both nodes' logs, for a failure message.
  std::string Tails() const {
    return "---- node one\n" + (one ? one->Tail() : "") + "---- node two\n" + (two ? two->Tail() : "");
  }

  // Every report is relayed, however soon it follows the last and however long a busy machine
  // held it on the way (the tests check where reports go, not how fresh they are).
  std::unique_ptr<ServerProcess> Node(const std::string &name) {
    return std::make_unique<ServerProcess>(std::vector<std::string>{
        "--port", "0", "--cluster", redis.address(), "--node-name", name, "--cluster-prefix", "test",
        "--http", "0", "--admin-token-file", tokens, "--admin-http", "127.0.0.1:0", "--max-nodes", "2",
        "--relay-rates", rates, "--max-report-age", "2", "--node-timeout", patience});
  }
  std::string patience = "3";  // seconds a silent node keeps its pilots in view
  std::string rates = "off";
  // A position from the client at lat, and the report its holder in slot 1 must get.
  std::string Fly(FakeClient &c, int id, double lat) {
    std::string pos = PositionText(id, false, lat, 8.0);
    c.SendDatagram(pos);
    return Report(1, pos);
  }
  // Sends c's position until to gets it in slot 1, as a plugin sends one every frame: the first
  // may cross before the other node's subscription to the sender has reached Redis.
  bool Reaches(FakeClient &c, int id, double lat, FakeClient &to) {
    for (int i = 0; i < 30; ++i) {
      if (to.WaitDatagram(Fly(c, id, lat), 0.1)) return true;
    }
    return false;
  }

  RedisServer redis;
  const harness::TempFolder dir;
  const std::string tokens = dir.Write("tokens", "ops 0123456789abcdef-ops\n");
  std::unique_ptr<ServerProcess> one, two;
  std::unique_ptr<FakeClient> a, b;
};

}  // namespace

TEST_F(TwoNodes, PilotsOnTwoNodesShareSlotsReportsChatAndUniqueIds) {
  // The notices came before the first report, and reports carry the sender's bytes unchanged.
  EXPECT_TRUE(b->WaitLine("1|p|" + std::string(kTrainerPath), 5));
  EXPECT_TRUE(Reaches(*a, 1111, 47.1234, *b)) << "bob on node two gets alice of node one in slot 1";
  EXPECT_TRUE(Reaches(*b, 2222, 47.01, *a));

  // What a stranger publishes on node two's positions channel is checked as what alice sends: a
  // batch from a node two does not know, junk and a position too old to be of use reach nobody; a
  // valid fresh one is relayed, in a batch cut short after it too.
  const std::string forged = PositionText(1111, false, 47.3, 8.0);
  auto entry = [](const std::string &arrival_us, const std::string &datagram) {
    return "1111 " + arrival_us + " - " + std::to_string(datagram.size()) + "\n" + datagram;
  };
  const std::string now_us = std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count());
  auto id_of = [](const ServerProcess &node, const std::string &name) {  // this run's identity, from its log
    const std::string log = node.Log(), mark = "cluster node " + name + " (";
    return log.substr(log.find(mark) + mark.size(), 16);
  };
  const std::string channel = "test:positions:" + id_of(*two, "two"), head = "Q\t" + id_of(*one, "one") + "\t-\n";
  redis.Query({"PUBLISH", channel, "Q\tstranger\t-\n" + entry(now_us, PositionText(1111, false, 47.2, 8.0))});
  redis.Query({"PUBLISH", channel, head + entry(now_us, "1111|LOC|junk")});
  redis.Query({"PUBLISH", channel, head + entry(now_us, "1111|LOC|1|2|3")});
  redis.Query({"PUBLISH", channel, head + entry("1000000", forged)});
  redis.Query({"PUBLISH", channel, head + entry(now_us, forged) + "1111 5 - 900\ncut short"});
  bool seen = false;
  for (const std::string &d : b->DatagramsUntil(Report(1, forged), 3, &seen))
    EXPECT_NE(d.substr(0, 4), "1|l|") << "relayed before the valid one: " << d;
  EXPECT_TRUE(seen);

  // Chat reaches every client of every node, once; an observer on node two sees alice.
  FakeClient tower(two->port(), 3333);
  LogMark mark = two->Mark();
  ASSERT_TRUE(tower.Login("tower") && tower.Send("3333|VOCALLSIGN|Tower|\n"));
  ASSERT_TRUE(two->WaitForLine("observer 3333 *", 5, mark));
  tower.SendDatagram(PositionText(3333, true, 47.05, 8.0));
  EXPECT_GE(tower.WaitSlotOf("AAA", 3), 1);
  // Nobody sees the observer: alice hears its chat, which crossed after it was in view, with no
  // notice of it before.
  ASSERT_TRUE(tower.Send("3333|MESSAGE|tower here\n"));
  for (const std::string &line : a->LinesUntil("0|m|*tower here", 3, &seen))
    EXPECT_EQ(line.find("|c|Tower"), std::string::npos) << line;
  EXPECT_TRUE(seen);
  ASSERT_TRUE(a->Send("1111|MESSAGE|hello | there\n"));
  for (FakeClient *c : {a.get(), b.get(), &tower}) EXPECT_TRUE(c->WaitLine("0|m|AAA: hello | there", 3));
  // Once only: alice's next line reaches bob with no second copy before it.
  ASSERT_TRUE(a->Send("1111|MESSAGE|and again\n"));
  for (const std::string &line : b->LinesUntil("0|m|AAA: and again", 3, &seen))
    EXPECT_NE(line, "0|m|AAA: hello | there") << "once only";
  EXPECT_TRUE(seen);

  // Names made up on Redis count as nodes up to --max-nodes (2 here); past it they are dropped.
  mark = one->Mark();
  for (const char *fake : {"S\tfake1\tfake1\n", "S\tfake2\tfake2\n"})
    redis.Query({"PUBLISH", "test:presence", fake});
  EXPECT_TRUE(one->WaitForLine("cluster: node fake1 (fake1) joined", 3, mark)) << one->Tail();
  EXPECT_TRUE(one->WaitForLine("cluster: presence of node fake2 (fake2) dropped: 2 other nodes*", 3, mark))
      << one->Tail();

  // Node one's feed shows the whole sky, each pilot with its node; observers are only counted. The
  // snapshot that has counted the refused node is after all of the above.
  std::string body, metrics;
  const int http = harness::HttpPort(*one);
  ASSERT_TRUE(harness::WaitForMetric(http, "skytether_cluster_nodes_refused_total", 1, &metrics)) << metrics;
  ASSERT_EQ(harness::HttpGet(http, "/v1/status.json", &body), 200);
  harness::Json feed;
  ASSERT_TRUE(harness::ParseJson(body, feed)) << body;
  EXPECT_TRUE(feed["server"]["clustered"].boolean);
  EXPECT_EQ(feed["counts"]["nodes"].number, 3);
  EXPECT_EQ(feed["counts"]["observers"].number, 1);
  ASSERT_EQ(feed["pilots"].size(), 2u) << body;
  for (const harness::Json &p : feed["pilots"].items) {
    const bool alice = p["callsign"].text == "AAA";
    EXPECT_EQ(p["callsign"].text, alice ? "AAA" : "BBB");
    EXPECT_EQ(p["node"].text, alice ? "one" : "two");
    EXPECT_EQ(p["model"].text, "Trainer");
    EXPECT_EQ(p["heading"].type, harness::Json::Number) << "bob's positions reach node one: alice holds him";
  }
  EXPECT_EQ(harness::Metric(metrics, "skytether_redis_up"), 1);
  EXPECT_EQ(harness::Metric(metrics, "skytether_cluster_nodes"), 2);
  EXPECT_EQ(harness::Metric(metrics, "skytether_cluster_nodes_refused_total"), 1);
  EXPECT_EQ(harness::Metric(metrics, "skytether_pilots{where=\"other_nodes\"}"), 1);
  EXPECT_GT(harness::Metric(metrics, "skytether_cluster_messages_total{kind=\"position\",direction=\"in\"}"), 0);
  const std::string file = dir.Write("metrics.txt", metrics);
  EXPECT_EQ(harness::RunCommand("promtool check metrics < " + file, nullptr, 60), 0) << metrics;

  // A uniqueID in use on node two cannot log in on node one.
  FakeClient twin(one->port(), 2222);
  mark = one->Mark();
  ASSERT_TRUE(twin.Login("mallory"));
  EXPECT_TRUE(twin.WaitClosed(3));
  EXPECT_TRUE(one->WaitForLine("refused login 2222 (mallory) *: uniqueID in use on another node", 3, mark))
      << one->Tail();

  // Alice logs out: bob's slot is freed as on one server, and her uniqueID is free again.
  ASSERT_TRUE(a->Send("1111|Closing Connection\n"));
  EXPECT_TRUE(b->WaitLine("1|c|BLANK", 3));
  EXPECT_TRUE(b->WaitLine("1|p|BLANK", 3));
  FakeClient again(two->port(), 1111);
  mark = two->Mark();
  ASSERT_TRUE(again.Login("alice"));
  EXPECT_TRUE(two->WaitForLine("login 1111 (alice) *", 3, mark)) << two->Tail();

  // The operator of node one kicks her there: node two closes her session.
  std::string answer;
  EXPECT_EQ(harness::HttpSend(harness::AdminPort(*one), "POST", "/v1/admin/kick",
                              "Authorization: Bearer 0123456789abcdef-ops\r\n", "id=1111", &answer),
            200);
  EXPECT_NE(answer.find("\"passed_to_other_nodes\":true,\"nodes\":["), std::string::npos) << answer;
  EXPECT_NE(answer.find("\"two\""), std::string::npos) << answer;
  EXPECT_NE(answer.find("\"not_reached\":[]"), std::string::npos) << answer;
  EXPECT_TRUE(again.WaitClosed(3)) << two->Tail();
  EXPECT_TRUE(two->WaitForLine("admin node one/ops: kick 1111*", 3, mark)) << two->Tail();
}

TEST_F(TwoNodes, RedisAndNodesComeAndGoWithoutHarmToTheOthers) {
  // Carol on node one holds alice locally: that relay must never depend on Redis.
  FakeClient c(one->port(), 3333);
  ASSERT_TRUE(c.Login("carol") && c.Announce("CCC", kTrainer));
  ASSERT_TRUE(c.Sync()) << Tails();
  Fly(c, 3333, 47.2);
  const int slot = c.WaitSlotOf("AAA", 3);
  ASSERT_GE(slot, 1);

  // Redis goes: each node says so once and serves its own pilots alone.
  const LogMark mark_one = one->Mark(), mark_two = two->Mark();
  redis.Kill();
  EXPECT_TRUE(b->WaitLine("1|c|BLANK", 6)) << "alice leaves bob's view: node one is out of reach";
  EXPECT_TRUE(a->WaitLine("1|c|BLANK", 5));
  EXPECT_TRUE(one->WaitForLine("cluster: *; serving this node's pilots alone*", 5, mark_one)) << one->Tail();
  EXPECT_TRUE(two->WaitForLine("cluster: *; serving this node's pilots alone*", 5, mark_two)) << two->Tail();
  c.Discard();
  const std::string pos = PositionText(1111, false, 47.15, 8.0);
  bool local = false;
  for (int i = 0; i < 20 && !local; ++i) {
    a->SendDatagram(pos);
    local = c.WaitDatagram(Report(slot, pos), 0.1).has_value();
  }
  EXPECT_TRUE(local) << "carol still gets alice on their own node";
  // Meanwhile one uniqueID logs in on both nodes: each can only ask itself.
  FakeClient dup1(one->port(), 4444), dup2(two->port(), 4444);
  ASSERT_TRUE(dup1.Login("dup"));
  ASSERT_TRUE(one->WaitForLine("login 4444 (dup) *", 3, mark_one));
  ASSERT_TRUE(dup2.Login("dup"));
  ASSERT_TRUE(two->WaitForLine("login 4444 (dup) *", 3, mark_two));

  // Redis is back, empty: the nodes find each other again and the slots come back.
  ASSERT_TRUE(redis.Restart());
  int slot_on_b = 0;
  for (int i = 0; i < 60 && slot_on_b == 0; ++i) {  // the nodes come back within their back-off
    Fly(*a, 1111, 47.1);
    Fly(*b, 2222, 47.0);
    slot_on_b = b->WaitSlotOf("AAA", 0.2);
  }
  ASSERT_GE(slot_on_b, 1) << Tails();
  int slot_on_a = 0;
  for (int i = 0; i < 60 && slot_on_a == 0; ++i) {  // a busy machine may take a few presences
    Fly(*b, 2222, 47.0);
    slot_on_a = a->WaitSlotOf("BBB", 0.2);
  }
  EXPECT_GE(slot_on_a, 1) << Tails();
  // The first reports may still meet nodes that are only now subscribing again.
  const std::string pos2 = PositionText(1111, false, 47.1, 8.0);
  bool relayed = false;
  for (int i = 0; i < 20 && !relayed; ++i) {
    a->SendDatagram(pos2);
    relayed = b->WaitDatagram(Report(slot_on_b, pos2), 0.2).has_value();
  }
  EXPECT_TRUE(relayed) << Tails();
  // ... and the uniqueID taken twice stays with the pilot who logged in first, whichever node
  // writes its key first.
  EXPECT_TRUE(dup2.WaitClosed(4)) << Tails();
  EXPECT_TRUE(dup1.Sync()) << "the first login stays";
  for (ServerProcess *n : {one.get(), two.get()}) {
    std::string log = n->Log();
    std::size_t lost = 0;
    for (std::size_t at = 0; (at = log.find("serving this node's pilots alone", at)) != std::string::npos;
         ++at)
      ++lost;
    EXPECT_EQ(lost, 1u) << "the outage is logged once\n" << log;
  }

  // Node two dies: node one frees its pilots' slots within a few seconds, as for a logout, and
  // bob's uniqueID is free once its key expires.
  const LogMark before_death = one->Mark();
  two->Signal(SIGKILL);
  EXPECT_TRUE(a->WaitLine("1|c|BLANK", 6)) << one->Tail();
  EXPECT_TRUE(a->WaitLine("1|p|BLANK", 5));
  EXPECT_TRUE(one->WaitForLine("cluster: node two (*) left: not heard from*", 5, before_death))
      << one->Tail();
  // An action given meanwhile does not reach node two, and the answer says so.
  std::string answer;
  EXPECT_EQ(harness::HttpSend(harness::AdminPort(*one), "POST", "/v1/admin/ban",
                              "Authorization: Bearer 0123456789abcdef-ops\r\n", "user=mallory", &answer),
            200);
  EXPECT_NE(answer.find("\"nodes\":[],\"not_reached\":[\"two\"]"), std::string::npos) << answer;
  // Its key in Redis runs out.
  bool expired = false;
  for (auto deadline = harness::After(10); !expired && harness::Clock::now() < deadline;) {
    expired = redis.Query({"EXISTS", "test:id:2222"}) == "0";
    if (!expired) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(expired) << redis.Query({"TTL", "test:id:2222"});
  FakeClient bob_again(one->port(), 2222);
  const LogMark mark = one->Mark();
  ASSERT_TRUE(bob_again.Login("bob"));
  EXPECT_TRUE(one->WaitForLine("login 2222 (bob) *", 3, mark)) << one->Tail();
  EXPECT_TRUE(one->Running());
}

// Nodes as they run by default: a node that goes silent for longer than the old 3 s (a loaded
// machine, a stopped process) keeps its pilots in the other's view, in the slots they had.
class PatientNodes : public TwoNodes {
 protected:
  PatientNodes() { patience = "10"; }
};

TEST_F(PatientNodes, ANodeSilentForSecondsKeepsItsPilotsInViewInTheirSlots) {
  // The silence under test, not a wait for anything: past the old 3 s, within the 10 s patience.
  constexpr auto kSilence = std::chrono::seconds(5);
  two->Pause();  // (not Signal, which waits for an exit that does not come)
  std::this_thread::sleep_for(kSilence);
  two->Resume();
  EXPECT_FALSE(a->WaitLine("1|c|BLANK", 1)) << "no slot freed\n" << Tails();
  EXPECT_EQ(one->Log().find("left: "), std::string::npos) << Tails();
  EXPECT_EQ(two->Log().find("serving this node's pilots alone"), std::string::npos) << Tails();
  // Still one cluster: bob's reports reach alice in the slot he had.
  EXPECT_TRUE(Reaches(*b, 2222, 47.0, *a)) << Tails();
}


// Nodes under the change rule: a position crosses only when the other node's recipients are due
// it, with its node's word on it; one they are due is never lost on the way.
class ChangeNodes : public TwoNodes {
 protected:
  ChangeNodes() { rates = "changes"; }
};

TEST_F(ChangeNodes, APositionHeldOnlyOnTheOtherNodeCrossesWhenItChanges) {
  // Alice stands still at 60 a second (x, which receivers do not place by, tells her reports
  // apart), then her gear starts to move: bob, on the other node, gets that very report first.
  std::vector<std::string> v = PositionValues(47.1, 8.0);
  auto send = [&](int frame) {
    v[0] = std::to_string(frame);
    a->SendDatagram(PositionTextFrom(1111, false, v));
    return PositionTextFrom(1111, false, v);
  };
  for (int frame = 0; frame < 60; ++frame) {
    send(frame);
    std::this_thread::sleep_for(std::chrono::milliseconds(16));  // the sender's frames
  }
  for (int g = 17; g < 27; ++g) v[g] = "0.9";
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // past the near cap (40/s) since any report
  const std::string moved = send(1000);
  for (int frame = 1001; frame < 1010; ++frame) send(frame);
  bool seen = false;
  for (const std::string &d : b->DatagramsUntil(Report(1, moved), 5, &seen))
    EXPECT_EQ(d.find("|l|1001|"), std::string::npos) << "a later one came first: " << d;
  EXPECT_TRUE(seen) << Tails();
}
