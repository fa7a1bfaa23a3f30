// RFCReply.h -- the numbered reply record and its exact form on the wire.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvanti::engine {

// Cuts text at each CR LF, lone CR and lone LF; a break at the very end adds
// no empty line, and an empty text gives no lines.
std::vector<std::string> SplitLines(std::string_view text);
// Each line followed by CR LF.
std::string JoinLines(const std::vector<std::string>& lines);

class TRFCReply {
 public:
  int NumericCode = 0;  // 0 or less: the reply carries no code
  std::vector<std::string> Text;

  TRFCReply() = default;
  TRFCReply(int code, std::string_view text) { SetCodeAndText(code, text); }

  void SetCodeAndText(int code, std::string_view text);
  bool HasContent() const noexcept { return NumericCode > 0 || !Text.empty(); }
  void Clear() {
    NumericCode = 0;
    Text.clear();
  }
  // "ccc-line" CR LF for every line but the last, "ccc line" CR LF for the
  // last; a code without lines is "ccc " CR LF (clients wait forever on a
  // bare code); without a code, the lines alone.
  std::string FormatForWire() const;
};

}  // namespace orvanti::engine
