// The configuration state on its own: its share of a transaction, the
// sealed records it opens, its caches and its checkpoint copy.

#include "src/store/config_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "src/store/aead.h"
#include "src/store/errors.h"
#include "src/store/seal.h"

namespace quorvane::store {
namespace {

class ConfigStateTest : public ::testing::Test {
 protected:
  ConfigStateTest() : aead_(std::string(32, 'c')), state_(aead_) {}

  // A transaction storing version `id` of flow `flow` with quota `bytes`
  // and making it active.
  Transaction Publish(const std::string& flow, int64_t id, int64_t bytes) {
    model::Version v;
    v.flow.id = flow;
    v.flow.queue_bytes = bytes;
    Transaction tx;
    tx.versions.push_back({id, SealValue(aead_, v).value()});
    tx.flows.push_back({flow, SealValue(aead_, v.flow).value(), id, true});
    return tx;
  }

  void Apply(Transaction tx) { state_.Apply(tx); }

  Aead aead_;
  ConfigState state_;
};

TEST_F(ConfigStateTest, AppliesItsShareInTransactionOrder) {
  Transaction setup = Publish("f1", 4, 100);
  model::Destination d;
  d.id = "d1";
  d.name = "first";
  setup.destinations["d1"] = SealValue(aead_, d).value();
  setup.settings["s"] = "1";
  model::Stats stats;
  stats.id = "f1";
  stats.received = 3;
  setup.counters.push_back(stats);
  model::DestinationStats sent;
  sent.destination_id = "d1";
  sent.sent = 9;
  setup.deliveries.push_back({"f1", 4, sent});
  setup.deliveries.push_back({"f2", 1, sent});
  setup.checkpoints.push_back({"f1", "cursor", "c1"});
  Apply(setup);

  // A deleted destination stored again in the same transaction stays
  // stored; a deleted flow loses its record and delivery counters but keeps
  // its counters and source checkpoints; sequences only rise.
  Transaction next;
  next.delete_destination = "d1";
  d.name = "second";
  next.destinations["d1"] = SealValue(aead_, d).value();
  next.delete_flow = "f1";
  next.version_sequence = 2;
  Apply(next);

  EXPECT_EQ(state_.Destination("d1").value().name, "second");
  EXPECT_EQ(state_.FindFlow("f1"), nullptr);
  EXPECT_EQ(state_.StoredStats("f1").received, 3);
  EXPECT_EQ(state_.deliveries().size(), 1u);
  EXPECT_EQ(state_.checkpoints().at({"f1", "cursor"}), "c1");
  EXPECT_EQ(state_.version_sequence(), 4);
  EXPECT_EQ(*state_.Setting("s"), "1");
  EXPECT_EQ(state_.Setting("absent"), nullptr);
  // Versions are never removed.
  EXPECT_EQ(state_.Version(4).value().flow.id, "f1");
}

TEST_F(ConfigStateTest, OpensSealedRecordsAndRefusesAbsentOnes) {
  Transaction tx = Publish("f1", 1, 100);
  // The draft's own switch and revision are overruled by the record.
  model::Flow draft;
  draft.id = "f1";
  draft.revision = 77;
  draft.enabled = false;
  tx.flows[0].draft = SealValue(aead_, draft).value();
  tx.destinations["broken"] = "not sealed at all, long enough to try";
  Apply(tx);

  model::Flow flow = state_.Flow("f1").value();
  EXPECT_EQ(flow.revision, 1);
  EXPECT_TRUE(flow.enabled);
  EXPECT_TRUE(base::Is(state_.Flow("nope").error(), ErrNotFound));
  EXPECT_TRUE(base::Is(state_.Version(2).error(), ErrNotFound));
  EXPECT_TRUE(base::Is(state_.Destination("nope").error(), ErrNotFound));
  EXPECT_TRUE(base::Is(state_.Destination("broken").error(), ErrAuthFailed));
  EXPECT_TRUE(base::Is(state_.VersionFlow(2).error(), ErrNotFound));
  EXPECT_EQ(state_.VersionFlow(1).value(), "f1");
}

TEST_F(ConfigStateTest, QueueLimitFollowsTheActiveVersion) {
  EXPECT_TRUE(base::Is(state_.QueueLimit("f1").error(), ErrNotFound));
  Apply(Publish("f1", 1, 100));
  EXPECT_EQ(state_.QueueLimit("f1").value(), 100);
  Apply(Publish("f1", 2, 250));
  EXPECT_EQ(state_.QueueLimit("f1").value(), 250);
  // A deleted flow has no active version; its cache goes with it.
  Transaction del;
  del.delete_flow = "f1";
  Apply(del);
  EXPECT_TRUE(base::Is(state_.QueueLimit("f1").error(), ErrNotFound));
}

TEST_F(ConfigStateTest, CopyRebuildsTheSameState) {
  Transaction tx = Publish("f1", 3, 100);
  tx.settings["a"] = std::string("\0\1", 2);
  model::Stats stats;
  stats.id = "f1";
  stats.sent = 5;
  tx.counters.push_back(stats);
  model::DestinationStats sent;
  sent.destination_id = "d9";
  sent.sent = 5;
  tx.deliveries.push_back({"f1", 3, sent});
  tx.checkpoints.push_back({"f1", "k", "v"});
  tx.version_sequence = 8;
  Apply(tx);

  Transaction copy;
  state_.CopyTo(&copy);
  ConfigState rebuilt(aead_);
  Transaction apply = copy;
  rebuilt.Apply(apply);
  EXPECT_EQ(rebuilt.settings(), state_.settings());
  EXPECT_EQ(rebuilt.flows(), state_.flows());
  EXPECT_EQ(rebuilt.versions(), state_.versions());
  EXPECT_EQ(rebuilt.counters(), state_.counters());
  EXPECT_EQ(rebuilt.deliveries(), state_.deliveries());
  EXPECT_EQ(rebuilt.checkpoints(), state_.checkpoints());
  EXPECT_EQ(rebuilt.version_sequence(), 8);
  Transaction again;
  rebuilt.CopyTo(&again);
  EXPECT_EQ(EncodeTransaction(again).value(), EncodeTransaction(copy).value());
}

}  // namespace
}  // namespace quorvane::store
