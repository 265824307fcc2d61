// A generated directory table with the shape of the project's real one
// (3,060 rows, 8,187 ids, 2,502 persons, 558 rows that reach an earlier
// person), for tests and the benchmark. Invented names only.
#ifndef ZU_INTERNAL_ZUBBERS_SHAPE_TABLE_H_
#define ZU_INTERNAL_ZUBBERS_SHAPE_TABLE_H_

#include <string>
#include <vector>

#include "absl/strings/str_cat.h"

namespace zubbers::testing {

inline std::string ShapeName(int p) {
  // Every 25th name has letters outside ASCII.
  return p % 25 == 0 ? absl::StrCat("Ëlin Þórsdóttir ", p) : absl::StrCat("Sample Person ", p);
}

inline std::vector<std::vector<std::string>> ShapeTable() {
  constexpr int kRows = 3060, kPersons = 2502;
  // Ids per row, spread over the table: 1,076 rows of 2, 1,930 of 3, 35 of
  // 4, 12 of 5, 6 of 6 and one of 9.
  std::vector<int> counts;
  for (int i = 0; i < kRows; i++) {
    int c = 3;
    if (i % 3 == 1 && counts.size() < kRows) c = 2;
    counts.push_back(c);
  }
  int twos = 0;
  for (int c : counts) twos += c == 2;
  for (int i = 0; twos < 1076; i++) {
    if (counts[i] == 3) {
      counts[i] = 2;
      twos++;
    }
  }
  int extra[] = {4, 5, 6, 9};
  int extra_n[] = {35, 12, 6, 1};
  int at = 7;
  for (int k = 0; k < 4; k++) {
    for (int j = 0; j < extra_n[k]; j++) {
      while (counts[at % kRows] != 3) at++;
      counts[at % kRows] = extra[k];
      at += 41;
    }
  }
  std::vector<std::vector<std::string>> rows;
  for (int i = 0; i < kRows; i++) {
    int c = counts[i];
    std::vector<std::string> ids;
    bool reaches = i >= kPersons;
    int p = reaches ? (i - kPersons) * 4 : i;
    std::string name = ShapeName(p);
    if (reaches) {
      for (auto& ch : name) ch = (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 32) : ch;
    }
    ids.push_back(name);
    int emails = c >= 3 ? c - 2 : 1;
    for (int e = 0; e < emails; e++) {
      ids.push_back(absl::StrCat(reaches ? "alt" : "p", p, "-", e, i % 150 == 0 ? "@Mail.Example" : "@mail.example"));
    }
    if (c >= 3) ids.push_back(absl::StrCat("@Handle", i));
    rows.push_back(std::move(ids));
  }
  return rows;
}

}  // namespace zubbers::testing

#endif  // ZU_INTERNAL_ZUBBERS_SHAPE_TABLE_H_
