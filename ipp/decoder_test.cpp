/*
 * Feeds ParseRequest requests built from hex text or with the Wire builder and compares a one-line
 * description of the result, or the error text, with the expected one. A table covers header,
 * groups, attributes, values and collections; separate tests cover dates, size limits and the log
 * line. Readers made for single tests (endless, counting, one byte per call) show how much the
 * decoder pulls from the stream. Several tests go on to use the Reader of the decoded request: the
 * document must begin right behind the end-of-attributes tag, however much was read ahead, and the
 * content lengths must agree with that.
 */
#include "ipp/decoder.hpp"

#include <gtest/gtest.h>

#include "ipp/body_reader.hpp"
#include "testing/ippwire/ippwire.hpp"
#include "testing/logcapture/logcapture.hpp"

namespace ipp {
namespace {

using testing_ippwire::Describe;
using testing_ippwire::FromHex;
using testing_ippwire::Wire;

// Version 1.1, Print-Job, request id 7.
constexpr const char* H = "01 01 0002 00000007 |";

// The defaults repeat those of ParseRequest: -1 is a body of unknown length, and empty braces keep
// the bounds of DecodeLimits, so a test names just the bound it changes.
kit::Result<std::shared_ptr<Request>> Parse(const std::string& bytes, int64_t contentLength = -1,
                                            const DecodeLimits& limits = {}) {
  return ParseRequest(std::make_shared<kit::StringReader>(bytes), contentLength, limits);
}

// Folds both outcomes into one string, so that a single comparison covers success and fault. The
// error is looked at first, because a failed decode returns no request to dereference.
std::string Outcome(const kit::Result<std::shared_ptr<Request>>& r) {
  if (r.err) return "error: " + r.err.Text();
  return Describe(*r.value);
}

// A collection nested depth levels deep, each level one member "n".
std::string Nested(int depth) {
  Wire w;
  w.Hex(H).Group(0x01).Value(0x34, "c", "");
  // The attribute's own value has opened level 1, so this loop starts at 1 and adds depth - 1
  // levels, while the next closes all of them: Nested(64) writes 63 inner openings and 64 ends.
  for (int i = 1; i < depth; i++) w.Member("n").BeginNested();
  for (int i = 0; i < depth; i++) w.EndCollection();
  return w.End().str();
}

TEST(ParseRequest, DecodesHexTable) {
  struct Case {
    const char* name;
    // Several inputs stop right after a bad length, with no value bytes behind it. They must give
    // the length error; a decoder that read the value before checking its length would report an
    // unexpected EOF instead.
    std::string input;
    // The text of Outcome, errors starting with "error: ". Left empty, it asks only that the
    // request decodes, whatever it holds.
    std::string want;
  };
  // A std::string, so that + can join it to the literals below; two character pointers cannot be
  // added.
  const std::string h = H;
  // To read a row: behind the header, 01 opens the operation group, 44 is the value tag, 0001 61
  // the name length and "a", 0001 78 the value length and "x", and 03 ends the attributes; the
  // result is op{a<0x44>="x"}. A name length of 0000 marks an additional value. Lengths are signed
  // 16-bit numbers, so ffff is reported as -0x1 and 8000 as -0x8000.
  const Case cases[] = {
      // Header and stream ends.
      {"empty body", "", "error: EOF"},
      {"body stops inside the request id", FromHex("01 01 0002 0000"), "error: unexpected EOF"},
      {"body stops after the header", FromHex(h), "error: EOF"},
      {"header then end", FromHex(h + "03"), "v1.1 op=0x0002 id=7 op{} job{} printer{}"},
      {"negative operation id and request id", FromHex("02 00 8001 ffffffff 03"),
       "v2.0 op=0x8001 id=-1 op{} job{} printer{}"},
      {"body stops after a group", FromHex(h + "01 44 0001 61 0001 78"), "error: EOF"},
      {"value cut short", FromHex(h + "01 44 0001 61 0005 6162"), "error: unexpected EOF"},

      // The group loop.
      {"later operation group replaces the first, job group stays",
       FromHex(h + "01 44 0001 61 0001 78 | 02 44 0001 62 0001 79 | 01 44 0001 63 0001 7a | 03"),
       "v1.1 op=0x0002 id=7 op{c<0x44>=\"z\"} job{b<0x44>=\"y\"} printer{}"},
      {"printer group", FromHex(h + "01 04 44 0001 70 0001 71 03"),
       "v1.1 op=0x0002 id=7 op{} job{} printer{p<0x44>=\"q\"}"},
      {"first group is a job group", FromHex(h + "02 03"),
       "error: the first attribute group must be operation attributes Tag, but got '0x2'"},
      {"first group is an unsupported group", FromHex(h + "05 03"),
       "error: the first attribute group must be operation attributes Tag, but got '0x5'"},
      {"empty unsupported group is passed over", FromHex(h + "01 44 0001 61 0001 78 05 03"),
       "v1.1 op=0x0002 id=7 op{a<0x44>=\"x\"} job{} printer{}"},
      {"unsupported group holding an attribute", FromHex(h + "01 05 44 0001 61 0001 78 03"),
       "error: the delimiter Tag should be in range 0x00-0x0F, but got '0x44'"},
      {"delimiter byte above 0x0F", FromHex(h + "20"),
       "error: the delimiter Tag should be in range 0x00-0x0F, but got '0x20'"},
      {"delimiter byte 0xFF taken unsigned", FromHex(h + "ff"),
       "error: the delimiter Tag should be in range 0x00-0x0F, but got '0xff'"},
      {"0x00 ends the group and is dropped", FromHex(h + "01 44 0001 61 0001 78 00 02 44 0001 62 0001 79 03"),
       "v1.1 op=0x0002 id=7 op{a<0x44>=\"x\"} job{b<0x44>=\"y\"} printer{}"},
      {"0x00 dropped, the value tag after it read as a delimiter", FromHex(h + "01 00 44 0001 61 0001 78 03"),
       "error: the delimiter Tag should be in range 0x00-0x0F, but got '0x44'"},

      // Attributes and additional values.
      {"additional value joins its attribute",
       Wire()
           .Hex(h)
           .Group(0x01)
           .Value(0x49, "document-format", "application/pdf")
           .Value(0x49, "", "image/urf")
           .End()
           .str(),
       "v1.1 op=0x0002 id=7 op{document-format<0x49>=\"application/pdf\",\"image/urf\"} job{} printer{}"},
      {"additional value after a repeated name joins the first of the two",
       FromHex(h + "01 44 0001 61 0001 31 | 44 0001 61 0001 32 | 44 0000 0001 33 | 03"),
       "v1.1 op=0x0002 id=7 op{a<0x44>=\"1\",\"3\" a<0x44>=\"2\"} job{} printer{}"},
      {"additional value keeps its kind, not its tag", FromHex(h + "01 44 0001 61 0001 78 21 0000 0004 00000005 03"),
       "v1.1 op=0x0002 id=7 op{a<0x44>=\"x\",int32(5)} job{} printer{}"},
      {"additional value before any named attribute", FromHex(h + "01 44 0000 0001 78 03"),
       "error: attribute name is empty"},
      {"additional value in a new group does not join the old one",
       FromHex(h + "01 44 0001 61 0001 78 02 44 0000 0001 79 03"), "error: attribute name is empty"},
      {"negative name length", FromHex(h + "01 44 ffff"),
       "error: the name-length should be a positive value, but got '-0x1'"},
      {"negative value length", FromHex(h + "01 44 0001 61 8000"),
       "error: the value-length should be a positive value, but got '-0x8000'"},

      // Integers keep the width they were sent with.
      {"job-id with value length 2 stays 16-bit", FromHex(h + "01 21 0006 6a6f622d6964 0002 0007 03"),
       "v1.1 op=0x0002 id=7 op{job-id<0x21>=int16(7)} job{} printer{}"},
      {"integers of 1, 2 and 4 bytes",
       FromHex(h + "01 21 0001 61 0001 ff | 23 0001 62 0002 fffe | 21 0001 63 0004 80000000 | 03"),
       "v1.1 op=0x0002 id=7 op{a<0x21>=int8(-1) b<0x23>=int16(-2) c<0x21>=int32(-2147483648)} job{} printer{}"},
      {"zero-length integer is the native zero", FromHex(h + "01 23 0001 61 0000 | 10 0001 62 0000 | 03"),
       "v1.1 op=0x0002 id=7 op{a<0x23>=int(0) b<0x10>=int(0)} job{} printer{}"},
      {"integer of length 3", FromHex(h + "01 21 0001 61 0003 000001 03"), "error: unexpected int length: 3"},
      {"integer of length 8", FromHex(h + "01 10 0001 61 0008"), "error: unexpected int length: 8"},

      // Booleans read one byte whatever the length says.
      {"boolean of length 2: the second byte is the next tag", FromHex(h + "01 22 0001 61 0002 01 03"),
       "v1.1 op=0x0002 id=7 op{a<0x22>=true} job{} printer{}"},
      {"boolean of length 0 still reads a byte", FromHex(h + "01 22 0001 61 0000 00 03"),
       "v1.1 op=0x0002 id=7 op{a<0x22>=false} job{} printer{}"},
      {"boolean any non-zero byte is true", FromHex(h + "01 22 0001 61 0001 80 03"),
       "v1.1 op=0x0002 id=7 op{a<0x22>=true} job{} printer{}"},

      // Texts are the bytes as they are.
      {"text kinds", FromHex(h + "01 41 0001 61 0002 00ff | 13 0001 62 0000 | 30 0001 63 0001 0a | 03"),
       "v1.1 op=0x0002 id=7 op{a<0x41>=\"\\x00\\xff\" b<0x13>=\"\" c<0x30>=\"\\n\"} job{} printer{}"},

      // Fixed-length kinds.
      {"resolution", FromHex(h + "01 32 0001 61 0009 00000258 000004b0 03 03"),
       "v1.1 op=0x0002 id=7 op{a<0x32>=res(600,1200,3)} job{} printer{}"},
      {"range", FromHex(h + "01 33 0001 61 0008 00000001 ffffffff 03"),
       "v1.1 op=0x0002 id=7 op{a<0x33>=range(1,-1)} job{} printer{}"},
      {"dateTime not 11 bytes", FromHex(h + "01 31 0001 61 000a"),
       "error: [readValue: Date length must be 11. n=10 Tag=<0x31:date>]"},
      {"resolution not 9 bytes", FromHex(h + "01 32 0001 61 0008"),
       "error: [readValue: resolution length must be 9. n=8 Tag=<0x32:resolution>]"},
      {"range not 8 bytes", FromHex(h + "01 33 0001 61 0009"),
       "error: [readValue: Range length must be 8. n=9 Tag=<0x33:range>]"},

      // Value tags without a decoding.
      {"textWithLanguage", FromHex(h + "01 35 0001 61 0000"), "error: unsupported Tag=53"},
      {"nameWithLanguage", FromHex(h + "01 36 0001 61 0000"), "error: unsupported Tag=54"},
      {"endCollection outside a collection", FromHex(h + "01 37 0001 61 0000"), "error: unsupported Tag=55"},
      {"uriScheme", FromHex(h + "01 46 0001 61 0000"), "error: unsupported Tag=70"},
      {"memberAttrName outside a collection", FromHex(h + "01 4a 0001 61 0000"), "error: unsupported Tag=74"},
      {"value tag 0x14", FromHex(h + "01 14 0001 61 0000"), "error: unsupported Tag=20"},
      {"value tag 0x80 shown signed", FromHex(h + "01 80 0001 61 0000"), "error: unsupported Tag=-128"},

      // Collections.
      {"media-col with a nested media-size; a name member is skipped byte by byte",
       Wire()
           .Hex(h)
           .Group(0x01)
           .Value(0x34, "media-col", "")
           .MediaSize(21000, 29700)
           .Member("media-top-margin")
           .MemberInt(400)
           .Member("media-source")
           .Value(0x42, "", "auto")
           .EndCollection()
           .End()
           .str(),
       "v1.1 op=0x0002 id=7 op{media-col<0x34>={media-size:{x-dimension:int32(21000),y-dimension:int32(29700)},"
       "media-top-margin:int32(400)}} job{} printer{}"},
      {"member value replaced by a later one, integers of any width",
       Wire()
           .Hex(h)
           .Group(0x01)
           .Value(0x34, "c", "")
           .Member("k")
           .MemberText("1")
           .MemberText("2")
           .Member("i")
           .Value(0x21, "", FromHex("0005"))
           .Member("z")
           .Value(0x21, "", "")
           .EndCollection()
           .End()
           .str(),
       "v1.1 op=0x0002 id=7 op{c<0x34>={i:int16(5),k:\"2\",z:int(0)}} job{} printer{}"},
      {"member value before any member name goes under the empty name",
       Wire().Hex(h).Group(0x01).Value(0x34, "c", "").MemberText("v").EndCollection().End().str(),
       "v1.1 op=0x0002 id=7 op{c<0x34>={:\"v\"}} job{} printer{}"},
      {"begCollection value length is not used", FromHex(h + "01 34 0001 63 0003 37 0000 0000 03"),
       "v1.1 op=0x0002 id=7 op{c<0x34>={}} job{} printer{}"},
      {"non-zero name length inside a collection", FromHex(h + "01 34 0001 63 0000 4a 0001"), "error: unknown panic"},
      {"non-zero value length on a nested begCollection", FromHex(h + "01 34 0001 63 0000 34 0000 0001"),
       "error: unknown panic"},
      {"non-zero value length on endCollection", FromHex(h + "01 34 0001 63 0000 37 0000 0001"),
       "error: unknown panic"},
      {"negative member value length", FromHex(h + "01 34 0001 63 0000 44 0000 ffff"),
       "error: the value-length should be a positive value, but got '-0x1'"},
      {"member integer of length 3", FromHex(h + "01 34 0001 63 0000 21 0000 0003"), "error: unexpected int length: 3"},
      {"collection never closed", FromHex(h + "01 34 0001 63 0000 00 00"), "error: EOF"},
      {"64 nested levels decode", Nested(64), ""},
      {"65 nested levels are refused", Nested(65), "error: IPP collections nested too deeply: more than 64 levels"},
  };
  for (const auto& c : cases) {
    // All rows share the same assertions, so a failure needs the row's name to be traced back to
    // its input.
    SCOPED_TRACE(c.name);
    auto r = Parse(c.input);
    // Used for the row at the depth limit, where writing out 64 nested braces would add nothing;
    // the row one level deeper checks the exact error.
    if (c.want.empty()) {
      EXPECT_TRUE(r.Ok()) << r.err.Text();
      continue;
    }
    EXPECT_EQ(Outcome(r), c.want);
  }
}

TEST(ParseRequest, DateKeepsZoneBytesAndReadsFieldsAsLocalTime) {
  // The date fields are read as local time, so the expected milliseconds hold only with the zone
  // pinned; without this the result would depend on the machine.
  testing_ippwire::ScopedTZ tz("UTC");
  // 2024-03-05 06:07:08.9, ten hours ahead of UTC.
  auto r = Parse(FromHex(std::string(H) + "01 31 0001 64 000b 07e8 03 05 06 07 08 09 2b 0a 00 03"));
  ASSERT_TRUE(r.Ok()) << r.err.Text();
  // The value bytes are the year in two bytes, then month, day, hour, minute, second, tenths and
  // three zone bytes: 07e8 is 2024 and 09 becomes 900 ms. The zone is kept beside the time, not
  // applied to it: 1709618828900 is 06:07:08.9 in the pinned zone, while taking off the ten hours
  // would give 1709582828900.
  EXPECT_EQ(Describe(*r.value), "v1.1 op=0x0002 id=7 op{d<0x31>=date(1709618828900,2b 0a 00)} job{} printer{}");

  // The last moment a 16-bit year can name lies far beyond what nanoseconds
  // since 1970 can hold; it must neither overflow nor fail.
  auto edge = Parse(FromHex(std::string(H) + "01 31 0001 64 000b 7fff 0c 1f 17 3b 3b 09 2d 00 00 03"));
  ASSERT_TRUE(edge.Ok()) << edge.err.Text();
  // 7fff is the year 32767. Its 971890963199900 ms would be about 9.7e20 ns, some hundred times
  // more than the 9.2e18 a signed 64-bit number holds, so the time must not pass through 64-bit
  // nanoseconds on the way.
  EXPECT_EQ(Describe(*edge.value), "v1.1 op=0x0002 id=7 op{d<0x31>=date(971890963199900,2d 00 00)} job{} printer{}");
}

TEST(ParseRequest, LeavesTheDocumentInTheStream) {
  const std::string header = testing_ippwire::PrintJobRequest();
  const std::string doc = "%PDF-1.7 document bytes";
  auto stream = std::make_shared<kit::StringReader>(header + doc);
  // The content length spans attributes and document together, as an HTTP Content-Length does; the
  // Reader derives the remaining length from it.
  auto r = ParseRequest(stream, static_cast<int64_t>(header.size() + doc.size()));
  ASSERT_TRUE(r.Ok()) << r.err.Text();
  // What was read ahead stays with the reader: it yields the document and nothing else.
  EXPECT_EQ(r.value->Reader->ReadContentLength(), static_cast<int64_t>(header.size()));
  // Both counts follow what the decoder consumed, not what it pulled from the stream, so bytes
  // waiting in the read-ahead block still count as remaining.
  EXPECT_EQ(r.value->Reader->RemainingContentLength(), static_cast<int64_t>(doc.size()));
  auto rest = kit::ReadAll(*r.value->Reader);
  ASSERT_TRUE(rest.Ok());
  EXPECT_EQ(rest.value, doc);
  // Reading the document moves the same counter on, down to zero once the last byte has been
  // handed out.
  EXPECT_EQ(r.value->Reader->RemainingContentLength(), 0);
}

TEST(ParseRequest, RemainingContentLength) {
  // 1,000 attribute bytes, header included.
  Wire w;
  w.Hex(H).Group(0x01).Value(0x47, "attributes-charset", "utf-8");
  // 5 is the overhead of the value that follows (tag, two-byte name length, two-byte value length)
  // and 1 the end tag. With 8 header bytes, the group tag and 28 bytes of attributes-charset, 37
  // are written so far; fill is 957, and 37 + 5 + 957 + 1 makes 1000.
  const size_t fill = 1000 - w.str().size() - 5 - 1;
  w.Value(0x41, "", std::string(fill, 'x')).End();
  ASSERT_EQ(w.str().size(), 1000u);
  const std::string body = w.str() + std::string(50000, 'd');

  // 51000 is the sum of 1,000 attribute bytes and 50,000 document bytes, so exactly the document
  // remains after decoding.
  auto known = Parse(body, 51000);
  ASSERT_TRUE(known.Ok()) << known.err.Text();
  EXPECT_EQ(known.value->Reader->ReadContentLength(), 1000);
  EXPECT_EQ(known.value->Reader->RemainingContentLength(), 50000);

  // With no length given, the bytes read are still counted, but the remaining length has to stay
  // at -1: subtracting the 1,000 from it would give a meaningless negative number.
  auto chunked = Parse(body, -1);
  ASSERT_TRUE(chunked.Ok());
  EXPECT_EQ(chunked.value->Reader->ReadContentLength(), 1000);
  EXPECT_EQ(chunked.value->Reader->RemainingContentLength(), -1);
}

TEST(ParseRequest, LongestPrinterURI) {
  // The part before the filler is 31 characters long, which brings the URI to 32767, the largest
  // length a signed 16-bit field holds. One byte more would be sent as 8000 and refused as a
  // negative length.
  const std::string uri = "http://127.0.0.1:9167/printers/" + std::string(32767 - 31, 'p');
  ASSERT_EQ(uri.size(), 32767u);
  auto r = Parse(Wire().Hex(H).Group(0x01).Value(0x45, "printer-uri", uri).End().str());
  ASSERT_TRUE(r.Ok()) << r.err.Text();
  auto a = r.value->OperationAttrGroup.GetAttr("printer-uri");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a->Values.front().Text(), uri);
}

// A body that never ends: one group of additional values of the largest size.
class EndlessAttributes final : public kit::Reader {
 public:
  // The prefix is 15 bytes: the header, the group tag and an empty attribute "a". That named
  // attribute must come first, since an additional value with none before it is an error, and the
  // decoder would stop there instead of at the cap.
  EndlessAttributes() {
    Wire w;
    w.Hex(H).Group(0x01).Value(0x41, "a", "");
    prefix_ = w.str();
    record_ = Wire().Value(0x41, "", std::string(32767, 'v')).str();
  }
  // Fills the whole buffer and never reports an end, so a decoder without a cap would not return.
  // Each round copies up to the end of the prefix or of the current record and then goes on with
  // the next one.
  kit::IoResult Read(std::span<char> buf) override {
    size_t n = 0;
    while (n < buf.size()) {
      const std::string& src = pos_ < prefix_.size() ? prefix_ : record_;
      // Past the prefix the position wraps around the record of 32,772 bytes (5 of overhead and
      // 32,767 of value): at position 32,787, which is 15 + 32,772, the offset is 0 again and a
      // new record starts.
      size_t off = pos_ < prefix_.size() ? pos_ : (pos_ - prefix_.size()) % record_.size();
      size_t k = std::min(buf.size() - n, src.size() - off);
      std::copy_n(src.data() + off, k, buf.data() + n);
      n += k;
      pos_ += k;
    }
    return {n, {}};
  }
  // Public, so that the test can see how many bytes were pulled out of the reader.
  uint64_t pos_ = 0;

 private:
  std::string prefix_, record_;
};

TEST(ParseRequest, AttributeBytesAreCapped) {
  auto body = std::make_shared<EndlessAttributes>();
  auto r = ParseRequest(body);
  ASSERT_FALSE(r.Ok());
  EXPECT_TRUE(r.err.Is(ErrAttributesTooLarge));
  EXPECT_EQ(r.err.Text(), "IPP attributes too large: more than 65536 bytes");
  // The first record ends at 32,787 and the second would end at 65,559, beyond the cap of 65,536,
  // so the decoder gives up within the second. The stream may be further along than the cap only
  // by what one block read ahead.
  EXPECT_LE(body->pos_, (uint64_t{64} << 10) + BodyReader::kBlockSize) << "reads ahead at most one block";

  // The cap counts the header too, and a request exactly at the cap decodes.
  const std::string small = FromHex(std::string(H) + "01 44 0001 61 0001 78 03");
  // The request is 17 bytes long, its last being the end tag. A cap of 17 lets it through and one
  // of 16 does not, so the end tag counts towards the cap as well.
  EXPECT_TRUE(Parse(small, -1, {.maxAttributeBytes = static_cast<int64_t>(small.size())}).Ok());
  auto over = Parse(small, -1, {.maxAttributeBytes = static_cast<int64_t>(small.size()) - 1});
  EXPECT_EQ(over.err.Text(), kit::Sprintf("IPP attributes too large: more than %d bytes", small.size() - 1));
}


TEST(ParseRequest, DecodedFormIsCappedWhateverTheShape) {
  struct Case {
    const char* name;
    std::string record;  // repeated after one named attribute
  };
  // The integer's four bytes are given with their length, because a string made from the literal
  // alone would stop at its first zero byte.
  const Case cases[] = {
      {"one-byte names", Wire().Value(0x44, "a", "").str()},
      {"empty additional values", Wire().Value(0x44, "", "").str()},
      {"short integers", Wire().Value(0x21, "n", std::string("\0\0\0\1", 4)).str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The named attribute comes first so that the record of additional values has something to
    // join. Filling stops short of 60 KiB, below the 64 KiB cap on bytes, so that only the bound
    // on the decoded form can refuse the request.
    std::string body = Wire().Hex(H).Group(0x01).Value(0x44, "first", "x").str();
    while (body.size() + c.record.size() < (60u << 10)) body += c.record;
    body += "\x03";
    auto r = Parse(body);
    ASSERT_FALSE(r.Ok()) << "decoded " << body.size() << " bytes";
    EXPECT_TRUE(r.err.Is(ErrAttributesTooLarge));
    // The same error as for too many bytes, told apart by its text. Some 61,440 bytes against a
    // bound of 1,048,576 means that a shape is refused once its decoded form is estimated at about
    // 17 times its wire size.
    EXPECT_EQ(r.err.Text(), "IPP attributes too large: decoded form over 1048576 bytes");
  }
  // Requests of a real client's shape come far below it: long texts, few attributes.
  std::string body = Wire().Hex(H).Group(0x01).str();
  // About as many bytes as the refused bodies, some 60,960 in all, but in 60 attributes instead of
  // thousands. This shows that it is the number of small objects that runs into the bound, not the
  // length of the texts.
  for (int i = 0; i < 60; i++) body += Wire().Value(0x41, "job-name-" + std::to_string(i), std::string(1000, 'j')).str();
  auto r = Parse(body + "\x03");
  ASSERT_TRUE(r.Ok()) << r.err.Text();
  EXPECT_EQ(r.value->OperationAttrGroup.size(), 60u);
}

TEST(ParseRequest, ReadsTheStreamInBlocksAndHandsTheRestToTheDocument) {
  class Counting final : public kit::Reader {
   public:
    explicit Counting(std::string s) : s_(std::move(s)) {}
    kit::IoResult Read(std::span<char> buf) override {
      // Counts every call, the one that finds the end included.
      ++reads;
      if (pos_ == s_.size()) return {0, kit::ErrEOF};
      size_t n = std::min(buf.size(), s_.size() - pos_);
      std::copy_n(s_.data() + pos_, n, buf.data());
      pos_ += n;
      return {n, {}};
    }
    int reads = 0;

   private:
    std::string s_;
    size_t pos_ = 0;
  };
  // Some 4,000 fields, skipped collection bytes among them.
  std::string attrs = Wire().Hex(H).Group(0x01).Value(0x44, "document-format", "x").str();
  for (int i = 0; i < 1000; i++) attrs += Wire().Value(0x44, "", "v").str();
  // Inside a collection a 0x01 byte is no value tag and is skipped on its own, so these 8,000
  // bytes are 8,000 separate steps for the decoder. The closing endCollection is needed, or
  // skipping would run on into the document.
  std::string skipped = Wire().Value(0x34, "media-col", "").str() + std::string(8000, '\x01') + Wire().EndCollection().str();
  std::string header = attrs + skipped + "\x03";
  const std::string doc(100000, 'D');
  auto body = std::make_shared<Counting>(header + doc);
  auto r = ParseRequest(body, static_cast<int64_t>(header.size() + doc.size()));
  ASSERT_TRUE(r.Ok()) << r.err.Text();
  // Checked before the document is read, as ReadAll calls Read too. The attributes take 14,050
  // bytes, which have to arrive in no more than two calls.
  EXPECT_LE(body->reads, 2) << "one read per block, not per field";
  EXPECT_EQ(r.value->Reader->ReadContentLength(), static_cast<int64_t>(header.size()));
  EXPECT_EQ(r.value->Reader->RemainingContentLength(), static_cast<int64_t>(doc.size()));
  // The document comes partly from the block already read and partly from the stream; comparing
  // all of it shows that no byte is lost or repeated where the two meet.
  auto rest = kit::ReadAll(*r.value->Reader);
  ASSERT_FALSE(rest.err);
  EXPECT_TRUE(rest.value == doc);
  EXPECT_EQ(r.value->Reader->RemainingContentLength(), 0);
}

TEST(ParseRequest, FaultLogsOneErrorLine) {
  testing_logcapture::LogCapture logs;
  // Inside the collection the member name tag 4a carries a name length of 1 where 0 is required.
  auto r = Parse(FromHex(std::string(H) + "01 34 0001 63 0000 4a 0001"));
  ASSERT_EQ(r.err.Text(), "unknown panic");
  auto lines = logs.LegacyLines();
  ASSERT_EQ(lines.size(), 1u);
  // The line keeps the inner cause in r= and the error the caller gets in err=. The 18 bytes are 8
  // of header and 10 of attributes, up to and including the faulty length.
  EXPECT_EQ(lines[0],
            "2 requestParser.parse panic r=\"Expected zero length\" err=unknown panic stack=group <0x01:Operation>, "
            "attribute \"c\", collection depth 1, after 18 bytes");

  logs.Clear();
  EXPECT_FALSE(Parse("").Ok());
  lines = logs.LegacyLines();
  ASSERT_EQ(lines.size(), 1u);
  // Only the beginning is compared, rfind at position 0 being a prefix test; what follows stack=
  // is left open here.
  EXPECT_EQ(lines[0].rfind("2 requestParser.parse panic r=EOF err=EOF stack=", 0), 0u) << lines[0];
}

TEST(ParseRequest, WrapsAnyReader) {
  // A stream that hands out one byte per call still decodes exactly.
  class OneByte final : public kit::Reader {
   public:
    explicit OneByte(std::string s) : s_(std::move(s)) {}
    kit::IoResult Read(std::span<char> buf) override {
      if (pos_ == s_.size()) return {0, kit::ErrEOF};
      // An empty buffer has no first byte to write to, so nothing is stored and the position
      // stays.
      if (buf.empty()) return {0, {}};
      buf[0] = s_[pos_++];
      return {1, {}};
    }

   private:
    std::string s_;
    size_t pos_ = 0;
  };
  const std::string header = testing_ippwire::PrintJobRequest(42);
  // Each field of several bytes now arrives in pieces, so the decoder has to go on reading after a
  // short read rather than take it for the end of the body.
  auto r = ParseRequest(std::make_shared<OneByte>(header + "DOC"), static_cast<int64_t>(header.size()) + 3);
  ASSERT_TRUE(r.Ok()) << r.err.Text();
  EXPECT_EQ(r.value->RequestID, 42);
  EXPECT_EQ(r.value->Reader->RemainingContentLength(), 3);
  auto media = r.value->GetAttr("media-col");
  ASSERT_TRUE(media);
  EXPECT_EQ(testing_ippwire::DescribeValue(media->Values.front()),
            "{media-key:\"iso_a4_210x297mm\",media-size:{x-dimension:int32(21000),y-dimension:int32(29700)},"
            "media-top-margin:int32(400)}");
}

}  // namespace
}  // namespace ipp
