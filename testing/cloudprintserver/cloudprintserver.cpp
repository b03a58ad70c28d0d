/*
 * Plays the print server's side of a cloud connection for tests, over a peer's data channels.
 * Serve registers for new channels, attach lists each one and listens on it, and onMessage records
 * the request and chooses its answer. Answers go through the replies_ queue to one thread, which
 * sends them in order with any delay or hold. Document bytes on JOB are counted and hashed against
 * the latest JOBDETAILS. mu_ guards the recorded state, and cv_ wakes the Wait methods when it
 * changes.
 */
#include "testing/cloudprintserver/cloudprintserver.hpp"

#include <algorithm>
#include <random>

#include "kit/jsonutil/jsonutil.hpp"
#include "kit/jwt/jwt.hpp"

namespace testing_cloudprintserver {

namespace jsonutil = kit::jsonutil;

Answer Reply(std::string body, kit::Duration delay) { return {Answer::Kind::Reply, std::move(body), delay}; }
Answer Error(std::string text, kit::Duration delay) { return {Answer::Kind::Error, std::move(text), delay}; }
Answer Silence() { return {Answer::Kind::Silence, "", {}}; }
// Takes its turn in the queue, then waits for Release instead of a set time.
Answer Held(std::string body) { return {Answer::Kind::Reply, std::move(body), {}, true}; }

// The last part is a fixed text, not computed from the claims, so the token suits code that reads
// the claims without checking a signature.
std::string MakeToken(std::string_view claimsJSON) {
  return kit::jwt::EncodeBase64URL(R"({"alg":"HS256","typ":"JWT"})") + "." + kit::jwt::EncodeBase64URL(claimsJSON) +
         ".c2lnbmVkIGJ5IG5vYm9keQ";
}

// The printer's name ends in "Office", the first of the default printers.
api::JobParams OfficeJob(std::string id) {
  api::JobParams p;
  p.ID = std::move(id);
  p.PrinterName = "https://srv:9164/printers/Office";
  p.DocumentName = "report.pdf";
  p.ContentType = "application/pdf";
  p.Copies = "1";
  return p;
}

// The generator's sequence is fixed by the C++ standard, so the same n and seed give the same
// bytes on every run; each byte is the low 8 bits of one number.
std::string RandomDocument(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

std::vector<api::Printer> Options::DefaultPrinters() {
  api::Printer office;
  office.Name = "Office";
  office.Description = "Office printer";
  office.AuthMode = "standalone-none";
  office.Capabilities.Resolutions = {{600, 600}};
  office.Capabilities.Color = {"color", "monochrome"};
  office.Capabilities.Duplex = {"one-sided", "two-sided-long-edge"};
  // Starts as a copy, so Lab shares Office's resolutions, colours and duplex modes.
  api::Printer lab = office;
  lab.Name = "Lab";
  lab.Description = "Lab printer";
  lab.AuthMode = "per-job";
  return {office, lab};
}

PrintServer::PrintServer(Options options) : options_(std::move(options)) {
  if (options_.printToken.empty()) {
    // exp counts seconds since the epoch: a server made at 1000 gets a token that ends at 4600.
    auto exp = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()) +
               std::chrono::hours(1);
    options_.printToken = MakeToken(kit::Sprintf(R"({"sub":"print","exp":%d})", static_cast<int64_t>(exp.count())));
  }
  // Started last, when options_ already holds its token.
  replier_ = std::jthread([this](std::stop_token st) { replyLoop(st); });
}

PrintServer::~PrintServer() {
  // The stop request ends a delay or a hold that the thread is waiting in; without it, joining the
  // thread could wait for a Release that no longer comes.
  replier_.request_stop();
  replies_.Close();
}

void PrintServer::Serve(cloud::peer::Peer& peer) {
  // The callback keeps a bare this, so the server has to outlive the peer's use of it.
  peer.OnDataChannel([this](const std::shared_ptr<cloud::peer::DataChannel>& dc) { attach(dc); });
}

void PrintServer::attach(const std::shared_ptr<cloud::peer::DataChannel>& dc) {
  // The channel stores this handler; a shared pointer in it would make the channel keep itself
  // alive.
  std::weak_ptr<cloud::peer::DataChannel> weak = dc;
  dc->OnMessage([this, weak](const cloud::peer::Msg& msg) {
    if (auto ch = weak.lock()) onMessage(ch, msg);
  });
  // Listed after the handler is set, so a test woken by WaitChannels finds the channel already
  // listening.
  std::lock_guard lock(mu_);
  // A second channel with the same label replaces the first here, while order_ keeps both entries.
  channels_[dc->Label()] = dc;
  order_.push_back(dc->Label());
  cv_.notify_all();
}

void PrintServer::onMessage(const std::shared_ptr<cloud::peer::DataChannel>& dc, const cloud::peer::Msg& msg) {
  const std::string label = dc->Label();
  if (label == "JOB") {
    onJobData(msg.Binary());
    return;
  }
  Answer answer;
  {
    std::lock_guard lock(mu_);
    requests_[label].push_back(msg.Binary());
    // Waiters can't look before mu_ is released, so for JOBDETAILS they find the job added below
    // as well.
    cv_.notify_all();
    // Requests on this label are recorded but get no answer, not even a scripted one.
    if (label == "CAPABILITIES") return;
    answer = answerFor(label, msg.Binary());
    if (label == "JOBDETAILS") {
      ReceivedJob job;
      job.detailsJSON = msg.Binary();
      // Details that can't be parsed still make a job, with the reason in decodeError for the test
      // to read.
      if (kit::Error err = jsonutil::Unmarshal(job.detailsJSON, job.details)) job.decodeError = err.Text();
      jobs_.push_back(std::move(job));
      // An Error or Silence refuses the job, and bytes that follow on JOB count as stray.
      receiving_ = answer.kind == Answer::Kind::Reply;
      hash_ = std::make_unique<testing_printserver::Sha256>();
      // An empty document brings no bytes that could complete it, so its hash is set at once.
      if (receiving_ && jobs_.back().details.FileSize == 0) jobs_.back().sha256 = hash_->Hex();
    }
  }
  // Queued after mu_ is released, since the sending thread takes mu_ itself for a held answer.
  if (answer.kind != Answer::Kind::Silence) (void)replies_.Send(task{dc, std::move(answer)});
}

void PrintServer::onJobData(const std::string& data) {
  std::lock_guard lock(mu_);
  if (!receiving_ || jobs_.empty()) {
    stray_ += static_cast<int64_t>(data.size());
    return;
  }
  ReceivedJob& job = jobs_.back();
  int64_t room = job.details.FileSize - job.size;
  // Takes no more than the announced size. With FileSize 10 and 8 bytes received, a chunk of 5
  // gives 2 to the hash and 3 to extraBytes.
  int64_t take = std::min<int64_t>(room, static_cast<int64_t>(data.size()));
  hash_->Update(std::string_view(data).substr(0, static_cast<size_t>(take)));
  job.size += take;
  job.extraBytes += static_cast<int64_t>(data.size()) - take;
  // take > 0 keeps surplus chunks after the end from finishing the hash a second time.
  if (take > 0 && job.size == job.details.FileSize) {
    job.sha256 = hash_->Hex();
    cv_.notify_all();
  }
}

// Called with mu_ held. Scripted answers come first and are used up one by one, then an expired
// link, then the defaults; an unknown label gets silence.
Answer PrintServer::answerFor(const std::string& label, const std::string& request) {
  auto& script = scripts_[label];
  if (!script.empty()) {
    Answer a = std::move(script.front());
    script.pop_front();
    return a;
  }
  // SERVERINFO and PING still answer after the link has expired.
  if (expired_ && (label == "TOKEN" || label == "PRINTER" || label == "JOBDETAILS")) return Error("link has expired");
  if (label == "SERVERINFO") return Reply(jsonutil::Dump(api::ToJSON(options_.serverInfo)));
  if (label == "TOKEN") return Reply(options_.printToken);
  if (label == "PRINTER") return Reply(jsonutil::Dump(jsonutil::ToJSONList(options_.printers)));
  if (label == "JOBDETAILS") return Reply(options_.rememberedToken);
  if (label == "PING") return Reply("PONG-" + request);
  return Silence();
}

// One thread sends everything, so a delayed or held answer also holds back those queued behind it,
// on other channels too.
void PrintServer::replyLoop(std::stop_token st) {
  std::mutex sleepMu;
  std::condition_variable_any sleepCv;
  while (auto t = replies_.Recv(st)) {
    if (t->answer.delay > kit::Duration::zero()) {
      std::unique_lock lock(sleepMu);
      // The predicate is never true, so the wait lasts the full delay unless a stop is requested.
      sleepCv.wait_for(lock, st, t->answer.delay, [] { return false; });
      if (st.stop_requested()) break;
    }
    if (t->answer.held) {
      std::unique_lock lock(mu_);
      if (!cv_.wait(lock, st, [&] { return released_; })) break;
      // One Release frees one held answer. A Release that comes early is remembered, but several
      // before the wait count as one.
      released_ = false;
    }
    const Answer& a = t->answer;
    // A PING answer goes out as one plain message, other replies in chunks.
    if (t->channel->Label() == "PING") {
      (void)t->channel->SendBinary(a.body);
    } else if (a.kind == Answer::Kind::Error) {
      (void)t->channel->SendError(a.body);
    } else {
      (void)t->channel->SendBinaryChunked(a.body, true);
    }
  }
}

void PrintServer::Script(std::string_view label, std::vector<Answer> answers) {
  std::lock_guard lock(mu_);
  auto& script = scripts_[std::string(label)];
  // Added behind answers still waiting for this label, so repeated calls extend the script.
  for (auto& a : answers) script.push_back(std::move(a));
}

void PrintServer::Release() {
  std::lock_guard lock(mu_);
  released_ = true;
  cv_.notify_all();
}

void PrintServer::ExpireLink() {
  std::lock_guard lock(mu_);
  expired_ = true;
}

void PrintServer::SetRememberedToken(std::string token) {
  std::lock_guard lock(mu_);
  options_.rememberedToken = std::move(token);
}

std::shared_ptr<cloud::peer::DataChannel> PrintServer::Channel(std::string_view label) const {
  std::lock_guard lock(mu_);
  auto it = channels_.find(std::string(label));
  // Null when no channel with this label has been attached.
  return it == channels_.end() ? nullptr : it->second;
}

bool PrintServer::WaitChannels(const std::vector<std::string>& labels, kit::Duration limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] {
    return std::all_of(labels.begin(), labels.end(), [&](const std::string& l) { return channels_.count(l) > 0; });
  });
}

std::vector<std::string> PrintServer::ChannelOrder() const {
  std::lock_guard lock(mu_);
  return order_;
}

std::vector<ReceivedJob> PrintServer::Jobs() const {
  std::lock_guard lock(mu_);
  return jobs_;
}

bool PrintServer::WaitJobs(size_t n, kit::Duration limit) const {
  std::unique_lock lock(mu_);
  // Counts the jobs that are complete, so one refused or cut short doesn't help to reach n.
  return cv_.wait_for(lock, limit, [&] {
    return static_cast<size_t>(
               std::count_if(jobs_.begin(), jobs_.end(), [](const ReceivedJob& j) { return j.Complete(); })) >= n;
  });
}

std::vector<std::string> PrintServer::Requests(std::string_view label) const {
  std::lock_guard lock(mu_);
  auto it = requests_.find(std::string(label));
  return it == requests_.end() ? std::vector<std::string>{} : it->second;
}

bool PrintServer::WaitRequests(std::string_view label, size_t n, kit::Duration limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] {
    auto it = requests_.find(std::string(label));
    // Counts from the server's start, not from this call: with 2 requests recorded, waiting for a
    // third needs n = 3.
    return it != requests_.end() && it->second.size() >= n;
  });
}

int64_t PrintServer::StrayBytes() const {
  std::lock_guard lock(mu_);
  return stray_;
}

}  // namespace testing_cloudprintserver
