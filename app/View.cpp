// View.cpp -- the spin boxes' clamping rules, shared by the desktop window and the console view.
#include "app/View.h"

#include <algorithm>

#include "net/Text.h"

namespace orvanti::app {

int ClampPort(int value) { return std::clamp(value, kPortMin, kPortMax); }

int ClampConnections(int value) { return std::clamp(value, kConnectionsMin, kConnectionsMax); }

int SpinValueFromText(const std::string& text, int min, int max) {
  const auto v = ParseInt32(Trim(text));
  if (!v) return min;
  return std::clamp(*v, min, max);
}

}  // namespace orvanti::app
