/*
 * Filters text piece by piece, walking a view over held_ and keeping back an unfinished trailing
 * character for the next call.
 */
#include "client/listing_display.h"

#include <algorithm>

#include "base/text.h"

namespace fsrv::client {

std::string listing_display::take(std::string_view bytes) {
  held_.append(bytes);
  std::string shown;
  shown.reserve(held_.size());
  std::string_view rest = held_;
  while (!rest.empty()) {
    if (const std::size_t printable = base::printable_char_length(rest); printable > 0) {
      shown.append(rest.substr(0, printable));
      rest.remove_prefix(printable);
    } else if (keep_newlines_ && rest.front() == '\n') {
      shown += '\n';
      rest.remove_prefix(1);
    } else if (base::utf8_cut_short(rest)) {
      break;
    } else {
      shown += '?';
      // Removing at least one byte keeps the loop moving even if the sequence length comes out as
      // 0.
      rest.remove_prefix(std::max<std::size_t>(base::utf8_sequence_length(rest), 1));
    }
  }
  // What is left in rest is the unfinished tail; rest points into held_, so held_ may change only
  // after the loop.
  held_.erase(0, held_.size() - rest.size());
  return shown;
}

std::string listing_display::finish() {
  std::string shown(held_.size(), '?');
  held_.clear();
  return shown;
}

std::string printable_text(std::string_view text) {
  listing_display display(false);
  std::string shown = display.take(text);
  return shown + display.finish();
}

}  // namespace fsrv::client
