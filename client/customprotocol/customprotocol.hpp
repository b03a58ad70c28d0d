// The "nimbraprint" URL scheme: its registration for the shell, and the hand-off
// of a link from the instance the shell starts to the running client service.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "kit/base/error.hpp"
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

// Writes the scheme's keys under HKEY_CLASSES_ROOT (see RegisterCustom).
kit::Error Register();
// The keys "nimbraprint" (default value "URL:Nimbra Print", "URL Protocol"
// empty, "UseOriginalUrlEncoding" 1), "nimbraprint\DefaultIcon" ("<path>",1)
// and "nimbraprint\shell\open\command" ("<path>" "--url=%1"), created when
// missing, values overwritten; executablePath gives the running program's path.
kit::Error RegisterCustom(kit::osutils::Registry& registry,
                          const std::function<kit::Result<std::string>()>& executablePath);

// The program path that the keys name: the running program's folder and ProgramFileName.
std::string ProgramPath(std::string_view executable);

// Posts {"url": link} to the running instance's "/parseUrl".
kit::Error URLEntered(const std::string& link);
kit::Error URLEnteredCustom(const std::string& parseURLAddress, const std::string& link);

}  // namespace client::customprotocol
