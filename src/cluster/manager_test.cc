/*
 * Exercises node and token administration through a Manager on top of a store and a clock that the
 * tests control. Most tests follow one path: issue a token or register a worker, change something,
 * then compare what the manager answers with what Stored() reads back. Advance() places the clock
 * right at the limits, since several of them differ by a single millisecond. FailNextWrite()
 * forces the undo paths, where memory must look as it did before the call. Expected refusals are
 * compared by their message text, so rewording an error breaks these tests.
 */
#include "src/cluster/manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/cluster/manager_test_util.h"
#include "src/store/errors.h"

namespace quorvane::cluster {
namespace {

using ManagerTest = ClusterTest;

// Two things are pinned: the ID is 48 lower-case hex characters, and it is stored at creation, so
// a second start loads it instead of making another.
TEST_F(ManagerTest, FreshStoreGetsAnIdentityThatARestartKeeps) {
  const std::string id = manager_->ID();
  ASSERT_EQ(id.size(), 48u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(Stored().id, id);
  Restart();
  EXPECT_EQ(manager_->ID(), id);
}

// The stored text breaks off after the key. The start has to fail, because treating it like an
// empty store would replace the cluster's identity and nodes.
TEST_F(ManagerTest, UnreadableStateRefusesTheStart) {
  ASSERT_TRUE(store_->SetSetting(kStateKey, "{\"ID\":").ok());
  base::Result<std::unique_ptr<Manager>> m = NewManager(store_.get(), clock_);
  EXPECT_FALSE(m.ok());
}

TEST_F(ManagerTest, JoinTokensAreBoundedByTheLiveOnes) {
  // Call the time of these 99 tokens T. The hundredth follows at T+1, so the two groups expire one
  // millisecond apart.
  for (int i = 0; i < 99; ++i) ASSERT_TRUE(manager_->JoinToken().ok());
  Advance(1);
  base::Result<IssuedToken> last = manager_->JoinToken();
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last->until, Now() + kJoinTokenMillis);
  EXPECT_EQ(last->token.size(), 48u);

  // With 100 live tokens the limit is reached, so the next one is refused and the stored list
  // stays at 100.
  base::Result<IssuedToken> refused = manager_->JoinToken();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "加入凭证过多，请等待过期");
  EXPECT_EQ(Stored().tokens.size(), 100u);

  // The first 99 end at the 600000th millisecond after their issue.
  Advance(kJoinTokenMillis - 2);
  // The clock is now at T+599999. The first 99 end at T+600000, so all 100 still count.
  EXPECT_FALSE(manager_->JoinToken().ok()) << "still live one ms before";
  Advance(1);
  ASSERT_TRUE(manager_->JoinToken().ok());
  const State stored = Stored();
  // At T+600000 the 99 are gone, while the hundredth lives one millisecond longer. It and the new
  // token make two.
  ASSERT_EQ(stored.tokens.size(), 2u) << "expired tokens are pruned";
  for (const JoinTokenRecord& t : stored.tokens) {
    EXPECT_EQ(t.hash.size(), 64u);
    EXPECT_TRUE(t.used_by.empty());
  }
  // Pruning keeps the order and a new token goes to the end, so the survivor comes first.
  EXPECT_EQ(stored.tokens[0].hash, Hash(last->token));
}

TEST_F(ManagerTest, JoinChecksTheWorkerIdentity) {
  struct Case {
    const char* label;
    std::string id;
    std::string name;
    bool ok;
  };
  // The limits count bytes and are inclusive: 64 for the ID and 128 for the name, with one case on
  // either side of both. An empty name is allowed, an empty ID is not.
  const Case cases[] = {
      {"empty id", "", "n", false},
      {"65-byte id", std::string(65, 'a'), "n", false},
      {"129-byte name", "w1", std::string(129, 'n'), false},
      {"64-byte id and empty name", std::string(64, 'b'), "", true},
      {"128-byte name", "w2", std::string(128, 'n'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A token per case, so a refusal can come only from the identity and not from a token that an
    // earlier case used up.
    base::Result<IssuedToken> token = manager_->JoinToken();
    ASSERT_TRUE(token.ok());
    base::Result<Identity> got = manager_->Join(c.id, c.name, token->token, "");
    EXPECT_EQ(got.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(got.error().message(), "Worker 身份无效");
    } else {
      EXPECT_EQ(got->id, c.id);
      EXPECT_EQ(got->manager_id, manager_->ID());
      EXPECT_EQ(got->credential.size(), 48u);
    }
  }
}

TEST_F(ManagerTest, ATokenJoinsOneWorkerOnce) {
  base::Result<IssuedToken> token = manager_->JoinToken();
  ASSERT_TRUE(token.ok());
  base::Result<Identity> first = manager_->Join("w1", "one", token->token, "h");
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(manager_->Authenticate("w1", first->credential));

  // The token is still live, but its used_by names w1, so a different ID cannot join with it.
  base::Result<Identity> other = manager_->Join("w2", "two", token->token, "h");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message(), "加入凭证无效或已过期");

  // A random string that was never issued gets the same message as a used token, so the answer
  // does not tell the two apart.
  base::Result<Identity> unknown = manager_->Join("w3", "", RandomID(), "h");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "加入凭证无效或已过期");

  const State stored = Stored();
  EXPECT_EQ(stored.tokens.at(0).used_by, "w1");
  const SavedNode& saved = stored.nodes.at("w1");
  EXPECT_EQ(saved.node.name, "one");
  EXPECT_EQ(saved.node.hostname, "h");
  EXPECT_TRUE(saved.node.assign);
  // The token's digest is kept on the node as well as in the token list; a repeated join is
  // checked against both.
  EXPECT_EQ(saved.join_hash, Hash(token->token));
  EXPECT_EQ(saved.credential, Hash(first->credential));
  // Neither secret is kept in the clear.
  base::Result<std::string> text = store_->Setting(kStateKey);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->find(token->token), std::string::npos);
  EXPECT_EQ(text->find(first->credential), std::string::npos);
}

TEST_F(ManagerTest, ATokenExpiresAfterTenMinutes) {
  struct Case {
    const char* label;
    int64_t after;
    bool ok;
  };
  // The end itself is already too late: 599999 ms after issue the token works, at 600000 ms it
  // does not.
  const Case cases[] = {
      {"one ms before the end", kJoinTokenMillis - 1, true},
      {"at the end", kJoinTokenMillis, false},
  };
  // Gives each case a new worker ID. A reused one would be handled as a repeated join and fail
  // with a different message.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    base::Result<IssuedToken> token = manager_->JoinToken();
    ASSERT_TRUE(token.ok());
    Advance(c.after);
    base::Result<Identity> got =
        manager_->Join("w" + std::to_string(++n), "", token->token, "");
    EXPECT_EQ(got.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(got.error().message(), "加入凭证无效或已过期");
    }
  }
}

TEST_F(ManagerTest, ARepeatedJoinBeforeTheFirstSyncGetsAFreshCredential) {
  base::Result<IssuedToken> token = manager_->JoinToken();
  ASSERT_TRUE(token.ok());
  base::Result<Identity> first = manager_->Join("w1", "one", token->token, "h");
  ASSERT_TRUE(first.ok());
  Advance(1000);
  // The repeat passes another name and hostname on purpose. Only the credential may change; the
  // node checks below expect "one" and "h" from the first call.
  base::Result<Identity> again =
      manager_->Join("w1", "renamed", token->token, "other");
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->id, "w1");
  EXPECT_EQ(again->manager_id, manager_->ID());
  // The credential of the lost answer is replaced, not read back.
  EXPECT_NE(again->credential, first->credential);
  EXPECT_FALSE(manager_->Authenticate("w1", first->credential));
  EXPECT_TRUE(manager_->Authenticate("w1", again->credential));
  const Node n = NodeOf("w1");
  EXPECT_EQ(n.name, "one");
  EXPECT_EQ(n.hostname, "h");

  // The first accepted sync ends the join.
  FakeWorker w;
  w.identity = *again;
  ASSERT_TRUE(Sync(w).ok());
  // The token itself has not expired, so the refusal shows that the sync closed the repeat path,
  // not the clock.
  base::Result<Identity> late = manager_->Join("w1", "one", token->token, "h");
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "Worker 身份已使用或撤销");
}

TEST_F(ManagerTest, ARepeatedJoinIsRefusedUnlessItsTokenStillLives) {
  base::Result<IssuedToken> token = manager_->JoinToken();
  base::Result<IssuedToken> another = manager_->JoinToken();
  ASSERT_TRUE(token.ok() && another.ok());
  ASSERT_TRUE(manager_->Join("w1", "", token->token, "").ok());
  LocalWorker("local");

  struct Case {
    const char* label;
    const char* id;
    std::string token;
  };
  // The first case presents a token that is live but did not create w1. In the second the ID is
  // known but local, and a local node cannot be taken over by joining.
  const Case cases[] = {
      {"another live token", "w1", another->token},
      {"the local worker's ID", "local", token->token},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    base::Result<Identity> got = manager_->Join(c.id, "", c.token, "");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "Worker 身份已使用或撤销");
  }
  // Now the right token for w1 has expired. The message is the one for a used identity, not the
  // one for a bad token, because a known ID is decided before the search for an unused token.
  Advance(kJoinTokenMillis);
  base::Result<Identity> expired = manager_->Join("w1", "", token->token, "");
  ASSERT_FALSE(expired.ok());
  EXPECT_EQ(expired.error().message(), "Worker 身份已使用或撤销");
}

TEST_F(ManagerTest, JoinAndTokenIssueUndoTheirChangeWhenTheWriteFails) {
  FailNextWrite();
  EXPECT_FALSE(manager_->JoinToken().ok());
  Restart();
  base::Result<IssuedToken> token = manager_->JoinToken();
  ASSERT_TRUE(token.ok());
  FailNextWrite();
  EXPECT_FALSE(manager_->Join("w1", "", token->token, "").ok());
  // Looks at the manager's memory right after the failed write; the check after Restart() looks at
  // the store. Both must be without the node.
  EXPECT_TRUE(manager_->Nodes().empty());
  Restart();
  EXPECT_TRUE(Stored().nodes.empty());
  // The token was never consumed.
  EXPECT_TRUE(manager_->Join("w1", "", token->token, "").ok());
}

TEST_F(ManagerTest, TheLocalWorkerIsOneAndGetsANewCredentialAtEveryStart) {
  base::Result<Identity> first = manager_->Local("local", "本机");
  ASSERT_TRUE(first.ok());
  // The second call offers a new name, which is ignored for an existing local node; only the
  // credential is replaced.
  base::Result<Identity> second = manager_->Local("local", "renamed");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->manager_id, manager_->ID());
  EXPECT_NE(second->credential, first->credential);
  EXPECT_FALSE(manager_->Authenticate("local", first->credential));
  EXPECT_TRUE(manager_->Authenticate("local", second->credential));
  const Node n = NodeOf("local");
  EXPECT_EQ(n.name, "本机");
  EXPECT_TRUE(n.local);
  EXPECT_TRUE(n.assign);
  // A local worker did not come in through a token, so no token digest is recorded for it.
  EXPECT_TRUE(Stored().nodes.at("local").join_hash.empty());

  Joined("remote");
  struct Case {
    const char* label;
    const char* id;
    const char* error;
  };
  // The first ID exists but is not local. The second does not exist, and is refused because
  // another local node is in place.
  const Case cases[] = {
      {"a joined remote ID", "remote", "本机 Worker 身份不能复用远端节点"},
      {"a second local ID", "local2",
       "仅允许一个本机 Worker，请恢复原数据目录"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    base::Result<Identity> got = manager_->Local(c.id, "");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST_F(ManagerTest, ARevokedLocalWorkerStaysRevoked) {
  // The state is written by hand because Remove refuses local nodes, so no call to it could
  // produce a removed one.
  State state;
  state.id = RandomID();
  state.nodes["local"].node =
      Node{.id = "local", .local = true, .removed = true};
  base::Result<std::string> text = MarshalJson(state);
  ASSERT_TRUE(text.ok());
  ASSERT_TRUE(store_->SetSetting(kStateKey, *text).ok());
  StartManager();
  // The check for a second local node skips this ID, so the answer is the one for a revoked
  // identity.
  base::Result<Identity> got = manager_->Local("local", "");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "本机 Worker 身份已撤销");
  // A removed local node no longer blocks a new one.
  EXPECT_TRUE(manager_->Local("local2", "").ok());
}

TEST_F(ManagerTest, LocalUndoesItsChangeWhenTheWriteFails) {
  // This failure happens while the node is being created, so undoing it means erasing the entry.
  FailNextWrite();
  EXPECT_FALSE(manager_->Local("local", "").ok());
  EXPECT_TRUE(manager_->Nodes().empty());
  Restart();
  base::Result<Identity> first = manager_->Local("local", "");
  ASSERT_TRUE(first.ok());
  FailNextWrite();
  EXPECT_FALSE(manager_->Local("local", "").ok());
  // Here the node already existed, so undoing means restoring its record. The first credential
  // must work again, since the caller never received the second.
  EXPECT_TRUE(manager_->Authenticate("local", first->credential));
}

TEST_F(ManagerTest, AuthenticateAcceptsOnlyTheCurrentCredential) {
  FakeWorker w = Joined("w1");
  FakeWorker gone = Joined("gone");
  ASSERT_TRUE(manager_->Remove("gone", true).ok());
  struct Case {
    const char* label;
    const char* id;
    std::string credential;
    bool ok;
  };
  // Most cases change one thing about a valid pair. Presenting the stored digest fails because a
  // presented secret is hashed before the comparison, so reading the state does not give a usable
  // credential.
  const Case cases[] = {
      {"current", "w1", w.identity.credential, true},
      {"unknown node", "w9", w.identity.credential, false},
      {"another node's", "w1", gone.identity.credential, false},
      {"empty", "w1", "", false},
      {"the digest itself", "w1", Hash(w.identity.credential), false},
      {"removed node", "gone", gone.identity.credential, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(manager_->Authenticate(c.id, c.credential), c.ok);
  }
}

TEST_F(ManagerTest, NodesAreOnlineForLessThanFifteenSeconds) {
  FakeWorker w = Joined("w1");
  ASSERT_TRUE(Sync(w).ok());
  struct Case {
    const char* label;
    int64_t step;
    bool online;
  };
  // The steps add up: 0, then 14999, then one more to reach 15000, where the node goes offline.
  // `ready` moves with `online` here because nothing else holds it back.
  const Case cases[] = {
      {"seen now", 0, true},
      {"seen 14999 ms ago", 14999, true},
      {"seen 15000 ms ago", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Advance(c.step);
    const Node n = NodeOf("w1");
    EXPECT_EQ(n.online, c.online);
    EXPECT_EQ(n.ready, c.online);
  }
  // A node that joined but has not synced has not been seen, so joining alone does not make it
  // online.
  Joined("never-synced");
  EXPECT_FALSE(NodeOf("never-synced").online);
}

TEST_F(ManagerTest, NodesShowStoppedDrainingAndMaskedCursors) {
  // The ID prefixes run against the expected order: sorting by ID alone would put z-local last,
  // yet it must come first because it is local.
  FakeWorker stopped = Joined("b-stopped");
  stopped.report.stopped = true;
  ASSERT_TRUE(Sync(stopped).ok());
  FakeWorker draining = Joined("a-draining");
  draining.report.cursors["f1"] =
      Cursor{.epoch = 2, .identity = "i", .value = "page=7"};
  ASSERT_TRUE(Sync(draining).ok());
  ASSERT_TRUE(manager_->Drain("a-draining").ok());
  LocalWorker("z-local");

  const std::vector<Node> nodes = manager_->Nodes();
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0].id, "z-local");
  EXPECT_EQ(nodes[1].id, "a-draining");
  EXPECT_EQ(nodes[2].id, "b-stopped");
  EXPECT_FALSE(nodes[2].online) << "a final report is offline at once";
  EXPECT_TRUE(nodes[1].online);
  EXPECT_FALSE(nodes[1].ready) << "draining";
  EXPECT_EQ(nodes[1].report.cursors.at("f1"),
            (Cursor{.epoch = 2, .identity = "i", .value = "********"}));
  // The stored cursor keeps its real value. The mask belongs to the copy that Nodes() returns, and
  // writing it back would destroy the position a worker hands over.
  EXPECT_EQ(Stored().nodes.at("a-draining").node.report.cursors.at("f1").value,
            "page=7");
}

TEST_F(ManagerTest, EditSetsNameLabelsAndAssign) {
  Joined("w1");
  std::map<std::string, std::string> labels32;
  for (int i = 0; i < 32; ++i) labels32["k" + std::to_string(i)] = "v";
  std::map<std::string, std::string> labels33 = labels32;
  labels33["k32"] = "v";
  struct Case {
    const char* label;
    std::string name;
    std::map<std::string, std::string> labels;
    std::optional<bool> assign;
    const char* error;  // nullptr: accepted
    bool assign_after;
  };
  // The cases run in order against one node, so `assign` carries over: switched off, left off when
  // not given, still off after two refusals that asked for on, and finally on.
  const Case cases[] = {
      {"32 labels and assign off", "n", labels32, false, nullptr, false},
      {"without assign it stays", "m", {}, std::nullopt, nullptr, false},
      {"33 labels", "n", labels33, true, "名称或标签过长", false},
      {"129-byte name",
       std::string(129, 'x'),
       {},
       true,
       "名称或标签过长",
       false},
      {"assign on again", "n", {{"a", "b"}}, true, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Node before = NodeOf("w1");
    base::Error err = manager_->Edit("w1", c.name, c.labels, c.assign);
    const Node after = NodeOf("w1");
    if (c.error != nullptr) {
      EXPECT_EQ(err.message(), c.error);
      // Compares the entire node, so a refused edit must not have applied the valid half of its
      // arguments.
      EXPECT_EQ(after, before);
      continue;
    }
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(after.name, c.name);
    EXPECT_EQ(after.labels, c.labels);
    EXPECT_EQ(after.assign, c.assign_after);
    EXPECT_EQ(Stored().nodes.at("w1").node.labels, c.labels);
  }
}

TEST_F(ManagerTest, AdministrationOfAnUnknownNodeIsNotFound) {
  EXPECT_TRUE(
      manager_->Edit("w9", "", {}, std::nullopt).Is(store::ErrNotFound));
  EXPECT_TRUE(manager_->Drain("w9").error().Is(store::ErrNotFound));
  EXPECT_TRUE(manager_->Resume("w9").Is(store::ErrNotFound));
  // Even a forced removal reports an unknown node; force skips the drain check, not the lookup.
  EXPECT_TRUE(manager_->Remove("w9", true).Is(store::ErrNotFound));
}

TEST_F(ManagerTest, DrainKeepsItsOperationAndResumeRaisesTheRecheck) {
  FakeWorker w = Joined("w1");
  ASSERT_TRUE(Sync(w).ok());
  base::Result<std::string> op = manager_->Drain("w1");
  ASSERT_TRUE(op.ok());
  EXPECT_EQ(op->size(), 48u);
  base::Result<std::string> again = manager_->Drain("w1");
  ASSERT_TRUE(again.ok());
  // The second drain returns the first operation's ID instead of starting a new operation.
  EXPECT_EQ(*again, *op);
  Node n = NodeOf("w1");
  EXPECT_TRUE(n.draining);
  EXPECT_EQ(n.operation_id, *op);

  // Switches `assign` off first, so that the check after Resume can show it being switched on
  // again.
  ASSERT_TRUE(manager_->Edit("w1", "n", {}, false).ok());
  ASSERT_TRUE(manager_->Resume("w1").ok());
  n = NodeOf("w1");
  EXPECT_FALSE(n.draining);
  EXPECT_TRUE(n.operation_id.empty());
  EXPECT_TRUE(n.assign);
  // The first resume raises the generation from 0 to 1, and the next one to 2 although no drain
  // lies between them.
  EXPECT_EQ(n.recheck, 1u);
  // Also for a node that was not draining.
  ASSERT_TRUE(manager_->Resume("w1").ok());
  EXPECT_EQ(NodeOf("w1").recheck, 2u);
  EXPECT_EQ(Stored().nodes.at("w1").node.recheck, 2u);
}

TEST_F(ManagerTest, ResumeTakesANodeSeenAtMostFifteenSecondsAgo) {
  FakeWorker w = Joined("w1");
  ASSERT_TRUE(Sync(w).ok());
  FakeWorker sick = Joined("sick");
  // The node is fresh but reports itself unhealthy, which is enough to refuse the resume.
  sick.report.healthy = false;
  ASSERT_TRUE(Sync(sick).ok());
  EXPECT_EQ(manager_->Resume("sick").message(), "Worker 必须在线且存储健康");
  FakeWorker gone = Joined("gone");
  ASSERT_TRUE(Sync(gone).ok());
  // This node was healthy and just seen, so its removal is the reason for the refusal.
  ASSERT_TRUE(manager_->Remove("gone", true).ok());
  EXPECT_EQ(manager_->Resume("gone").message(), "Worker 必须在线且存储健康");

  // At exactly 15000 ms the two limits part: the view wants less than that and shows the node
  // offline, while Resume still accepts it. One millisecond later both refuse.
  Advance(kOnlineMillis);
  EXPECT_FALSE(NodeOf("w1").online);
  EXPECT_TRUE(manager_->Resume("w1").ok()) << "seen exactly 15000 ms ago";
  Advance(1);
  EXPECT_EQ(manager_->Resume("w1").message(), "Worker 必须在线且存储健康");
}

TEST_F(ManagerTest, EditDrainAndResumeRollBackWhenTheWriteFails) {
  FakeWorker w = Joined("w1");
  // The sync makes w1 healthy and recently seen, so the resume case gets past its checks and fails
  // at the write.
  ASSERT_TRUE(Sync(w).ok());
  struct Case {
    const char* label;
    std::function<base::Error()> run;
  };
  const Case cases[] = {
      {"edit",
       [&] {
         return manager_->Edit("w1", "x", {{"a", "b"}}, false);
       }},
      {"drain", [&] { return manager_->Drain("w1").error(); }},
      {"resume", [&] { return manager_->Resume("w1"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Restart();
    // A snapshot taken before the failing call is compared as a whole afterwards, which covers the
    // drain flag, the operation ID, the labels and the recheck generation in one go.
    const Node before = NodeOf("w1");
    FailNextWrite();
    EXPECT_FALSE(c.run().ok());
    EXPECT_EQ(NodeOf("w1"), before);
  }
}

TEST_F(ManagerTest, RemoveWantsACurrentFinalDrainConfirmationOrForce) {
  LocalWorker("local");
  // Force makes no difference for a local node; both calls give the same message.
  for (bool force : {false, true}) {
    EXPECT_EQ(manager_->Remove("local", force).message(),
              "本机 Worker 请使用排空关闭，可随后恢复");
  }
  // The same refusal covers every unmet condition, so the notes on the checks below say which one
  // is being tested.
  const std::string kRefused =
      "尚未收到在线 Worker 的最终排空确认；强制移除须显式 force=true";
  FakeWorker w = Joined("w1");
  ASSERT_TRUE(Sync(w).ok());
  EXPECT_EQ(manager_->Remove("w1", false).message(), kRefused)
      << "not draining";
  ASSERT_TRUE(manager_->Drain("w1").ok());
  EXPECT_EQ(manager_->Remove("w1", false).message(), kRefused)
      << "no drained report";
  // This confirmation is sent under generation 0. The resume that follows raises the node to 1, so
  // draining again does not make the old report count.
  w.report.drained = true;
  ASSERT_TRUE(Sync(w).ok());
  // Resumed and drained again: the drained report carries the old recheck.
  ASSERT_TRUE(manager_->Resume("w1").ok());
  ASSERT_TRUE(manager_->Drain("w1").ok());
  EXPECT_EQ(manager_->Remove("w1", false).message(), kRefused)
      << "a confirmation from before the resume";
  // The worker now confirms under generation 1. What keeps the next removal from passing is the
  // age of the report, 15001 ms.
  w.report.recheck = 1;
  ASSERT_TRUE(Sync(w).ok());
  Advance(kOnlineMillis + 1);
  EXPECT_EQ(manager_->Remove("w1", false).message(), kRefused) << "offline";
  ASSERT_TRUE(Sync(w).ok());
  // After another sync the report is exactly 15000 ms old, which the inclusive limit still
  // accepts.
  Advance(kOnlineMillis);
  ASSERT_TRUE(manager_->Remove("w1", false).ok());
  EXPECT_TRUE(NodeOf("w1").removed);
}

TEST_F(ManagerTest, AForcedRemovalRevokesTheNodeForGood) {
  base::Result<IssuedToken> token = manager_->JoinToken();
  ASSERT_TRUE(token.ok());
  base::Result<Identity> id = manager_->Join("w1", "", token->token, "");
  ASSERT_TRUE(id.ok());
  // Moves the clock by one minute, which shows in the audit line's time. The token has nine
  // minutes left, so the refused join below is due to the removed node and not to expiry.
  Advance(60000);
  ASSERT_TRUE(manager_->Remove("w1", true).ok());
  FakeWorker w;
  w.identity = *id;
  base::Result<Plan> plan = Sync(w);
  ASSERT_FALSE(plan.ok());
  EXPECT_EQ(plan.error().message(), "Worker 凭证已撤销");
  EXPECT_FALSE(manager_->Authenticate("w1", id->credential));
  EXPECT_FALSE(manager_->Join("w1", "", token->token, "").ok());
  const State stored = Stored();
  EXPECT_TRUE(stored.nodes.at("w1").node.removed);
  // Removal replaces the stored digest too, so the old credential would not match even without the
  // `removed` flag.
  EXPECT_NE(stored.nodes.at("w1").credential, Hash(id->credential));
  EXPECT_EQ(stored.audit,
            std::vector<std::string>{"2024-01-02T03:05:05Z remove w1"});
}

TEST_F(ManagerTest, TheRemovalAuditKeepsTheLastHundred) {
  // One removal more than the audit keeps, so w0 drops out and the list runs from w1 to w100.
  for (int i = 0; i < 101; ++i) {
    const std::string id = "w" + std::to_string(i);
    // At most 100 join tokens live at once.
    if (i == 50) Advance(kJoinTokenMillis);
    Joined(id);
    ASSERT_TRUE(manager_->Remove(id, true).ok());
  }
  // The ten minutes between the first and last audit line come from the single clock step at i =
  // 50. That step lets the first 50 tokens expire; used tokens count until then, and the 101st
  // would be refused.
  const State stored = Stored();
  ASSERT_EQ(stored.audit.size(), 100u);
  EXPECT_EQ(stored.audit.front(), "2024-01-02T03:04:05Z remove w1");
  EXPECT_EQ(stored.audit.back(), "2024-01-02T03:14:05Z remove w100");
}

TEST_F(ManagerTest, RemoveUndoesItsChangeWhenTheWriteFails) {
  FakeWorker w = Joined("w1");
  FailNextWrite();
  EXPECT_FALSE(manager_->Remove("w1", true).ok());
  EXPECT_FALSE(NodeOf("w1").removed);
  // The old credential working again proves that the digest was restored along with the flag.
  EXPECT_TRUE(manager_->Authenticate("w1", w.identity.credential));
}

TEST_F(ManagerTest, ARunLocationNamesDistinctLiveNodes) {
  Joined("w1");
  Joined("w2");
  Joined("gone");
  ASSERT_TRUE(manager_->Remove("gone", true).ok());
  struct Case {
    const char* label;
    std::vector<std::string> ids;
    bool ok;
  };
  // The repeated case has another ID between the two equal ones, so comparing neighbours would
  // miss it. The empty list stands for a flow without a fixed location and passes.
  const Case cases[] = {
      {"anywhere", {}, true},
      {"two nodes", {"w1", "w2"}, true},
      {"unknown", {"w1", "w9"}, false},
      {"removed", {"gone"}, false},
      {"repeated", {"w2", "w1", "w2"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    model::Flow flow = SharedFlow("f1");
    flow.worker_ids = c.ids;
    base::Error err = manager_->ValidateLocation(flow);
    EXPECT_EQ(err.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(err.message(), "运行位置含无效或重复 Worker");
    }
  }
}

}  // namespace
}  // namespace quorvane::cluster
