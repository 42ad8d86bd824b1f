/*
 * Wraps the icon bytes linked into the executable in spans, without copying, so the result stays
 * valid for the whole run.
 */
#include "app/icons.hpp"

#include <cstddef>

// Generated from src/app/icons/*.ico by cmake/embed_files.cmake.
namespace velora::app::embedded {
extern const unsigned char iconReaderMissing[];
extern const std::size_t iconReaderMissingSize;
extern const unsigned char iconReader[];
extern const std::size_t iconReaderSize;
extern const unsigned char iconReaderCard[];
extern const std::size_t iconReaderCardSize;
}  // namespace velora::app::embedded

namespace velora::app {

TrayIcons loadIcons() {
  using namespace embedded;
  // Filled by position: the three spans share one type, so a swapped pair would still compile.
  return TrayIcons{
      {iconReaderMissing, iconReaderMissingSize},
      {iconReader, iconReaderSize},
      {iconReaderCard, iconReaderCardSize},
  };
}

}  // namespace velora::app
