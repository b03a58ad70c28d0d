/*
 * Checks the conversion of IPP jobs field by field, the debug line it writes on the way, and the
 * separate mapping of sides, which the job conversion leaves out.
 */
#include "client/ippconvert/ippconvert.hpp"

#include <gtest/gtest.h>

#include "testing/logcapture/logcapture.hpp"

namespace client::ippconvert {
namespace {

TEST(JobParams, CarriesIdPrinterNameColourAndCopiesOnly) {
  struct Case {
    const char* name;
    const char* colorMode;
    int32_t copies;
    const char* wantColor;
    const char* wantCopies;
  } cases[] = {
      {"colour", "color", 2, "STANDARD_COLOR", "2"},
      {"monochrome", "monochrome", 1, "STANDARD_MONOCHROME", "1"},
      {"auto", "auto", 1, "", "1"},
      {"no mode, no copies", "", 0, "", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ipp::Job job;
    job.IPPId = 42;
    job.JobName = "report.pdf";
    job.ColorMode = c.colorMode;
    job.Copies = c.copies;
    // Sides, media, format and page range get real values here, so that one leaking into the
    // parameters makes the comparison below fail.
    job.Sides = "two-sided-long-edge";
    job.Media->Name = "iso_a4_210x297mm";
    job.DocumentFormat = "application/pdf";
    job.PageRange = {3, 1};
    // The address comes from the argument alone; the job's own PrinterName stays unset.
    auto p = JobParams("https://srv:9164/printers/Office", job);

    // Fields not assigned below keep their defaults, which the whole-struct comparison then
    // expects of the result too.
    api::nimbra::JobParams want;
    want.ID = "42";
    want.PrinterName = "https://srv:9164/printers/Office";
    want.DocumentName = "report.pdf";
    want.Color = c.wantColor;
    want.Copies = c.wantCopies;
    EXPECT_EQ(p, want);  // sides, media, page range and format are not sent
  }
}

TEST(JobParams, LogsTheNormalisation) {
  // The capture has to exist before the conversion runs, or the line would be missed.
  testing_logcapture::LogCapture logs;
  ipp::Job job;
  job.IPPId = 7;
  (void)JobParams("https://srv:9164/printers/A", job);
  auto line = logs.Find("Detected Windows IPP environment, normalizing job attributes...");
  // Stops the test here when no line was found, since the checks below dereference it.
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, kit::log::DebugLevel);
  EXPECT_EQ(line->Field("jobID"), "7");
  EXPECT_EQ(line->Field("printerURL"), "https://srv:9164/printers/A");
  EXPECT_EQ(line->Field("os"), "windows");
}

TEST(PrintSysDuplex, MapsTheThreeSides) {
  EXPECT_EQ(PrintSysDuplex("one-sided"), "NO_DUPLEX");
  EXPECT_EQ(PrintSysDuplex("two-sided-long-edge"), "LONG_EDGE");
  EXPECT_EQ(PrintSysDuplex("two-sided-short-edge"), "SHORT_EDGE");
  // An unknown value gives empty, not a fallback to "NO_DUPLEX".
  EXPECT_EQ(PrintSysDuplex("auto"), "");
}

}  // namespace
}  // namespace client::ippconvert
