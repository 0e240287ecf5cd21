/*
 * Keeps panels in a map by label under one mutex; lookups hand out shared ownership, so a panel
 * outlives its removal while a caller still holds it.
 */
#include "shell/panel.hpp"

namespace tw::shell {

void PanelRegistry::insert(std::shared_ptr<Panel> panel) {
  std::shared_ptr<Panel> replaced;  // dropped after the lock is released
  std::lock_guard lock(mutex_);
  // On a duplicate label try_emplace leaves the old entry alone, so the swap below can save it.
  auto [it, inserted] = panels_.try_emplace(panel->label(), panel);
  if (!inserted) {
    replaced = std::move(it->second);
    it->second = std::move(panel);
  }
}

std::shared_ptr<Panel> PanelRegistry::get(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = panels_.find(label);
  return it == panels_.end() ? nullptr : it->second;
}

std::shared_ptr<Panel> PanelRegistry::remove(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = panels_.find(label);
  if (it == panels_.end()) return nullptr;
  std::shared_ptr<Panel> panel = std::move(it->second);
  panels_.erase(it);
  return panel;
}

}  // namespace tw::shell
