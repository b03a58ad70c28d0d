/*
 * Passes legacy messages on to the current default structured logger: it redirects that logger's
 * writer, checks the level, sorts the arguments into fields, error and message text, and logs one
 * entry at the legacy call's location.
 */
#include "kit/log/ztlogbridge/ztlogbridge.hpp"

namespace kit::log::ztlogbridge {

Level MapLogLevel(kit::ztlog::Level level) {
  switch (level) {
    case kit::ztlog::ERROR: return ErrorLevel;
    case kit::ztlog::SUPPORT: return InfoLevel;
    default: return DebugLevel;
  }
}

void DefaultLogAppender(kit::ztlog::Logger& logger, kit::ztlog::Level level, const kit::ztlog::FormatLoc& format,
                        const std::vector<Arg>& args) {
  if (level == kit::ztlog::NONE) return;
  std::shared_ptr<Logger> target = Default();
  if (auto writer = logger.OutputFor(level)) {
    // SetWriter stores only when the writer differs, atomically, so lines
    // being written by other threads meanwhile are not disturbed.
    target->SetWriter(writer);
  }
  Level mapped = MapLogLevel(level);
  // Checked before any argument is formatted, but after the writer change, which a message dropped
  // here has therefore still made.
  if (!target->IsLevelEnabled(mapped)) return;

  EntryBuilder b = target->Empty();
  std::vector<Arg> printed;
  printed.reserve(args.size());
  for (const auto& a : args) {
    if (const kit::ztlog::Fields* f = kit::ztlog::AsFields(a)) {
      std::vector<Arg> kv;
      kv.reserve(f->map().size() * 2);
      for (const auto& [k, v] : f->map()) {
        kv.emplace_back(k);
        kv.push_back(v);
      }
      b = b.WithFieldList(kv);
      // The empty text keeps later arguments matched to their verbs, so the argument after the
      // fields still fills the next verb.
      printed.emplace_back("");
      continue;
    }
    // The error is still printed in the message too; with several, the last non-nil one becomes
    // the entry's.
    if (a.kind() == Arg::Kind::Error) b = b.WithError(a.AsError());
    printed.push_back(a);
  }
  b.Log(mapped, SprintfArgs(format.format, printed), format.loc);
}

void Install() { kit::ztlog::SetLogAppender(DefaultLogAppender); }

}  // namespace kit::log::ztlogbridge
