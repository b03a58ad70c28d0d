// Command-line flags with Go's flag package semantics, on one process-wide command line.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kit/base/error.hpp"
#include "kit/base/format.hpp"
#include "kit/base/result.hpp"

namespace kit::flag {

// Returned by Parse when -h or -help was given.
inline const Error ErrHelp = Error::New("flag: help requested");

enum class ErrorHandling { ContinueOnError, ExitOnError };

struct Flag {
  enum class Kind { Bool, String, Int, Int64, Uint, Float, Duration };
  std::string name;
  std::string usage;
  Kind kind;
  std::string defValue;  // default as text
  bool set = false;      // given on the command line
  // Storage; exactly one is used, chosen by kind. Stable addresses.
  bool b = false;
  std::string s;
  int i = 0;
  int64_t i64 = 0;
  uint64_t u = 0;
  double f = 0;
  Duration d{0};

  Error SetText(const std::string& text);
  std::string Text() const;
};

class FlagSet {
 public:
  explicit FlagSet(std::string name, ErrorHandling handling = ErrorHandling::ContinueOnError)
      : name_(std::move(name)), handling_(handling) {}

  // Registration returns the flag's storage. Registering a name again with the
  // same kind returns the same storage, so packages may register idempotently.
  bool* Bool(const std::string& name, bool def, const std::string& usage);
  std::string* String(const std::string& name, const std::string& def, const std::string& usage);
  int* Int(const std::string& name, int def, const std::string& usage);
  int64_t* Int64(const std::string& name, int64_t def, const std::string& usage);
  uint64_t* Uint(const std::string& name, uint64_t def, const std::string& usage);
  double* Float64(const std::string& name, double def, const std::string& usage);
  Duration* DurationVar(const std::string& name, Duration def, const std::string& usage);

  // Parses args (without the program name). On ExitOnError a bad flag prints
  // the error and the usage to stderr and exits 2; -h/-help exits 0.
  Error Parse(const std::vector<std::string>& args);
  bool Parsed() const { return parsed_; }
  // What is left after the flags.
  const std::vector<std::string>& Args() const { return args_; }

  Flag* Lookup(const std::string& name);
  Error Set(const std::string& name, const std::string& value);
  // "Usage of <name>:" and every flag's description, sorted by name.
  std::string Usage() const;
  const std::string& Name() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }
  // Where usage and errors are printed (stderr by default).
  void SetOutput(std::function<void(const std::string&)> out) { output_ = std::move(out); }

 private:
  Flag* Add(const std::string& name, Flag::Kind kind, const std::string& def, const std::string& usage);
  Error Fail(const Error& err);
  Result<bool> ParseOne(std::vector<std::string>& rest);

  std::string name_;
  ErrorHandling handling_;
  std::map<std::string, std::unique_ptr<Flag>> flags_;
  std::vector<std::string> args_;
  bool parsed_ = false;
  std::function<void(const std::string&)> output_;
};

// The program's one command line (ExitOnError, named after the program).
FlagSet& CommandLine();
// Parses argv[1..] on CommandLine, naming it after argv[0].
void Parse(int argc, char** argv);

}  // namespace kit::flag
