// Base disks of VM images: one zone-cached SSD disk per image in use, in
// every VM zone of the environment.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "dashboard/hosts.h"
#include "internal/buildzu/buildzu.h"
#include "runtime/format.h"
#include "runtime/log.h"
#include "runtime/status.h"

namespace buildzu {

namespace {

namespace vms = platform::vmservice;

// Marks the disks managed here; a disk without this prefix is neither deleted nor counted as
// present.
constexpr char kBasepinPrefix[] = "basepin-";
constexpr absl::Duration kOpPoll = absl::Seconds(2);

// Turns a resource link into its bare name, e.g. "projects/proj/zones/zone-a" into "zone-a"; a
// text without a slash comes back whole.
std::string LastElem(const std::string& s) {
  size_t i = s.rfind('/');
  return i == std::string::npos ? s : s.substr(i + 1);
}


}  // namespace

// Polls until the operation is DONE. There is no time limit of its own, so a caller that needs one
// must set it on ctx.
absl::Status Client::AwaitOp(const rt::Context& ctx, const vms::Operation& op) {
  rt::log::Printf("Waiting on operation %s (in %s)", op.Name, rt::Quote(op.Zone));
  auto svc = Compute();
  while (true) {
    // Sleeping comes before the first lookup, so even an operation that ends at once costs one
    // interval. The end of ctx leaves the loop here.
    RT_RETURN_IF_ERROR(rt::SleepFor(ctx, kOpPoll, clock_));
    auto got = svc->GetZoneOperation(ctx, Env->ProjectName, LastElem(op.Zone), op.Name);
    if (!got.ok()) return absl::Status(got.status().code(), absl::StrFormat("Failed to get op %s: %s", op.Name, rt::ErrorText(got.status())));
    if (got->Status == "DONE") {
      // DONE says only that the operation ended; the error list decides whether it succeeded.
      // Every error is logged, but only the last one is returned.
      if (!got->Errors || got->Errors->empty()) return absl::OkStatus();
      for (const auto& e : *got->Errors) rt::log::Printf("Error: %s", vms::FormatOperationError(e));
      const auto& last = got->Errors->back();
      return absl::UnknownError(absl::StrFormat("&{%s %s %s}", last.Code, last.Location, last.Message));
    }
    if (got->Status == "PENDING" || got->Status == "RUNNING") {
      rt::log::Printf("Waiting on operation %s", op.Name);
      continue;
    }
    return absl::UnknownError(absl::StrFormat("Unknown status %s: %s", rt::Quote(got->Status), vms::FormatOperation(*got)));
  }
}

// Brings each zone in line with the images in use: disks that match are ticked off a list of
// needs, surplus ones are deleted, and what remains on the list is created, one disk at a time. A
// failed listing or creation ends the run and leaves later zones untouched, while a failed
// deletion is only logged.
absl::Status Client::MakeBasepinDisks(const rt::Context& ctx) {
  auto svc = Compute();
  const std::string& project = Env->ProjectName;

  std::set<std::string> inUse;
  for (const auto& [_, h] : dashboard::Hosts()) {
    if (!h->VMImage.empty()) inUse.insert(h->VMImage);
  }

  auto images = svc->ListImages(ctx, project, "");
  if (!images.ok()) {
    return absl::Status(images.status().code(),
                        absl::StrFormat("Error listing images for %s: %s", project, rt::ErrorText(images.status())));
  }
  // Going on with a partial list would make disks of the images left out look unnecessary and
  // delete them.
  if (!images->NextPageToken.empty()) return absl::UnimplementedError("too many images; pagination not supported");

  for (const auto& zone : Env->VMZones) {
    RT_RETURN_IF_ERROR(ctx.Err());
    auto disks = svc->ListDisks(ctx, project, zone);
    if (!disks.ok()) {
      return absl::Status(disks.status().code(),
                          absl::StrFormat("error listing disks in zone %s: %s", zone, rt::ErrorText(disks.status())));
    }
    if (!disks->NextPageToken.empty()) {
      return absl::UnimplementedError(absl::StrFormat("too many disks in %s; pagination not supported (yet?)", zone));
    }

    std::map<std::string, vms::Image> need;  // by self link
    for (const auto& img : images->Items) {
      // The text is sought in the whole link, so a debug project excludes its images just as a
      // debug image name does.
      if (absl::StrContains(img.SelfLink, "-debug")) continue;
      if (!inUse.contains(LastElem(img.SelfLink))) continue;
      need[img.SelfLink] = img;
    }

    for (const auto& d : disks->Items) {
      if (!absl::StartsWith(d.Name, kBasepinPrefix)) continue;
      auto it = need.find(d.SourceImage);
      // An image replaced under the same name keeps its link but gets a new id. A disk made from
      // id 10 is therefore stale once the image has id 20.
      if (it != need.end() && d.SourceImageId == absl::StrCat(it->second.Id)) {
        if (Verbose) rt::log::Printf("basepin: have %s: %s (%s)\n", d.Name, d.SourceImage, d.SourceImageId);
        // Removing the entry means a second disk of the same image finds no match and is treated
        // as surplus.
        need.erase(it);
        continue;
      }
      // Only deletion is skipped in the control zone; missing disks are still created there.
      if (zone == Env->ControlZone) continue;
      rt::log::Printf("basepin: deleting unnecessary disk %s in zone %s", d.Name, zone);
      absl::Status err;
      auto op = svc->DeleteDisk(ctx, project, zone, d.Name);
      err = op.ok() ? AwaitOp(ctx, *op) : op.status();
      if (!err.ok()) rt::log::Printf("basepin: failed to delete disk %s in zone %s: %s", d.Name, zone, rt::ErrorText(err));
    }

    // The map is ordered by self link.
    for (const auto& [link, _] : need) rt::log::Printf("basepin: need %s disk in %s", link, zone);
    int n = 0;
    for (const auto& [link, img] : need) {
      ++n;
      const std::string name = LastElem(link);
      rt::log::Printf("basepin: (%d/%d) creating %s ...", n, static_cast<int>(need.size()), name);
      vms::Disk disk;
      // The id in the name lets a new disk stand beside one of an older image version, as happens
      // in the control zone.
      disk.Name = absl::StrCat(kBasepinPrefix, name, "-", img.Id);
      disk.Description = "zone-cached basepin image of " + name;
      disk.SizeGb = img.DiskSizeGb;
      disk.SourceImage = link;
      disk.SourceImageId = absl::StrCat(img.Id);
      disk.Type = absl::StrCat(Env->ComputePrefix(), "/zones/", zone, "/diskTypes/pd-ssd");
      auto op = svc->InsertDisk(ctx, project, zone, disk);
      if (!op.ok()) return op.status();
      if (absl::Status s = AwaitOp(ctx, *op); !s.ok()) {
        return absl::Status(s.code(), absl::StrCat("basepin: failed to create: ", s.message()));
      }
    }
    rt::log::Printf("basepin: created %d images in %s", n, zone);
  }
  return absl::OkStatus();
}

}  // namespace buildzu
