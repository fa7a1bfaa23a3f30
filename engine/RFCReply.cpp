// RFCReply.cpp -- reply records and their wire form.
#include "engine/RFCReply.h"

namespace orvanti::engine {

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t i = 0, start = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.emplace_back(text.substr(start, i - start));
      // A CR directly followed by LF counts as a single break, so "a\r\nb" gives "a" and "b" with
      // no empty line between them.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = ++i;
    } else {
      ++i;
    }
  }
  // Only text after the last break forms a final line: "a\n" gives just "a", and an empty text
  // gives no lines.
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out.append(l).append("\r\n");
  return out;
}

void TRFCReply::SetCodeAndText(int code, std::string_view text) {
  NumericCode = code;
  Text = SplitLines(text);
}

std::string TRFCReply::FormatForWire() const {
  std::string out;
  if (NumericCode > 0) {
    const std::string c = std::to_string(NumericCode);
    if (Text.empty()) return c + " \r\n";
    for (std::size_t i = 0; i < Text.size(); ++i) {
      // Every line but the last gets a hyphen after the code, so code 211 with lines "x" and "y"
      // becomes "211-x" CR LF then "211 y" CR LF.
      out.append(c).push_back(i + 1 < Text.size() ? '-' : ' ');
      out.append(Text[i]).append("\r\n");
    }
    return out;
  }
  return JoinLines(Text);
}

}  // namespace orvanti::engine
