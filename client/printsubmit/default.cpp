// The process-wide submitter.
#include "client/printsubmit/submitter.hpp"

namespace client::printsubmit {

Submitter& asyncJobSubmitter(std::shared_ptr<printJobSender> sender) {
  // Made once, whichever task asks first; it lives, with its sending task, until the process ends.
  static Submitter* const submitter = [&] {
    kit::log::Default()->Debug("Initialising print job submitter...");
    auto* s = new Submitter(DefaultOptions(), std::move(sender));
    // The kept jobs first: their spool files are then held open, and only the
    // documents of jobs that no record names are removed.
    s->ReloadKeptJobs();
    for (const auto& path : RemoveLeftoverSpoolFiles(s->options().spoolFolder))
      kit::log::WithFields("contentFile", path).Info("Removed the spool file of an earlier run");
    return s;
  }();
  return *submitter;
}

Submitter& DefaultSubmitter() { return asyncJobSubmitter(std::make_shared<jobSender>()); }

kit::Result<PrintJobDetails> NewPrintJobDetails(const kit::Context& ctx, bool printLocally,
                                                const std::string& printerName, JobParams params,
                                                std::shared_ptr<kit::ReadCloser> reader, int64_t length) {
  return DefaultSubmitter().NewPrintJobDetails(ctx, printLocally, printerName, std::move(params), std::move(reader),
                                               length);
}

}  // namespace client::printsubmit
