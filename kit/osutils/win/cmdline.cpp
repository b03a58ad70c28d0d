/*
 * Turns argument lists into one Windows command line and parses such a line back into arguments.
 * Composing escapes each argument on its own and joins the results. Splitting reads the program
 * name by a simpler rule, then scans the rest left to right with a single index that never moves
 * back.
 */
#include "kit/osutils/win/cmdline.hpp"

namespace kit::osutils::win {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::string EscapeArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    // Doubling keeps the pending backslashes literal and the extra one escapes the quote, so one
    // backslash before a quote becomes three.
    if (c == '"') slashes = slashes * 2 + 1;
    out.append(slashes, '\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, '\\');
  out += '"';
  return out;
}

std::string ComposeCommandLine(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    // EscapeArg never returns empty text, so out is empty only before the first argument.
    if (!out.empty()) out += ' ';
    out += EscapeArg(a);
  }
  return out;
}

std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> args;
  size_t i = 0;
  // The program name: no backslash rules.
  std::string first;
  if (i < line.size() && line[i] == '"') {
    ++i;
    while (i < line.size() && line[i] != '"') first += line[i++];
    if (i < line.size()) ++i;
  } else {
    while (i < line.size() && !IsBlank(line[i])) first += line[i++];
  }
  args.push_back(std::move(first));

  for (;;) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || !IsBlank(line[i]))) {
      size_t slashes = 0;
      while (i < line.size() && line[i] == '\\') ++slashes, ++i;
      if (i < line.size() && line[i] == '"') {
        arg.append(slashes / 2, '\\');
        // An odd count escapes the quote: three backslashes give one backslash and a literal
        // quote.
        if (slashes % 2 == 1) {
          arg += '"';
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';  // "" inside quotes is a literal quote
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(slashes, '\\');
        if (i < line.size() && (quoted || !IsBlank(line[i]))) arg += line[i++];
      }
    }
    // Pushed even when empty, so a bare pair of quotes yields an empty argument.
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace kit::osutils::win
