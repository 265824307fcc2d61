/*
 * Compares records by value through pointers that may be null. Null operands are settled before
 * fields are read, and the tag comparison calls the person and link comparisons for its nested
 * parts.
 */
#include "gerrit/records.h"

namespace gerrit {

bool AccountInfo::Equal(const AccountInfo* v) const { return v != nullptr && NumericID == v->NumericID; }

bool Equal(const AccountInfo* a, const AccountInfo* b) { return a != nullptr && a->Equal(b); }

bool Equal(const GitPersonInfo* a, const GitPersonInfo* b) {
  // At least one side is null here, so the pointer comparison is true just when both are.
  if (a == nullptr || b == nullptr) return a == b;
  return a->Name == b->Name && a->Email == b->Email && a->Date.Equal(b->Date) && a->TZOffset == b->TZOffset;
}

bool Equal(const WebLinkInfo* a, const WebLinkInfo* b) {
  if (a == nullptr || b == nullptr) return false;
  return a->Name == b->Name && a->URL == b->URL && a->ImageURL == b->ImageURL;
}

bool Equal(const TagInfo* a, const TagInfo* b) {
  if (a == nullptr || b == nullptr) return false;
  if (a->Ref != b->Ref || a->Revision != b->Revision || a->Object != b->Object || a->Message != b->Message ||
      !a->Created.Equal(b->Created) || a->CanDelete != b->CanDelete) {
    return false;
  }
  if (!Equal(a->Tagger.get(), b->Tagger.get())) return false;
  // Equal lengths let one index serve both lists; order counts.
  if (a->WebLinks.size() != b->WebLinks.size()) return false;
  for (size_t i = 0; i < a->WebLinks.size(); i++) {
    if (!Equal(&a->WebLinks[i], &b->WebLinks[i])) return false;
  }
  return true;
}

}  // namespace gerrit
