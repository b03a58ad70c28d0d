/*
 * Checks that the multipart body is byte-exact, that its announced length matches what it
 * delivers, and that a document which ends early or fails leaves a body without its closing
 * delimiter. PieceReader controls how the document's bytes, end and failures arrive, and Drain
 * plays the consumer. Most tests pass a fixed boundary so that the expected bytes can be written
 * out; the parser test lets the body draw its own and reads the result back through the print
 * server's multipart reader.
 */
#include "client/nimbraprint/multipart.hpp"

#include <gtest/gtest.h>

#include <string>

#include "kit/base/io.hpp"
#include "testing/printserver/multipart_reader.hpp"

namespace client::nimbraprint {
namespace {

// A reader that hands out its text in fixed pieces, optionally with EOF on the
// last piece, or a failure after some bytes.
class PieceReader final : public kit::Reader {
 public:
  // failAt is an offset into data; the default npos lies beyond any position the reader reaches,
  // so it means no failure.
  PieceReader(std::string data, size_t piece, bool eofWithLast = false, size_t failAt = std::string::npos)
      : data_(std::move(data)), piece_(piece), eofWithLast_(eofWithLast), failAt_(failAt) {}
  kit::IoResult Read(std::span<char> buf) override {
    ++reads;
    // Tested before the end of the data, so a failAt equal to the data's size gives the failure
    // and not EOF.
    if (pos_ >= failAt_) return {0, kit::Error::New("disk gone")};
    if (pos_ >= data_.size()) return {0, kit::ErrEOF};
    // The last term stops a piece exactly at the failure point. With 4096-byte pieces and failAt
    // 70000, 17 full pieces reach 69632, the next one has 368 bytes, and the call after it fails.
    size_t n = std::min({buf.size(), piece_, data_.size() - pos_, failAt_ - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    if (eofWithLast_ && pos_ == data_.size()) return {n, kit::ErrEOF};
    return {n, {}};
  }
  int reads = 0;

 private:
  std::string data_;
  size_t piece_, pos_ = 0;
  bool eofWithLast_;
  size_t failAt_;
};

// Reads the body in odd-sized pieces, as an HTTP layer would.
kit::Result<std::string> Drain(kit::Reader& r, size_t piece = 7) {
  std::string out;
  std::string buf(piece, '\0');
  for (;;) {
    auto [n, err] = r.Read(buf);
    // Appended before err is looked at, since one read may bring both bytes and an error. After a
    // failure the bytes so far are still returned, so a test can inspect the cut body.
    out.append(buf.data(), n);
    if (err) return {out, err.Is(kit::ErrEOF) ? kit::Error{} : err};
  }
}

const std::string kBoundary = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789ab";

TEST(MultipartBody, FramesFieldsAndDocumentByteExact) {
  auto doc = std::make_shared<kit::StringReader>("%PDF-1.7 body");
  auto [body, err] =
      MultipartBody::New({{"copies", "2"}, {"color", ""}}, "printDocument", "a \"b\" \\c.pdf", doc, 13, kBoundary);
  ASSERT_FALSE(err) << err.Text();
  // The empty color value leaves the header's blank line followed directly by the next delimiter's
  // CRLF. The quotes and the backslash in the file name arrive with a backslash before them.
  const std::string want =
      "--" + kBoundary +
      "\r\n"
      "Content-Disposition: form-data; name=\"copies\"\r\n\r\n"
      "2\r\n--" +
      kBoundary +
      "\r\n"
      "Content-Disposition: form-data; name=\"color\"\r\n\r\n"
      "\r\n--" +
      kBoundary +
      "\r\n"
      "Content-Disposition: form-data; name=\"printDocument\"; filename=\"a \\\"b\\\" \\\\c.pdf\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n"
      "%PDF-1.7 body"
      "\r\n--" +
      kBoundary + "--\r\n";
  EXPECT_EQ(body->ContentType(), "multipart/form-data; boundary=" + kBoundary);
  EXPECT_EQ(body->ContentLength(), static_cast<int64_t>(want.size()));
  auto got = Drain(*body);
  ASSERT_FALSE(got.err) << got.err.Text();
  EXPECT_EQ(got.value, want);
}

TEST(MultipartBody, FileNameCannotBreakHeaderLines) {
  auto doc = std::make_shared<kit::StringReader>("x");
  auto [body, err] =
      MultipartBody::New({}, "printDocument", "evil\r\nContent-Type: text/html\r\n\r\n\x7f\t.pdf", doc, 1, kBoundary);
  ASSERT_FALSE(err);
  auto got = Drain(*body);
  // CR, LF, tab and DEL are gone while the printable text between them stays, so the would-be
  // header ends up as plain text inside the quotes.
  EXPECT_NE(got.value.find("filename=\"evilContent-Type: text/html.pdf\"\r\nContent-Type: application/octet-stream"),
            std::string::npos)
      << got.value;
  // Bytes above 0x7F are not treated as control characters, so accented letters and the dash pass
  // unchanged.
  EXPECT_EQ(SafeFileName("Résumé – v2.pdf"), "Résumé – v2.pdf");
}

TEST(MultipartBody, RandomBoundaryIs60HexDigits) {
  auto a = RandomBoundary(), b = RandomBoundary();
  EXPECT_EQ(a.size(), 60u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

TEST(MultipartBody, DocumentReadersOfEveryShape) {
  std::string data(150000, '\0');
  // Stepping by 31, an odd number, runs through all 256 byte values, so the document contains NUL,
  // CR and LF like any binary file.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + 7);
  struct Case {
    const char* name;
    size_t piece;
    bool eofWithLast;
    size_t failAt;
    // The announced length, set apart from the 150000 bytes in data: 100000 leaves a surplus
    // unread, 150001 asks for one byte too many.
    int64_t length;
    const char* wantErr;  // nullptr: whole document
  } cases[] = {
      {"small pieces", 1000, false, std::string::npos, 150000, nullptr},
      {"eof with the last bytes", 65536, true, std::string::npos, 150000, nullptr},
      {"longer than announced: only the announced bytes", 4096, false, std::string::npos, 100000, nullptr},
      {"ends early", 4096, false, std::string::npos, 150001, "document ended after 150000 of 150001 bytes"},
      {"read failure", 4096, false, 70000, 150000, "failed to read the document: disk gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = std::make_shared<PieceReader>(data, c.piece, c.eofWithLast, c.failAt);
    auto [body, err] = MultipartBody::New({{"a", "b"}}, "printDocument", "d", doc, c.length, kBoundary);
    ASSERT_FALSE(err);
    auto got = Drain(*body, 65536);
    if (!c.wantErr) {
      ASSERT_FALSE(got.err) << got.err.Text();
      EXPECT_EQ(static_cast<int64_t>(got.value.size()), body->ContentLength());
      // 16 is the length of the searched text, 12 characters and two CRLFs, so start is the
      // document's first byte.
      auto start = got.value.find("octet-stream\r\n\r\n") + 16;
      EXPECT_EQ(got.value.substr(start, static_cast<size_t>(c.length)), data.substr(0, static_cast<size_t>(c.length)));
      EXPECT_EQ(got.value.substr(start + static_cast<size_t>(c.length)), "\r\n--" + kBoundary + "--\r\n");
    } else {
      ASSERT_TRUE(got.err);
      // rfind from position 0 matches only at the start, which leaves room for the wrapped cause
      // at the end of the message.
      EXPECT_EQ(got.err.Text().rfind(c.wantErr, 0), 0u) << got.err.Text();
      EXPECT_EQ(got.value.find("--" + kBoundary + "--"), std::string::npos) << "a cut body must not look complete";
    }
  }
}

TEST(MultipartBody, CloseStopsReadingAndRewindRestoresTheDocument) {
  std::string data(10000, 'q');
  data.replace(0, 5, "start");
  auto doc = std::make_shared<kit::StringReader>(data);
  ASSERT_FALSE(doc->Seek(0, kit::Whence::Start).err);
  auto [body, err] = MultipartBody::New({}, "printDocument", "d", doc, 10000, kBoundary);
  ASSERT_FALSE(err);
  // The first read returns head bytes only, so the loop below goes on until the document has been
  // touched. A 4096-byte buffer then leaves the 10000-byte document partly read, which gives the
  // rewind something to undo.
  char buf[4096];
  while (body->DocumentBytesRead() == 0) ASSERT_FALSE(body->Read(buf).err);
  ASSERT_FALSE(body->Close());
  auto before = doc->Remaining();
  EXPECT_TRUE(body->Read(buf).err.Is(kit::ErrClosed));
  EXPECT_EQ(doc->Remaining(), before) << "a closed body must not touch the document";

  // Rewinding works on a closed body, because Close stops reads but leaves the document and its
  // start position in place.
  ASSERT_FALSE(body->RewindDocument());
  EXPECT_EQ(doc->Remaining(), 10000u);

  auto plain = std::make_shared<PieceReader>(data, 100);
  auto [unread, err2] = MultipartBody::New({}, "printDocument", "d", plain, 10000, kBoundary);
  ASSERT_FALSE(err2);
  EXPECT_FALSE(unread->RewindDocument()) << "nothing read yet: nothing to rewind";
  // The same reader serves again, since the body before it took no bytes. Once this body has taken
  // some, the rewind needs a seek that PieceReader does not offer.
  auto [second, err3] = MultipartBody::New({}, "printDocument", "d", plain, 10000, kBoundary);
  ASSERT_FALSE(err3);
  while (second->DocumentBytesRead() == 0) ASSERT_FALSE(second->Read(buf).err);
  EXPECT_TRUE(second->RewindDocument()) << "a reader that cannot seek cannot be rewound";
}

TEST(MultipartBody, ReadsBackThroughAStreamingParser) {
  // Delimiter look-alikes inside the document must not end its part.
  std::string data;
  // The prefixes run from 0 to 60 characters, so whenever i % 61 is 60 the data holds kBoundary in
  // full.
  for (int i = 0; i < 20000; ++i) data += "\r\n--" + kBoundary.substr(0, static_cast<size_t>(i % 61)) + "\r\n";
  auto doc = std::make_shared<kit::StringReader>(data);
  // No boundary is passed, so a random one is drawn; kBoundary itself occurs in the data and would
  // end the part early.
  auto [body, err] = MultipartBody::New({{"documentName", "a.pdf"}, {"copies", ""}}, "printDocument", "a.pdf", doc,
                                        static_cast<int64_t>(data.size()));
  ASSERT_FALSE(err);
  auto form = ::testing_printserver::ReadMultipart(*body, body->Boundary());
  ASSERT_FALSE(form.err) << form.err.Text();
  EXPECT_EQ(form.value.Names(), (std::vector<std::string>{"documentName", "copies", "printDocument"}));
  const auto* file = form.value.Find("printDocument");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->fileName, "a.pdf");
  EXPECT_EQ(file->size, static_cast<int64_t>(data.size()));
  EXPECT_EQ(file->sha256, ::testing_printserver::Sha256Hex(data));
  EXPECT_EQ(form.value.Find("copies")->value, "");
}

TEST(MultipartBody, RefusesNegativeLength) {
  auto doc = std::make_shared<kit::StringReader>("x");
  EXPECT_TRUE(MultipartBody::New({}, "printDocument", "d", doc, -1).err);
  // A missing document is refused by New as an error, before anything could use the null pointer.
  EXPECT_TRUE(MultipartBody::New({}, "printDocument", "d", nullptr, 1).err);
}

}  // namespace
}  // namespace client::nimbraprint
