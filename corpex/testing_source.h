// Test support: a mutation source whose passes the test writes, and the
// stream events it hands out; a source of the same mutations on every pass
// (FixedSource) and a logger that keeps nothing (NullLogger).
//
//   corpex::testutil::TestSource src;
//   src.AddPass({Ev(m), EndEv()});            // what Initialize applies
//   src.AddPass({ErrEv(corpex::ErrSplit())});  // the next Update's result
//   ASSERT_TRUE(c.Initialize(ctx, &src).ok());
//
// A pass added as an empty queue (AddPass({})) makes the Update that takes
// it wait until its context ends. Not thread-safe: add the passes before
// the corpus asks for them, or from the task that runs it.
#ifndef ZU_CORPEX_TESTING_SOURCE_H_
#define ZU_CORPEX_TESTING_SOURCE_H_

#include <memory>
#include <string>
#include <vector>

#include "corpex/corpexpb/corpex.pb.h"
#include "corpex/mutlog.h"
#include "gtest/gtest.h"

namespace corpex::testutil {

inline MutationStreamEvent Ev(const corpexpb::Mutation& m) {
  return MutationStreamEvent{std::make_shared<corpexpb::Mutation>(m), absl::OkStatus(), false};
}
inline MutationStreamEvent EndEv() { return MutationStreamEvent{nullptr, absl::OkStatus(), true}; }
inline MutationStreamEvent ErrEv(absl::Status s) { return MutationStreamEvent{nullptr, std::move(s), false}; }

// Each GetMutations hands out the next prepared queue (nullptr after the
// last).
class TestSource : public MutationSource {
 public:
  // Adds a pass with these events already queued.
  MutationQueue& AddPass(std::vector<MutationStreamEvent> evs, size_t cap = kMutationQueueCap) {
    passes_.push_back(std::make_shared<MutationQueue>(cap));
    for (MutationStreamEvent& e : evs) EXPECT_TRUE(passes_.back()->TrySend(std::move(e)));
    return *passes_.back();
  }
  std::shared_ptr<MutationQueue> GetMutations(const rt::Context&) override {
    if (next_ >= passes_.size()) return nullptr;
    return passes_[next_++];
  }
  std::string TypeName() const override { return "*corpex.TestSource"; }

 private:
  std::vector<std::shared_ptr<MutationQueue>> passes_;
  size_t next_ = 0;
};

// A source whose every pass is the mutations ms, in order, then the end.
// Set ms before the corpus asks for a pass.
class FixedSource : public MutationSource {
 public:
  FixedSource() = default;
  explicit FixedSource(std::vector<corpexpb::Mutation> m) : ms(std::move(m)) {}
  std::shared_ptr<MutationQueue> GetMutations(const rt::Context&) override {
    auto q = std::make_shared<MutationQueue>(ms.size() + 1);
    for (const corpexpb::Mutation& m : ms) q->TrySend(Ev(m));
    q->TrySend(EndEv());
    return q;
  }
  std::string TypeName() const override { return "*corpex.FixedSource"; }

  std::vector<corpexpb::Mutation> ms;
};

// A logger that keeps nothing.
class NullLogger : public MutationLogger {
 public:
  absl::Status Log(const corpexpb::Mutation&) override { return absl::OkStatus(); }
};

}  // namespace corpex::testutil

#endif  // ZU_CORPEX_TESTING_SOURCE_H_
