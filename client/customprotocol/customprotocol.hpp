// The "nimbraprint" URL scheme: its registration for the shell, and the hand-off
// of a link from the instance the shell starts to the running client service.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "kit/base/error.hpp"
#include "kit/base/format.hpp"
#include "kit/base/result.hpp"
#include "kit/osutils/registry.hpp"

namespace client::customprotocol {

inline constexpr std::string_view Scheme = "nimbraprint";
inline constexpr std::string_view DefaultIconKey = "nimbraprint\\DefaultIcon";
inline constexpr std::string_view CommandKey = "nimbraprint\\shell\\open\\command";
inline constexpr std::string_view SchemeDescription = "URL:Nimbra Print";
// The running client service's route that takes a link.
inline constexpr std::string_view ParseURLAddress = "http://127.0.0.1:9166/parseUrl";

// The shell starts this program, in the folder of the running one, whatever
// name the running one was started under.
#ifdef _WIN32
inline constexpr std::string_view ProgramFileName = "nimbra-print-client.exe";
inline constexpr char PathSeparator = '\\';
#else
inline constexpr std::string_view ProgramFileName = "nimbra-print-client";
inline constexpr char PathSeparator = '/';
#endif

// The desktop's own form of the registration, for every user of the machine
// as HKEY_CLASSES_ROOT is: a desktop entry that starts the program with the
// link, in the system's folder of applications, and the scheme's default
// handler in that folder's mimeapps.list. A user's own mimeapps.list, which
// xdg-open reads first, keeps whatever handler the user chose.
inline constexpr std::string_view DesktopFileName = "nimbra-print-client.desktop";
inline constexpr std::string_view SchemeMimeType = "x-scheme-handler/nimbraprint";
inline constexpr std::string_view DefaultsFileName = "mimeapps.list";

struct DesktopOptions {
  // The folder of applications that gets the entry and the default; "": the
  // system's, "applications" in the first folder of $XDG_DATA_DIRS, else in
  // /usr/local/share.
  std::string applicationsDir;
};

// Writes the scheme's keys under HKEY_CLASSES_ROOT (see RegisterCustom) and,
// on a desktop of this platform, the desktop entry (RegisterDesktop).
kit::Error Register();
// The keys "nimbraprint" (default value "URL:Nimbra Print", "URL Protocol"
// empty, "UseOriginalUrlEncoding" 1), "nimbraprint\DefaultIcon" ("<path>",1)
// and "nimbraprint\shell\open\command" ("<path>" "--url=%1"), created when
// missing, values overwritten; executablePath gives the running program's path.
kit::Error RegisterCustom(kit::osutils::Registry& registry,
                          const std::function<kit::Result<std::string>()>& executablePath);

// Writes DesktopFileName with "Exec=<program> --url %u" and the scheme's MIME
// type, replacing an older one, and makes it the scheme's default in the
// folder's mimeapps.list, whose other lines stay. Both are readable by every
// user. A failure to write either is an error.
kit::Error RegisterDesktop(const std::string& programPath, const DesktopOptions& options = {});
// The system's folder of applications (see DesktopOptions).
std::string SystemApplicationsDir();
// The text of a mimeapps.list with mimeType's default in [Default Applications]
// set to entry alone, every other line of the list as it was.
std::string WithDefaultApplication(std::string_view list, std::string_view mimeType, std::string_view entry);
// The entry's text for the program.
std::string DesktopEntry(const std::string& programPath);
// One argument of an Exec line, quoted and escaped where the desktop entry
// rules ask for it.
std::string ExecArgument(std::string_view arg);

// The program path that the keys name: the running program's folder and ProgramFileName.
std::string ProgramPath(std::string_view executable);

// Posts {"url": link} to the running instance's "/parseUrl".
kit::Error URLEntered(const std::string& link);
kit::Error URLEnteredCustom(const std::string& parseURLAddress, const std::string& link);

}  // namespace client::customprotocol
