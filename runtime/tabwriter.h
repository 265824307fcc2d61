// An elastic tab writer: text whose cells end in '\t' is laid out in
// aligned columns. A column block is a run of adjacent lines that have a
// cell in that column; each cell of the block is padded to the block's
// widest cell plus padding (at least min_width). A line's last cell (not
// ended by '\t') belongs to no column. With pad_char '\t' the cell widths
// are rounded up to multiples of tab_width and padded with tabs.
//
//   rt::TabWriter tw(1, 8, 1, '\t');
//   tw.Write("a\tbb\tc\n");  ...
//   std::string out = tw.Flush();
//
// Widths count UTF-8 code points. Not safe for concurrent use.
#ifndef ZU_RUNTIME_TABWRITER_H_
#define ZU_RUNTIME_TABWRITER_H_

#include <string>
#include <string_view>
#include <vector>

namespace rt {

class TabWriter {
 public:
  TabWriter(int min_width, int tab_width, int padding, char pad_char)
      : min_width_(min_width), tab_width_(tab_width), padding_(padding), pad_char_(pad_char) {}

  void Write(std::string_view text) { buf_.append(text); }
  // The laid-out text of everything written so far; the writer is empty
  // afterwards.
  std::string Flush();

 private:
  struct Cell {
    std::string text;
    int width = 0;
    bool terminated = false;  // ended by '\t'
  };
  using Line = std::vector<Cell>;
  void Format(std::string& out, const std::vector<Line>& lines, size_t line0, size_t line1, size_t column,
              std::vector<int>& widths) const;
  void WriteLines(std::string& out, const std::vector<Line>& lines, size_t line0, size_t line1,
                  const std::vector<int>& widths) const;
  void Pad(std::string& out, int textw, int cellw) const;

  int min_width_, tab_width_, padding_;
  char pad_char_;
  std::string buf_;
};

}  // namespace rt

#endif  // ZU_RUNTIME_TABWRITER_H_
