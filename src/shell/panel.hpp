// Floating panels: windows turned into panels are kept here by label, so
// handlers can find them. The panel record itself belongs to the app.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tw::shell {

class Panel {
 public:
  virtual ~Panel() = default;
  virtual const std::string& label() const = 0;
};

class PanelRegistry {
 public:
  // Replaces (and so drops) a panel already kept under the same label.
  void insert(std::shared_ptr<Panel> panel);
  std::shared_ptr<Panel> get(std::string_view label) const;
  std::shared_ptr<Panel> remove(std::string_view label);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Panel>, std::less<>> panels_;  // guarded by mutex_
};

}  // namespace tw::shell
