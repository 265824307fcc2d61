// BuilderRev: the identity of one build, with the name, address and
// existence check of its snapshot in the object store.
#ifndef ZU_INTERNAL_BUILDZU_BUILDERREV_H_
#define ZU_INTERNAL_BUILDZU_BUILDERREV_H_

#include <string>
#include <utility>

#include "buildenv/buildenv.h"
#include "runtime/context.h"

namespace buildzu {

// The identity of one build; compared field by field.
struct BuilderRev {
  std::string Name;     // builder name, e.g. "linux-amd64"
  std::string Rev;      // commit of the main repository
  std::string SubName{};  // sub-repository; empty for the main repository
  std::string SubRev{}; // its commit; empty when SubName is

  bool IsSubrepo() const { return !SubName.empty(); }
  const std::string& SubRevOrZuRev() const { return SubRev.empty() ? Rev : SubRev; }
  std::string RepoOrZu() const { return SubName.empty() ? "zu" : SubName; }
  // "zu/<Name>/<Rev>.tar.gz"; the sub-repository plays no part.
  std::string SnapshotObjectName() const;
  // The public HTTPS address of that object in env's snapshot bucket.
  std::string SnapshotURL(const buildenv::Environment& env) const;
  // Whether the snapshot is there: a HEAD of SnapshotURL answered 200
  // within 10 s. Every failure reads as missing; a transport failure is
  // logged.
  bool SnapshotExists(const rt::Context& ctx, const buildenv::Environment& env) const;

  template <typename H>
  friend H AbslHashValue(H h, const BuilderRev& b) {
    return H::combine(std::move(h), b.Name, b.Rev, b.SubName, b.SubRev);
  }
  bool operator==(const BuilderRev&) const = default;
};

}  // namespace buildzu

#endif  // ZU_INTERNAL_BUILDZU_BUILDERREV_H_
