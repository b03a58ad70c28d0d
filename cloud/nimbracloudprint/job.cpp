/*
 * Sends a document to the print server in two stages: a JSON message with the job's details goes
 * out on JOBDETAILS, and once that is answered the content follows on JOB in blocks. SendPrintJob
 * drives both stages under the session lock; marshalJobDetails builds the message, and
 * transferJobData hands the content to chunkedTransfer::execute. The declared length sets the
 * pacing and a minimum number of blocks, while the reader's EOF decides where the document ends.
 * When the first stage is refused or times out, no content is sent.
 */
#include <algorithm>
#include <thread>

#include "cloud/nimbracloudprint/client.hpp"
#include "cloud/nimbracloudprint/request.hpp"
#include "cloud/nimbracloudprint/transfer.hpp"
#include "kit/jsonutil/jsonutil.hpp"
#include "kit/log/log.hpp"

namespace cloud::nimbracloudprint {

namespace jsonutil = ::kit::jsonutil;

// Integer division drops the remainder: with blocks of 65535 bytes, 200000 declared bytes give 3,
// though a document of that length goes out as 4 blocks. A size below one block still counts as 1,
// so an empty document fails as premature EOF.
int64_t chunkedTransfer::totalChunks() const { return std::max<int64_t>(1, size / blockSize); }

kit::Error chunkedTransfer::execute(const kit::Context& ctx) const {
  std::string block(static_cast<size_t>(blockSize), '\0');
  const int64_t total = totalChunks();
  // Spaces the pauses so that a large document gets roughly ten to twenty: a total of 39 gives 3,
  // so blocks 0, 3, 6 and so on pause. Below 20 blocks the interval is 1 and each block pauses.
  const int64_t interval = std::max<int64_t>(1, total / 10);
  auto log = kit::log::FromContext(ctx).WithFields("fileSize", size, "totalChunks", total);
  const auto start = std::chrono::steady_clock::now();
  int64_t index = 0, transferredKiB = 0;
  for (;;) {
    auto elapsed = kit::Duration(std::chrono::steady_clock::now() - start);
    auto pass = log.WithFields("elapsed", elapsed);
    size_t n = 0;
    kit::Error readErr;
    // One Read may return less than a block, so reading goes on until the buffer is full or the
    // reader reports an error. Bytes that come before EOF are still sent; the next pass must then
    // read EOF again with n at 0, which is what ends the loop.
    while (n < block.size()) {
      auto r = reader->Read(std::span<char>(block.data() + n, block.size() - n));
      n += r.n;
      if (r.err) {
        readErr = r.err;
        break;
      }
    }
    const bool ended = readErr.Is(kit::ErrEOF);
    if (n == 0 && ended) {
      // The declared size only says how many blocks at least make a document.
      if (index < total) {
        pass.WithError(readErr).WithFields("chunk", index).Error("Error performing complete data read, premature EOF");
        return kit::ErrEOF;
      }
      log.WithFields("transferredKiB", transferredKiB, "elapsed", elapsed).Info("Data transfer completed.");
      return {};
    }
    if (readErr && !ended) {
      pass.WithError(readErr).WithFields("chunk", index).Error("Error reading data chunk");
      return readErr;
    }
    const bool shortLast = ended;
    // For the log only: a full block rounds up, so 65535 bytes count as 64 KiB, and a block cut
    // short by EOF rounds down, so 100 bytes count as 0.
    const int64_t kib = shortLast ? static_cast<int64_t>(n / 1024) : static_cast<int64_t>((n + 1023) / 1024);
    if (index % interval == 0 || shortLast) {
      pass.WithFields("readSizeKiB", kib, "chunk", index, "transferredKiB", transferredKiB)
          .Debug("Sending data chunk(s)...");
      std::this_thread::sleep_for(pause);
    }
    if (kit::Error err = send(std::string_view(block.data(), n))) {
      pass.WithError(err).WithFields("chunk", index).Error("Error transferring data chunk");
      return err;
    }
    index++;
    transferredKiB += kib;
  }
}

kit::Result<std::string> Client::marshalJobDetails(int64_t size, const api::JobParams& params) {
  // SendPrintJob calls this with mu_ held, and mu_ is not recursive, so PrintToken must not lock
  // it.
  auto token = PrintToken();
  if (token.err) return token.err;
  return jsonutil::Dump(api::ToJSON(api::JobDetails{versionID_, token.value, params, size}));
}

kit::Error Client::transferJobData(const kit::Context& ctx, const std::shared_ptr<kit::Reader>& content, int64_t size) {
  const cloudPrintChannel& job = channels_->jobChannel;
  chunkedTransfer t;
  t.reader = content;
  t.size = size;
  t.blockSize = job->ChunkSize();
  t.pause = opts_.ChunkPause;
  t.send = [&job, log = kit::log::FromContext(ctx)](std::string_view block) -> kit::Error {
    if (kit::Error err = job->SendBinary(block)) {
      log.WithError(err).Error("Error sending data chunk");
      return err;
    }
    return {};
  };
  if (kit::Error err = t.execute(ctx)) return err;
  // The server does not answer on JOB: a job counts as sent once the
  // server's stack has acknowledged its last block, not when the block left
  // the channel's buffer (on a slow uplink much of the job is still on its
  // way then, and a close right after would drop it).
  if (kit::Error err = job->AwaitDelivered()) {
    kit::log::FromContext(ctx).WithError(err).Error("Error sending data chunk");
    return err;
  }
  return {};
}

kit::Result<api::JobResponse> Client::SendPrintJob(const kit::Context& ctx, const api::JobParams& params,
                                                   const std::shared_ptr<kit::Reader>& content, int64_t length) {
  if (params.PrinterName.empty()) {
    return kit::Errorf("failed to send print job: %w", kit::Error::New("printer URL must be specified"));
  }
  // A negative length is as meaningless as none.
  if (!content || length <= 0) {
    return kit::Errorf("failed to send print job: %w", kit::Error::New("print content and size must be specified"));
  }
  if (!peerConn_->IsConnected()) {
    return kit::Errorf("failed sending print job, connection is down: %v", describePeer());
  }
  auto log = kit::log::FromContext(ctx).WithFields("jobID", params.ID, "printerURL", params.PrinterName,
                                                   "contentSizeKiB", length / 1024);
  log.Debug("Sending print job...");
  std::lock_guard lock(mu_);
  // Counted only once the lock is held, so a job that waits its turn is not an operation in
  // progress.
  busyScope busy(*live_);

  auto details = marshalJobDetails(length, params);
  if (details.err) return kit::Errorf("failed to send print job: %w", details.err);

  // The handler goes into the channel's slot before the details are sent; otherwise a quick answer
  // could arrive while nobody listens and the wait would run to its limit.
  request<std::string> req(kit::Context::Background());
  channels_->jobDetailsChannel.SetMessageHandler(req.Handler([log](const peer::Msg& m, reply<std::string>& r) {
    if (kit::Error err = m.AsError()) {
      r.err = err;
      log.WithError(err).Error("Job details request failed...");
      return;
    }
    r.value = m.Binary();
    // Logs whether a token came and when it expires, but not the token's text.
    log.WithFields("tokenReturned", !r.value.empty(), "tokenExpiry", returnedTokenExpiry(log, r.value, ""))
        .Debug("Got job details response");
  }));

  if (!params.RememberedToken.empty() && params.RememberedToken != api::AuthorizedToken) {
    if (auto exp = parseTokenExpiry(params.RememberedToken); !exp.err && exp.value) {
      log.WithFields("expiryTime", FormatExpiry(*exp.value)).Debug("Using remember-me user token");
    }
  }
  log.WithFields("params", params.String()).Debug("Sending print job details...");
  if (kit::Error err = channels_->jobDetailsChannel->SendBinary(details.value)) {
    return kit::Errorf("unable to send Cloud Print job details: %w", err);
  }
  if (kit::Error err = waitOrTimeout(req.Context(), opts_.RequestTimeout)) return err;
  auto answer = req.Result();
  if (answer.err) return kit::Errorf("failed to send print job: %w", answer.err);

  log.Debug("Sending print job data...");
  if (kit::Error err = transferJobData(log.NewContext(kit::Context::Background()), content, length)) {
    return kit::Errorf("sending job to Cloud Print failed: %w", err);
  }
  log.WithFields("JobID", params.ID, "SessionSentStats", channels_->jobChannel->SentStats().String())
      .Info("Print job sent.");
  sendPingAfterUse();
  return api::JobResponse{params.ID, answer.value};
}

}  // namespace cloud::nimbracloudprint
