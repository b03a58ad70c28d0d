// Windows command lines: quoting arguments into one text and splitting it back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kit::osutils::win {

// One argument quoted by the Windows rules: an argument that is empty or holds
// a blank, a tab or a double quote is enclosed in double quotes, each double
// quote inside gets a backslash, and backslashes before a double quote or
// before the closing quote are doubled.
std::string EscapeArg(std::string_view arg);
// The arguments escaped and joined with single blanks.
std::string ComposeCommandLine(const std::vector<std::string>& args);

// Splits a command line as Windows' own parser does: the program name runs to
// the first blank or, when it starts with a double quote, to the next one;
// the other arguments follow the backslash and quote rules that EscapeArg
// writes for.
std::vector<std::string> SplitCommandLine(std::string_view line);

}  // namespace kit::osutils::win
