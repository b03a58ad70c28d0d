/*
 * Implements a print system that counts each document's bytes and, when given an output directory,
 * writes them to a file, plus an HTTP server that puts it behind the IPP handlers. A request
 * passes from the server through those handlers to Print, which records a Document that Documents
 * later returns. The record list is shared between calls and guarded by a mutex.
 */
#include "tests/ippprinter/fileprintsys.hpp"

#include <fcntl.h>

#include "kit/base/format.hpp"

namespace tests::ippprinter {

kit::Result<std::shared_ptr<ipp::JobAttributes>> FilePrintSys::GetJobAttributes(const std::string&) {
  return std::make_shared<ipp::JobAttributes>(ipp::JobAttributes{9, 1});
}

ipp::PrintSys::PrinterResult FilePrintSys::GetPrinterAttr(const std::string& printerName) {
  auto p = std::make_shared<ipp::PrinterAttributes>();
  p->PrinterName = printerName;
  p->PrinterLocation = "Test bench";
  p->ColorSupported = {"monochrome", "color"};
  p->SidesSupported = {"one-sided", "two-sided-long-edge", "two-sided-short-edge"};
  p->CopiesSupported = {1, 1000000};
  // Sizes are in hundredths of a millimetre: 210 mm is 21000. The default below points to this
  // same object.
  auto a4 = std::make_shared<ipp::MediaType>(ipp::MediaType{"iso_a4_210x297mm", "ISO A4", 21000, 29700});
  p->MediaSupported = {
      std::make_shared<ipp::MediaType>(ipp::MediaType{"na_letter_8.5x11in", "North American letter", 21590, 27940}),
      a4};
  p->MediaDefault = a4;
  p->PrinterState = std::make_shared<ipp::PrinterState>();
  p->PrinterState->StateMessage = "";
  return {p, true};
}

kit::Result<std::string> FilePrintSys::Print(std::shared_ptr<ipp::Job> job) {
  size_t n;
  {
    // The slot is reserved under the lock, which is then released so that slow streaming does not
    // hold up other jobs. The first job gets 1 and writes doc-1.prn. A job that fails later leaves
    // its slot blank, so numbers are never reused.
    std::lock_guard g(mu_);
    n = docs_.size() + 1;
    docs_.push_back({});
  }
  Document doc;
  doc.ippJobID = job->IPPId;
  if (!job->DocumentContentReader) return kit::Error::New("job without document");
  std::unique_ptr<kit::File> file;
  if (!outDir_.empty()) {
    doc.path = kit::Sprintf("%s/doc-%d.prn", outDir_, n);
    auto opened = kit::File::Open(doc.path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (opened.err) return opened.err;
    file = std::move(opened.value);
  }
  // Streams in blocks; the document is never held whole.
  std::string buf(256 * 1024, '\0');
  while (true) {
    auto r = job->DocumentContentReader->Read(buf);
    // Data is handled before the error, since a read may return its last bytes together with EOF.
    if (r.n > 0 && file) {
      if (auto w = file->Write(std::string_view(buf.data(), r.n)); w.err) return w.err;
    }
    doc.bytes += static_cast<int64_t>(r.n);
    if (kit::Is(r.err, kit::ErrEOF)) break;
    if (r.err) return kit::Errorf("failed to read the document: %w", r.err);
  }
  if (file) {
    if (kit::Error err = file->Close()) return err;
  }
  std::lock_guard g(mu_);
  docs_[n - 1] = doc;
  return std::to_string(n);
}

// Returns a copy, which can contain blank entries for jobs still streaming.
std::vector<FilePrintSys::Document> FilePrintSys::Documents() const {
  std::lock_guard g(mu_);
  return docs_;
}

TestPrinter::TestPrinter(std::string outDir, int port) : printSys_(std::make_shared<FilePrintSys>(std::move(outDir))) {
  kit::httpserver::ServerOptions o;
  o.address = "127.0.0.1";
  o.port = port;
  o.handler = ipp::HandlerWrapper(ipp::DefaultRequestHandler(ipp::DefaultOperationHandler(printSys_)));
  server_ = std::make_unique<kit::httpserver::Server>(std::move(o));
}

TestPrinter::~TestPrinter() { server_->Close(); }

kit::Error TestPrinter::Shutdown(kit::Duration timeout) {
  auto [ctx, cancel] = kit::Context::Background().WithTimeout(timeout);
  kit::Error err = server_->Shutdown(ctx);
  cancel();
  return err;
}

std::string TestPrinter::PrinterURI(const std::string& name) const {
  std::string hex;
  // The unsigned type keeps bytes above 0x7f from sign-extending, so each gives two digits: "ab"
  // becomes 6162.
  for (unsigned char c : name) hex += kit::Sprintf("%02x", c);
  return kit::Sprintf("ipp://127.0.0.1:%d/ipp/localhost_9164/%s/printers/%s", Port(), hex, name);
}

}  // namespace tests::ippprinter
