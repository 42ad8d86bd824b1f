#include <windows.h>

#include "platform/ui_language.hpp"
#include "platform/wide.hpp"

namespace velora::platform {

std::string userLanguage() {
  // The language of the user's menus and dialogs, which is what our texts
  // sit among; the regional format (GetUserDefaultLCID) may well differ.
  const LANGID lang = ::GetUserDefaultUILanguage();
  wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
  if (::LCIDToLocaleName(MAKELCID(lang, SORT_DEFAULT), name, LOCALE_NAME_MAX_LENGTH, 0) <= 0) return {};
  return narrow(name);
}

}  // namespace velora::platform
