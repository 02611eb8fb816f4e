// The SQL text list of the query component.
#include "platform/components/string_list.h"

namespace qbx {

void TStringList::EndUpdate() {
  // An EndUpdate without a bracket does nothing. With two nested brackets the count goes 2, 1, 0,
  // and only the last step notifies, even if no entry changed.
  if (update_count_ > 0 && --update_count_ == 0 && OnChange) OnChange();
}

void TStringList::Clear() {
  entries_.clear();
  Changed();
}

void TStringList::Add(const std::string& entry) {
  entries_.push_back(entry);
  Changed();
}

std::string TStringList::Text() const {
  std::string text;
  for (const std::string& entry : entries_) {
    text += entry;
    text += '\n';
  }
  return text;
}

void TStringList::Changed() {
  if (update_count_ == 0 && OnChange) OnChange();
}

}  // namespace qbx
