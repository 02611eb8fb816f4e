// The text list behind a query's SQL property: entries, an update bracket, and one change
// notification when the outermost bracket ends (or at once for a change outside a bracket).
#ifndef QBX_PLATFORM_COMPONENTS_STRING_LIST_H_
#define QBX_PLATFORM_COMPONENTS_STRING_LIST_H_

#include <functional>
#include <string>
#include <vector>

namespace qbx {

class TStringList {
 public:
  void BeginUpdate() { ++update_count_; }
  void EndUpdate();
  void Clear();
  void Add(const std::string& entry);

  // Every entry followed by a line break.
  std::string Text() const;

  std::function<void()> OnChange;

 private:
  void Changed();

  std::vector<std::string> entries_;
  int update_count_ = 0;
};

}  // namespace qbx

#endif  // QBX_PLATFORM_COMPONENTS_STRING_LIST_H_
