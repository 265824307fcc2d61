/*
 * Splits buffered text into lines of cells at '\t' and '\n', then lays the lines out so that
 * neighbouring cells of one column share a width. Flush parses the buffer and starts Format at
 * column 0; Format measures one block, pushes its width and recurses one column to the right, and
 * WriteLines prints lines once the widths to their left are known. The widths vector is shared as
 * a stack by the recursion.
 */
#include "runtime/tabwriter.h"

#include <algorithm>

namespace rt {

namespace {

int Width(std::string_view s) {
  int n = 0;
  // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so "é" (two bytes)
  // has width 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

void TabWriter::Pad(std::string& out, int textw, int cellw) const {
  if (pad_char_ == '\t') {
    if (tab_width_ == 0) return;
    cellw = (cellw + tab_width_ - 1) / tab_width_ * tab_width_;
    int n = cellw - textw;
    // Rounded up, so a partial tab still counts: text 5 in a cell of 15 gives cellw 16, n = 11 and
    // two tabs.
    out.append(static_cast<size_t>((n + tab_width_ - 1) / tab_width_), '\t');
    return;
  }
  if (cellw > textw) out.append(static_cast<size_t>(cellw - textw), pad_char_);
}

void TabWriter::WriteLines(std::string& out, const std::vector<Line>& lines, size_t line0, size_t line1,
                           const std::vector<int>& widths) const {
  for (size_t i = line0; i < line1; i++) {
    const Line& line = lines[i];
    for (size_t j = 0; j < line.size(); j++) {
      const Cell& c = line[j];
      out += c.text;
      if (j < widths.size() && c.terminated) Pad(out, c.width, widths[j]);
    }
    // Compared with the whole text, not line1: only the very last line goes without '\n'.
    if (i + 1 < lines.size()) out += '\n';
  }
}

// Lays out lines [line0, line1) from column on, as the elastic rule says:
// each run of lines with a cell in column forms a block of its own width.
void TabWriter::Format(std::string& out, const std::vector<Line>& lines, size_t line0, size_t line1, size_t column,
                       std::vector<int>& widths) const {
  size_t pos = line0;
  for (size_t i = line0; i < line1; i++) {
    // A line of k cells has k - 1 terminated ones.
    if (column + 1 >= lines[i].size()) continue;  // no terminated cell in this column
    // A block starts at line i.
    WriteLines(out, lines, pos, i, widths);
    pos = i;
    int width = min_width_;
    bool discardable = true;
    for (; i < line1; i++) {
      const Line& line = lines[i];
      if (column + 1 >= line.size()) break;
      const Cell& c = line[column];
      width = std::max(width, c.width + padding_);
      if (c.width > 0) discardable = false;
    }
    (void)discardable;
    widths.push_back(width);
    Format(out, lines, pos, i, column + 1, widths);
    widths.pop_back();
    // Line i ended the block and is not yet written; it goes out with the next WriteLines.
    pos = i;
    if (i >= line1) break;
  }
  WriteLines(out, lines, pos, line1, widths);
}

std::string TabWriter::Flush() {
  std::vector<Line> lines(1);
  Cell cur;
  for (char ch : buf_) {
    if (ch == '\t') {
      cur.width = Width(cur.text);
      cur.terminated = true;
      lines.back().push_back(std::move(cur));
      cur = Cell{};
    } else if (ch == '\n') {
      cur.width = Width(cur.text);
      lines.back().push_back(std::move(cur));
      cur = Cell{};
      lines.emplace_back();
    } else {
      cur.text += ch;
    }
  }
  cur.width = Width(cur.text);
  lines.back().push_back(std::move(cur));
  buf_.clear();
  std::string out;
  std::vector<int> widths;
  Format(out, lines, 0, lines.size(), 0, widths);
  return out;
}

}  // namespace rt
