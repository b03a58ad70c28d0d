// The Linux stand-ins for the Windows task tools that the dialog closer runs,
// over the process list in /proc:
//   tasklist /FI "<filter>"...   lists the processes that pass every filter:
//       "USERNAME eq <name>" (the owner's account name, optionally after a
//       domain and a backslash), "STATUS eq running" (not ended or stopped),
//       "IMAGENAME eq <name>" (the executable's file name); keys, operators
//       and values ignore case. Prints a table of image names and process
//       IDs, or the tool's notice when nothing matches; exit code 0.
//   taskkill /IM <name> /F /T    kills every process of that image name that
//       belongs to our own account, with all its descendants; exit code 0, or
//       128 when there was none.
// Any other program is run by the command runner.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kit/base/format.hpp"
#include "kit/base/result.hpp"
#include "usercontextservice/command/command.hpp"

namespace usercontextservice::webview::standin {

inline constexpr const char* NoTasksNotice = "INFO: No tasks are running which match the specified criteria.";

kit::Result<command::CmdResult> RunTaskTool(const std::string& name, const std::vector<std::string>& args,
                                            std::optional<kit::Duration> limit);

// One process of the list.
struct ProcessEntry {
  uint32_t pid = 0;
  uint32_t ppid = 0;
  uint32_t uid = 0;
  char state = '?';
  std::string image;
};
std::vector<ProcessEntry> ListProcesses();

}  // namespace usercontextservice::webview::standin
