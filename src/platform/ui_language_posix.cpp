/*
 * Takes the user's language from the first environment variable that gives one.
 */
#include "platform/platform.hpp"
#include "platform/ui_language.hpp"

namespace velora::platform {

std::string userLanguage() {
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    // Returned whole: a list such as "nl:fr" is not split here.
    if (auto v = getEnv(name); v && !v->empty()) return *v;
  }
  return {};
}

}  // namespace velora::platform
