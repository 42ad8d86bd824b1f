// The language the user reads, as the system states it; i18n::use() turns it
// into a catalog.
//
//   i18n::use(platform::userLanguage());   // "nl_BE.UTF-8", "fr-BE", "de:en", ""
#pragma once

#include <string>

namespace velora::platform {

// POSIX: the first of LANGUAGE (a list such as "nl:fr"), LC_ALL, LC_MESSAGES
// and LANG that is set and not empty, as gettext looks for it. Windows: the
// user's UI language (GetUserDefaultUILanguage) as a locale name ("nl-BE").
// Empty when nothing says.
std::string userLanguage();

}  // namespace velora::platform
