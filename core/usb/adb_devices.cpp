/*
 * Walks the text line by line and keeps a line only when its second token is exactly "device" and
 * its first passes is_valid_serial. Other lines are dropped without an error, so the caller can't
 * tell bad input from an empty list. Tokens are views into the caller's text; only the serial and
 * the model are copied out.
 */
#include "core/usb/adb_devices.h"

#include <algorithm>

#include "core/usb/text_scan.h"

namespace core::usb {
namespace {

bool is_valid_serial(std::string_view s) {
  if (s.empty() || s.size() > 64 || s.front() == '-') return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' ||
           c == '_';
  });
}

}  // namespace

std::vector<AdbDevice> parse_adb_devices(std::string_view text) {
  std::vector<AdbDevice> out;
  bool heading = true;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos
                                                        : nl - start);
    // After the last line start becomes size + 1, which ends the loop. "h\n" still yields a final
    // empty line, which has no tokens and is dropped.
    start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (heading) {
      heading = false;
      continue;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto tokens = split_white_space(trim_white_space(line));
    if (tokens.size() < 2 || tokens[1] != "device" ||
        !is_valid_serial(tokens[0]))
      continue;
    AdbDevice d{std::string(tokens[0]), std::nullopt};
    for (std::size_t i = 2; i < tokens.size(); ++i) {
      if (!tokens[i].starts_with("model:")) continue;
      // Cuts off the six characters of "model:". Nothing behind them gives an empty model, which
      // differs from no model at all.
      std::string model(tokens[i].substr(6));
      std::replace(model.begin(), model.end(), '_', ' ');
      d.model = std::move(model);
      break;
    }
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace core::usb
