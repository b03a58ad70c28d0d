// The running program's own path.
#pragma once

#include <string>

#include "kit/base/result.hpp"

namespace kit::osutils {

// The absolute path of the running program's executable, symbolic links resolved.
Result<std::string> Executable();

}  // namespace kit::osutils
