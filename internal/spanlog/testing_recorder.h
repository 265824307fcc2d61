// Test-only: a span Logger that records what its spans did.
#ifndef ZU_INTERNAL_SPANLOG_TESTING_RECORDER_H_
#define ZU_INTERNAL_SPANLOG_TESTING_RECORDER_H_

#include <memory>
#include <string>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "internal/spanlog/spanlog.h"

namespace spanlog::testing {

// Records "name" when a span opens (with " text" when it has one) and
// "finish_name" (with ": error" when it ended with one) when it ends.
class RecordingLogger : public Logger {
 public:
  std::unique_ptr<Span> CreateSpan(const std::string& event, const std::string& text = "") override {
    Add(text.empty() ? event : event + " " + text);
    return std::make_unique<RecSpan>(this, event);
  }
  std::vector<std::string> Events() {
    absl::MutexLock l(&mu_);
    return events_;
  }
  bool Has(const std::string& e) {
    for (const auto& x : Events()) {
      if (x == e) return true;
    }
    return false;
  }
  void Clear() {
    absl::MutexLock l(&mu_);
    events_.clear();
  }

 private:
  class RecSpan : public Span {
   public:
    RecSpan(RecordingLogger* l, std::string name) : l_(l), name_(std::move(name)) {}
    absl::Status Done(absl::Status err) override {
      if (done_) return err;
      done_ = true;
      l_->Add("finish_" + name_ + (err.ok() ? "" : ": " + std::string(err.message())));
      return err;
    }

   private:
    RecordingLogger* l_;
    std::string name_;
    bool done_ = false;
  };
  void Add(std::string e) {
    absl::MutexLock l(&mu_);
    events_.push_back(std::move(e));
  }
  absl::Mutex mu_;
  std::vector<std::string> events_;
};

}  // namespace spanlog::testing

#endif  // ZU_INTERNAL_SPANLOG_TESTING_RECORDER_H_
