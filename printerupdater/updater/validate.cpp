/*
 * Checks the arguments of each command and answers ErrNone or ErrInvalidInputParams. An exported
 * validator passes its arguments to the like-named check in the unnamed namespace, which stops at
 * the first failed test with a filled Error, or echoes the accepted values and returns an empty
 * one. Outcome then turns that Error into the code and prints the refusal, so echo and refusal go
 * to the same stream. Only the install-printer check changes what the caller holds; a path cleaned
 * here shows up in the echo but is not handed back.
 */
#include "printerupdater/updater/validate.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "kit/base/format.hpp"

namespace printerupdater::updater {
namespace {

using kit::Error;
using kit::Sprintf;

// The match is exact and case-sensitive, so "DirectPrint" is refused.
bool IsConnectionType(const std::string& t) { return t == "nimbraprint" || t == "directprint" || t == "serverprint"; }

// Passes for whatever stat can reach, directories included; symbolic links are followed, so a
// dangling one fails.
Error Exists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return kit::Errorf("stat %s: %s", path, std::strerror(errno));
  return {};
}

// An Error converts to true when it holds a failure, so the empty one a check returns on success
// prints nothing here.
ErrCode Outcome(const Error& err, std::ostream& out) {
  if (!err) return ErrNone;
  out << err.Text() << "\n";
  return ErrInvalidInputParams;
}

// Defaults are written into p as the tests proceed, so a refusal further down leaves them set: an
// lpr queue without a queue name still comes back with HostPort "9100".
Error validateInstallPrnCommandInput(InstallPrnParams& p, std::ostream& out) {
  if (p.PrnName.empty() || p.DrvName.empty() || p.ConType.empty())
    return Error::New("One or more of the required inputs is/are empty.");
  if (!IsConnectionType(p.ConType)) return Error::New("Connection string is incorrect.");
  if (p.ConType == "nimbraprint" && p.Connection.empty())
    return Error::New("Please specify connection name for nimbra queue.");
  if (p.ConType == "directprint") {
    if (p.Connection.empty() || p.HostProtocol.empty())
      return Error::New("Please specify host protocol and connection name for direct queue.");
    // A "local" queue needs no host, and its port and SNMP fields are left as given.
    if (p.HostProtocol != "local") {
      if (p.Host.empty()) return Error::New("Host address cannot be empty for physical direct print queues.");
      if (p.HostPort.empty()) p.HostPort = "9100";
      // "ztraw" gets the default port but skips the SNMP rules, so an empty index stays empty.
      if (p.HostProtocol != "ztraw") {
        if (p.HostProtocol == "lpr" && p.QueueName.empty())
          return Error::New("Queue name cannot be empty for lpr direct queues.");
        // Index "0" stands for no SNMP. With both fields empty the index becomes "0" and passes;
        // community "public" with an empty index also becomes "0" but is refused, while "public"
        // with "1" passes.
        if (p.SNMPDevIdx.empty()) p.SNMPDevIdx = "0";
        // The index is compared as text: "00" counts as set.
        const bool paired = p.SNMPCommunity.empty() ? p.SNMPDevIdx == "0" : p.SNMPDevIdx != "0";
        if (!paired) return Error::New("SNMP community and SNMP device index both has to be set.");
      }
    }
  }
  // Echoed last, so the output shows the defaults filled in above.
  out << p.String() << "\n";
  return {};
}

// The connection type is only echoed, so an empty or unknown one does not cause a refusal.
Error validateInstallDrvCommandInput(const std::string& drvName, const std::string& drvFile, const std::string& conType,
                                     std::ostream& out) {
  if (drvName.empty() || drvFile.empty()) return Error::New("One or more of the required inputs is/are empty.");
  // Emptiness has to be tested before this, because CleanPath turns "" into ".", which would pass
  // the existence check.
  const std::string cleaned = CleanPath(drvFile);
  if (Error err = Exists(cleaned)) return err;
  out << "Input arguments for installdrv;\n"
      << Sprintf("\tDriver Name: %s\n", drvName) << Sprintf("\tDriver File: %s\n", cleaned)
      << Sprintf("\tConnection Type: %s\n", conType);
  return {};
}

Error validateDeleteCommandInput(const std::string& prnName, const std::string& conType, std::ostream& out) {
  if (prnName.empty() || conType.empty()) return Error::New("printer name and/or connection type is empty");
  if (!IsConnectionType(conType)) return Error::New("connection type string is invalid.");
  out << "Input arguments for delete;\n"
      << Sprintf("\tPrinter Name: %s\n", prnName) << Sprintf("\tConnection Type: %s\n", conType);
  return {};
}

// The connection type must be non-empty but is not compared with the known ones.
Error validateCapsCommandInput(const std::string& prnName, const std::string& conType, const std::string& file,
                               std::ostream& out) {
  if (prnName.empty()) return Error::New("Printer name is not specified");
  if (conType.empty()) return Error::New("Connection type is not specified");
  if (file.empty()) return Error::New("Caps file name is not specified");
  const std::string cleaned = CleanPath(file);
  if (Error err = Exists(cleaned)) return err;
  out << "Input arguments for caps;\n"
      << Sprintf("\tPrinter Name: %s\n", prnName) << Sprintf("\tPrinter options data file: %s\n", cleaned)
      << Sprintf("\tPrinter connection type: %s\n", conType);
  return {};
}

Error validateExistsCommandInput(const std::string& prnName, std::ostream& out) {
  if (prnName.empty()) return Error::New("Printer name is empty.");
  out << "Input arguments for exists;\n" << Sprintf("\tPrinter Name: %s\n", prnName);
  return {};
}

Error validateSetDefaultCommandInput(const std::string& prnName, std::ostream& out) {
  if (prnName.empty()) return Error::New("Printer name is empty.");
  out << "Input arguments for setdefault;\n" << Sprintf("\tPrinter Name: %s\n", prnName);
  return {};
}

}  // namespace

// Works on the text alone: "/a/./b//../c" gives "/a/c", and "a/.." gives ".". If a is a symbolic
// link, "a/.." may name another directory on disk.
std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A kept ".." must not be cancelled by the next one, so "../../x" stays whole; in a rooted
      // path a surplus ".." is dropped, and "/../x" gives "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  // The separator goes only between elements, since a rooted path already starts with its slash.
  for (size_t k = 0; k < parts.size(); ++k) out += (k ? "/" : "") + parts[k];
  return out.empty() ? "." : out;
}

ErrCode ValidateInstallPrnCommandInput(InstallPrnParams& params, std::ostream& out) {
  return Outcome(validateInstallPrnCommandInput(params, out), out);
}

ErrCode ValidateInstallDrvCommandInput(std::string drvName, std::string drvFile, std::string conType,
                                       std::ostream& out) {
  return Outcome(validateInstallDrvCommandInput(drvName, drvFile, conType, out), out);
}

// The driver file and the path flag have no influence on the result.
ErrCode ValidateDeleteCommandInput(std::string prnName, std::string conType, std::string /*drvFile*/,
                                   bool /*usedStandardDriverPath*/, std::ostream& out) {
  return Outcome(validateDeleteCommandInput(prnName, conType, out), out);
}

ErrCode ValidateCapsCommandInput(std::string prnName, std::string conType, std::string file, std::ostream& out) {
  return Outcome(validateCapsCommandInput(prnName, conType, file, out), out);
}

ErrCode ValidateExistsCommandInput(std::string prnName, std::ostream& out) {
  return Outcome(validateExistsCommandInput(prnName, out), out);
}

ErrCode ValidateSetDefaultCommandInput(std::string prnName, std::ostream& out) {
  return Outcome(validateSetDefaultCommandInput(prnName, out), out);
}

}  // namespace printerupdater::updater
