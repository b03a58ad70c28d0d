// A print back end for end-to-end tests: every document is drained to a file and the job completes at once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ipp/handler.hpp"
#include "ipp/operations.hpp"
#include "ipp/printsys.hpp"
#include "kit/httpserver/server.hpp"

namespace tests::ippprinter {

class FilePrintSys final : public ipp::PrintSys {
 public:
  // Documents go to outDir as "doc-<n>.prn"; an empty outDir drops them.
  explicit FilePrintSys(std::string outDir) : outDir_(std::move(outDir)) {}

  kit::Result<std::shared_ptr<ipp::JobAttributes>> GetJobAttributes(const std::string& jobID) override;
  PrinterResult GetPrinterAttr(const std::string& printerName) override;
  kit::Result<std::string> Print(std::shared_ptr<ipp::Job> job) override;

  struct Document {
    std::string path;
    int64_t bytes = 0;
    int32_t ippJobID = 0;
  };
  std::vector<Document> Documents() const;

 private:
  std::string outDir_;
  mutable std::mutex mu_;
  std::vector<Document> docs_;
};

// The printer: the IPP handler over a FilePrintSys on a loopback server.
class TestPrinter {
 public:
  // port 0 takes a free port.
  TestPrinter(std::string outDir, int port = 0);
  ~TestPrinter();
  kit::Error Listen() { return server_->Listen(); }
  // Serves until Shutdown.
  kit::Error Serve() { return server_->Serve(); }
  kit::Error Shutdown(kit::Duration timeout);
  int Port() const { return server_->Port(); }
  // "ipp://127.0.0.1:<port>/ipp/localhost_9164/<hex of name>/printers/<name>".
  std::string PrinterURI(const std::string& name) const;
  FilePrintSys& Backend() { return *printSys_; }

 private:
  std::shared_ptr<FilePrintSys> printSys_;
  std::unique_ptr<kit::httpserver::Server> server_;
};

}  // namespace tests::ippprinter
