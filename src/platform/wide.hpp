// UTF-8 <-> UTF-16 conversion for the Windows implementation files.
#pragma once

#include <string>
#include <string_view>

namespace velora::platform {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

}  // namespace velora::platform
