// Raw spooling on the CUPS stand-in.
#include "printerupdater/updater/updater.hpp"

namespace printerupdater::updater {

// CUPS has no second way of spooling to switch off: a queue made without a
// PPD hands each job to its device as it came, one made with a PPD runs that
// driver, as raw spooling on Windows still runs the driver.
bool QueuesNeedRawSpoolingScript() { return false; }

}  // namespace printerupdater::updater
