/*
 * Edits and searches one vector of entries that is only ever appended to, so an item id, being an
 * index, stays good; nothing here locks, so threads sharing a model need their own lock.
 */
#include "platform/tray_menu.hpp"

namespace velora::platform {

std::string menuLabel(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

MenuModel::ItemId MenuModel::add(const std::string& title, MenuCommand command) {
  entries_.push_back(Entry{title, true, false, command});
  return static_cast<ItemId>(entries_.size() - 1);
}

// A separator uses up an item id too: after one item (id 0) and a separator, the next add returns
// 2.
void MenuModel::addSeparator() { entries_.push_back(Entry{"", true, true, MenuCommand::None}); }

bool MenuModel::disable(ItemId item) {
  // The range check comes first: -1 cast to size_t would index far outside the vector.
  if (!valid(item) || !entries_[static_cast<std::size_t>(item)].enabled) return false;
  entries_[static_cast<std::size_t>(item)].enabled = false;
  return true;
}

bool MenuModel::setTitle(ItemId item, const std::string& title) {
  if (!valid(item) || entries_[static_cast<std::size_t>(item)].label == title) return false;
  entries_[static_cast<std::size_t>(item)].label = title;
  return true;
}

std::optional<MenuModel::ItemId> MenuModel::itemFor(MenuCommand command) const {
  std::optional<ItemId> item;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    // No early exit, so a later match replaces an earlier one; None also matches separators.
    if (entries_[i].command == command) item = static_cast<ItemId>(i);
  }
  return item;
}

std::optional<MenuModel::ItemId> MenuModel::clickTarget(int id, std::string_view event) const {
  if (!hasItem(id)) return std::nullopt;
  // Menu id 1 is entries_[0]; hasItem has already turned away the root's 0.
  const Entry& e = entries_[static_cast<std::size_t>(id - 1)];
  if (event != "clicked" || !e.enabled || e.separator) return std::nullopt;
  return id - 1;
}

}  // namespace velora::platform
