// zt-printer-updater: one change to, or one question about, the print system
// per run; the outcome is the exit code.
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "kit/base/flag.hpp"
#include "kit/base/format.hpp"
#include "printerupdater/updater/updater.hpp"

#ifndef UPDATER_COMMIT
// Taken when the build passes no commit. It is forty characters long, because the version test
// counts forty characters and a line break after the dash.
#define UPDATER_COMMIT "0000000000000000000000000000000000000000"
#endif

namespace {

using printerupdater::updater::ErrCode;
using printerupdater::updater::ErrNone;
namespace up = printerupdater::updater;

const std::string versionBase = "1.0.0";
const std::string build = "682";
const std::string commit = UPDATER_COMMIT;
const std::string version = versionBase + "." + build + "-" + commit;

const char* const kConTypeHelp2 = "Connection type (Any of the following: nimbraprint, directprint, serverprint))";
const char* const kConTypeHelp1 = "Connection type (Any of the following: nimbraprint, directprint, serverprint)";
const char* const kDrvFileHelp = "Driver file (absolute or relative path)";

// Cuts at the last slash: "/usr/bin/tool" gives "tool", a name without a slash comes back whole,
// and a path that ends in a slash gives an empty name.
std::string BaseName(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void printVersion(const std::string& program) { std::cout << kit::Sprintf("%s version %s\n", program, version); }

// A command's flag set with its flags bound to text and switch storage.
struct Command {
  // The exact text expected as the first argument; main compares it with case, so "Delete" does
  // not select "delete".
  std::string word;
  std::unique_ptr<kit::flag::FlagSet> set;
  // A format with two %s, filled by printUsage with the program name and then the word. It brings
  // its own line breaks.
  std::string heading;

  // Members are initialised in the order word, set, heading. The word is copied, not moved, since
  // w is needed again to name the flag set.
  explicit Command(std::string w, std::string h)
      : word(w),
        set(std::make_unique<kit::flag::FlagSet>(w, kit::flag::ErrorHandling::ContinueOnError)),
        heading(std::move(h)) {}
  // The default is empty text, so a flag left out and a flag given as "" look the same to the
  // validators. Read the returned pointer after parsing.
  std::string* Text(const std::string& name, const std::string& help) { return set->String(name, "", help); }
  bool* Switch(const std::string& name, const std::string& help) { return set->Bool(name, false, help); }
  // The parser's listing of the flags, without its heading line.
  std::string Defaults() const {
    // Drops everything up to and including the first line break: "Heading\n  -n string\n" leaves "
    // -n string\n". A text without a line break gives an empty listing.
    std::string usage = set->Usage();
    auto nl = usage.find('\n');
    return nl == std::string::npos ? "" : usage.substr(nl + 1);
  }
};

// Holds where the parser puts the values, not the values themselves. Params() must therefore run
// after Parse; before it, the fields still show the defaults.
struct InstallPrnFlags {
  std::string *n, *D, *d, *f, *t, *c, *h, *p, *r, *q, *s, *i;
  bool *a, *P;
  up::InstallPrnParams Params() const {
    // Filled by position, not by name: a field moved or added in InstallPrnParams needs the same
    // change here. Neighbouring texts swapped by mistake would still compile.
    return up::InstallPrnParams{*n, *D, *d, *f, *t, *c, *h, *p, *r, *q, *s, *i, *a, *P};
  }
};

// Flag names are case-sensitive: d is the driver name and D the description, p the port number and
// P a switch.
InstallPrnFlags setupInstallPrnParams(Command& c) {
  InstallPrnFlags f{};
  f.n = c.Text("n", "Printer name");
  f.D = c.Text("D", "Printer description");
  f.d = c.Text("d", "Driver name");
  f.f = c.Text("f", kDrvFileHelp);
  f.t = c.Text("t", kConTypeHelp2);
  f.c = c.Text("c", "Connection name. URL for IPP printers");
  f.h = c.Text("h", "Host (IP address or hostname)");
  f.p = c.Text("p", "Host port number");
  f.r = c.Text("r", "Host port protocol (raw, lpr, ztraw, local)");
  f.q = c.Text("q", "Host queue name");
  f.s = c.Text("s", "SNMP Community name");
  f.i = c.Text("i", "SNMP device index");
  f.a = c.Switch("a", "Keep advanced printing features");
  f.P = c.Switch("P", "Use system standard driver installation path");
  return f;
}

struct InstallDrvFlags {
  std::string *d, *f, *t;
};
InstallDrvFlags setupInstallDrvParams(Command& c) {
  // A braced list is evaluated from left to right and fills the struct by position, so the order
  // must stay that of the fields d, f, t.
  return {c.Text("d", "Driver name"), c.Text("f", kDrvFileHelp), c.Text("t", kConTypeHelp2)};
}

struct DeleteFlags {
  std::string *n, *t;
};
DeleteFlags setupDeleteParams(Command& c) { return {c.Text("n", "Printer name"), c.Text("t", kConTypeHelp1)}; }

struct CapsFlags {
  std::string *n, *f, *t;
};
CapsFlags setupCapsParams(Command& c) {
  // The order here is name, file, type, as in CapsFlags. CapsParams in main takes the type before
  // the file.
  return {c.Text("n", "Printer name"),
          c.Text("f", "Printer capabilities (defaults and options) file to be applied to the printer"),
          c.Text("t", kConTypeHelp1)};
}

std::string* setupExistsParams(Command& c) { return c.Text("n", "Printer name"); }
std::string* setupSetDefaultParams(Command& c) { return c.Text("n", "Printer name"); }

// Headings go to standard output and flag listings to standard error. The flushes keep each
// heading ahead of its listing when both streams end in the same place.
void printUsage(const std::string& program, const std::vector<Command*>& commands) {
  std::cout << kit::Sprintf(
      "\nUsage: %s <command> <flags>\n"
      "Commands:\n"
      "    installdrv - Install a printer driver\n"
      "    installprn - Install a printer\n"
      "    delete     - Delete a printer\n"
      "    caps       - Update printer options (staping, punching) and defaults (color, duplex)\n"
      "    exists     - Checks if a given printer is already installed\n"
      "    default    - Set queue as the default print queue\n"
      "    version    - Print version\n"
      "    help       - Display help message",
      program);
  for (const Command* c : commands) {
    std::cout << kit::Sprintf(c->heading, program, c->word);
    std::cout.flush();
    std::cerr << c->Defaults();
    std::cerr.flush();
  }
}

bool OneOf(const std::string& word, std::initializer_list<const char*> words) {
  for (const char* w : words)
    if (word == w) return true;
  return false;
}

}  // namespace

// Runs in three stages: choose the command and parse its flags, validate the values, then call the
// updater. Help and version return 0 early, flag errors return 2, and later failures return the
// number of their ErrCode.
int main(int argc, char** argv) {
  const std::string program = BaseName(argc > 0 ? argv[0] : "zt-printer-updater");
  // Printed before anything is parsed, so failed runs show it too. The version command further
  // down therefore has nothing left to print.
  printVersion(program);

  Command installprn("installprn", "\nTo install a printer: %s %s <flags>\n");
  Command installdrv("installdrv", "\nTo install a driver: %s %s <flags>\n");
  Command del("delete", "To delete a printer: %s %s <flags>\n");
  Command caps("caps", "To update printer capabilities: %s %s <flags>\n");
  Command exists("exists", "To check if a printer is installed: %s %s <flags>\n");
  Command setDefault("default", "To set queue as the default print queue: %s %s <flags>");
  // The order here is the order of the usage listing. The pointers refer to the locals above,
  // which live until main returns.
  const std::vector<Command*> commands{&installprn, &installdrv, &del, &caps, &exists, &setDefault};
  // Flags must be registered before Parse, or the parser would report them as not defined. All six
  // sets are filled because the usage text lists them all.
  const auto prnFlags = setupInstallPrnParams(installprn);
  const auto drvFlags = setupInstallDrvParams(installdrv);
  const auto delFlags = setupDeleteParams(del);
  const auto capsFlags = setupCapsParams(caps);
  std::string* existsName = setupExistsParams(exists);
  std::string* defaultName = setupSetDefaultParams(setDefault);

  // parseFlags
  kit::Error failure;
  Command* chosen = nullptr;
  // argv[1] may be read only past this check; the failure message at the end of main relies on it
  // as well.
  if (argc < 2) {
    failure = kit::Error::New("Insufficient number of arguments");
  } else {
    const std::string word = argv[1];
    if (OneOf(word, {"h", "-h", "--h", "help", "-help", "--help"})) {
      printUsage(program, commands);
      return 0;
    }
    if (OneOf(word, {"v", "-v", "--v", "version", "-version", "--version"})) return 0;
    // The six words differ, so at most one command matches and the loop needs no early exit.
    for (Command* c : commands)
      if (c->word == word) chosen = c;
    if (!chosen) {
      failure = kit::Error::New("Unrecognized command");
    } else {
      // The parser's messages go to standard error; flushing standard output first puts the
      // version line ahead of them.
      chosen->set->SetOutput([](const std::string& text) {
        std::cout.flush();
        std::cerr << text;
      });
      // Skips the program name and the command word; with argc of 2 the range is empty and the
      // flags keep their defaults. A help request such as "exists -h" also comes back as an error
      // and ends with 2.
      if (chosen->set->Parse(std::vector<std::string>(argv + 2, argv + argc))) {
        std::cerr.flush();
        return 2;
      }
    }
  }
  if (failure) {
    std::cout << kit::Sprintf("Invalid command line input. Error: %s\n", failure.Text());
    printUsage(program, commands);
    return up::ErrInvalidInputParams.Num;
  }

  up::Updater& updater = up::DefaultUpdater();
  ErrCode result = ErrNone;
  // Parse was called on the chosen set alone, so Parsed() picks its branch. Each branch validates
  // first and calls the updater only if that gave ErrNone.
  if (installprn.set->Parsed()) {
    up::InstallPrnParams params = prnFlags.Params();
    result = up::ValidateInstallPrnCommandInput(params);
    if (result == ErrNone) result = updater.InstallPrinter(params);
  } else if (installdrv.set->Parsed()) {
    up::InstallDrvParams params{*drvFlags.d, *drvFlags.f, *drvFlags.t};
    result = up::ValidateInstallDrvCommandInput(params.DrvName, params.DrvFile, params.ConType);
    if (result == ErrNone) result = updater.InstallDriver(params);
  } else if (del.set->Parsed()) {
    // The command has no flags for the last two fields, so they start empty and false. The
    // deletion itself uses just the name and the connection type.
    up::DeleteParams params{*delFlags.n, *delFlags.t, "", false};
    result =
        up::ValidateDeleteCommandInput(params.PrnName, params.ConType, params.DrvFile, params.UsedStandardDriverPath);
    if (result == ErrNone) result = updater.DeletePrinter(params);
  } else if (caps.set->Parsed()) {
    up::CapsParams params{*capsFlags.n, *capsFlags.t, *capsFlags.f};
    result = up::ValidateCapsCommandInput(params.PrnName, params.ConType, params.File);
    if (result == ErrNone) result = updater.UpdatePrinterCapabilities(params.PrnName, params.ConType, params.File);
  } else if (exists.set->Parsed()) {
    up::ExistsParams params{*existsName};
    result = up::ValidateExistsCommandInput(params.PrnName);
    // A printer that is present comes back as ErrPrnExist and takes the failure path below; an
    // absent one gives ErrNone and exit code 0.
    if (result == ErrNone) result = updater.ExistsPrinter(params.PrnName);
  } else if (setDefault.set->Parsed()) {
    up::SetDefaultParams params{*defaultName};
    result = up::ValidateSetDefaultCommandInput(params.PrnName);
    if (result == ErrNone) result = updater.SetPrinterAsDefault(params.PrnName);
  }
  if (!(result == ErrNone)) {
    std::cout << kit::Sprintf("Command %s failed. Error: %s\n", argv[1], result.Text());
    std::cout.flush();
    return result.Num;
  }
  std::cout.flush();
  return 0;
}
