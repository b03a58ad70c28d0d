/*
 * Builds updaters that look up the Windows folder at each call, and keeps one shared instance,
 * created on first use.
 */
#include "printerupdater/updater/updater.hpp"

#include <cstdlib>

namespace printerupdater::updater {

Updater::Updater() : Updater(utils::Tools()) {}

Updater::Updater(utils::Tools t)
    : tools(std::move(t)), windowsDir([] {
        // getenv gives null for an unset variable, which std::string can't take; the empty string
        // makes getPrintScript use its default folder.
        const char* dir = std::getenv("windir");
        return std::string(dir ? dir : "");
      }) {}

Updater& DefaultUpdater() {
  static Updater updater;
  return updater;
}

}  // namespace printerupdater::updater
