/*
 * Turns the parameters of a printer installation into the text block that validation echoes: a
 * heading, then a tab-indented line for each printed member. Empty members keep their line, so the
 * block always has the same number of labels. UseStandardDriverPath isn't printed. The tests
 * compare the text exactly, so labels and order are fixed.
 */
#include "printerupdater/updater/records.hpp"

#include "kit/base/format.hpp"

namespace printerupdater::updater {

std::string InstallPrnParams::String() const {
  std::string s = "Input arguments for installprn;\n";
  s += kit::Sprintf("\tPrinter name: %s\n", PrnName);
  s += kit::Sprintf("\tPrinter description: %s\n", PrnDesc);
  s += kit::Sprintf("\tDriver name: %s\n", DrvName);
  s += kit::Sprintf("\tDriver file: %s\n", DrvFile);
  s += kit::Sprintf("\tPrinter type: %s\n", ConType);
  s += kit::Sprintf("\tConnection name: %s\n", Connection);
  s += kit::Sprintf("\tHost: %s\n", Host);
  s += kit::Sprintf("\tHost port number: %s\n", HostPort);
  s += kit::Sprintf("\tHost port protocol: %s\n", HostProtocol);
  s += kit::Sprintf("\tHost queue name: %s\n", QueueName);
  s += kit::Sprintf("\tHost SNMP community: %s\n", SNMPCommunity);
  s += kit::Sprintf("\tHost SNMP device index: %s\n", SNMPDevIdx);
  s += kit::Sprintf("\tKeep Advance Features: %t\n", KeepAdvFeat);
  return s;
}

}  // namespace printerupdater::updater
