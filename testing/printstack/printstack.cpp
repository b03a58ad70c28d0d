/*
 * Builds a job submitter wired to a real test print server, with an in-memory cloud client and
 * settable flags in place of the rest. The constructor starts the server, picks a spool folder,
 * then hands the submitter pointers to the stack's own members and callbacks that capture the
 * stack, so the stack must outlive whatever uses them. Published events and the flags share one
 * mutex, and readers get copies. Tests look at the recorded events, the cloud parameters and the
 * spool folder's entry count to see what a job did.
 */
#include "testing/printstack/printstack.hpp"

#include <filesystem>
#include <thread>

#include "kit/base/io.hpp"

namespace testing_printstack {

using namespace std::chrono_literals;

kit::Result<client::api::nimbra::JobResponse> RecordingCloudClient::SendPrintJob(const kit::Context&,
                                                                                 client::api::nimbra::JobParams params,
                                                                                 std::shared_ptr<kit::Reader> content,
                                                                                 int64_t) {
  // The document is drained before the lock is taken, so a slow reader does not hold up a
  // concurrent Sent().
  if (content) (void)kit::ReadAll(*content);
  std::lock_guard lock(mu_);
  sent_.push_back(params);
  return client::api::nimbra::JobResponse{params.ID, ""};
}

std::vector<client::api::nimbra::JobParams> RecordingCloudClient::Sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

PrintStack::PrintStack(PrintStackOptions options) : flags_(options.flags) {
  auto started = testing_printserver::PrintServer::Start(options.server);
  // On this path server_ and submitter_ stay null, so a test checks StartError() before it calls
  // Server() or Submitter().
  if (started.err) {
    startErr_ = started.err;
    return;
  }
  server_ = std::move(started.value);
  if (options.spoolFolder.empty()) {
    // mkdtemp overwrites the XXXXXX in place, hence a named, writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "printstack-spool-XXXXXX").string();
    spool_ = mkdtemp(tmpl.data());
    ownSpool_ = true;
  } else {
    spool_ = options.spoolFolder;
  }

  client::printsubmit::Options o;
  o.authModes = &modes_;
  o.credentials = &creds_;
  o.printerLinks = &links_;
  o.savedCredentialsByID = [](const std::string&) -> kit::Result<std::string> {
    return kit::Error::New("no saved token");
  };
  auto local = LocalClients();
  o.getLocalClient = [local](const kit::Context& ctx, const std::string& url,
                             bool insecure) -> kit::Result<client::printsubmit::ClientPtr> {
    return local(ctx, url, insecure);
  };
  o.getCloudClient = CloudClients();
  o.config = [] { return client::config::NPClientConfig{}; };
  o.publish = [this](std::any e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  };
  o.spoolFolder = spool_.string();
  if (!options.keptJobsFolder.empty()) {
    o.keptJobsFolder = options.keptJobsFolder.string();
    auto ends = ipp::JobEndJournal::Open({(options.keptJobsFolder / "delivered-jobs").string()});
    // Unlike a failed server start, a journal error is only recorded: construction goes on and the
    // submitter is still built.
    if (ends.err) startErr_ = ends.err;
    o.ends = ends.value;
  }
  o.fullQueuePause = 10ms;
  submitter_ = std::make_unique<client::printsubmit::Submitter>(o);
}

PrintStack::~PrintStack() {
  // The submitter goes first, while the members it points to are alive and before its spool folder
  // is deleted. A folder passed in by the test is left in place.
  submitter_.reset();
  if (ownSpool_) std::filesystem::remove_all(spool_);
}

void PrintStack::SetFlags(client::ippprint::Flags f) {
  std::lock_guard lock(mu_);
  flags_ = f;
}

client::ippprint::FlagsFunc PrintStack::Flags() {
  // The flags are read at each call, so a later SetFlags reaches functions already handed out.
  return [this] {
    std::lock_guard lock(mu_);
    return flags_;
  };
}

client::ippprint::LocalClientFunc PrintStack::LocalClients() {
  return [this](const kit::Context& ctx, const std::string& url,
                bool insecure) -> kit::Result<std::shared_ptr<client::api::nimbra::Client>> {
    auto c = factory_.GetClient(ctx, url, insecure);
    if (c.err) return c.err;
    return std::shared_ptr<client::api::nimbra::Client>(c.value);
  };
}

client::printsubmit::CloudClientFunc PrintStack::CloudClients() {
  return [this](const kit::Context&, const std::string&) -> kit::Result<client::printsubmit::ClientPtr> {
    return client::printsubmit::ClientPtr(cloud_);
  };
}

client::ippprint::BackendOptions PrintStack::BackendOptions() { return {Flags(), submitter_.get()}; }

client::ippprint::RouterOptions PrintStack::RouterOptions() { return {Flags(), LocalClients()}; }

size_t PrintStack::SpoolFiles() const {
  std::error_code ec;
  size_t n = 0;
  // Counts direct entries only. A folder that cannot be opened gives 0, which SpoolEmpties takes
  // as empty.
  for (auto it = std::filesystem::directory_iterator(spool_, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    n++;
  return n;
}

bool PrintStack::SpoolEmpties(kit::Duration limit) const {
  auto until = std::chrono::steady_clock::now() + limit;
  // The folder is checked before the clock, so an empty one gives true even with a limit of zero.
  while (SpoolFiles() > 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::vector<std::any> PrintStack::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

}  // namespace testing_printstack
