/*
 * Builds IPP messages byte by byte and turns decoded ones back into short text that a test can
 * compare. The Wire methods append to one string and return the same object, so a message is
 * written as a chain in wire order; the larger pieces are all made from Byte and Raw. Nothing
 * checks that groups and collections are balanced, which lets a caller build malformed input but
 * leaves closing them to the caller. The Describe functions go from request to group to value,
 * calling themselves for nested collections.
 */
#include "testing/ippwire/ippwire.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "kit/base/format.hpp"

namespace testing_ippwire {

namespace {

// A malformed literal is a mistake in the test itself.
[[noreturn]] void Bad(const char* what) {
  std::fprintf(stderr, "FromHex: %s\n", what);
  std::abort();
}

}  // namespace

// Digits are paired through hi, which is -1 while no first digit is waiting. "47" stores 4, then
// appends 4 << 4 | 7 = 0x47. Separators are skipped before the pairing, so they leave a waiting
// digit in place. A bad digit or a digit left over ends the process instead of giving a shorter
// result.
std::string FromHex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  int hi = -1;
  for (char c : hex) {
    if (c == ' ' || c == '\n' || c == '|') continue;
    int n = nibble(c);
    if (n < 0) Bad("bad hex digit");
    if (hi < 0) {
      hi = n;
    } else {
      out.push_back(static_cast<char>(hi << 4 | n));
      hi = -1;
    }
  }
  if (hi >= 0) Bad("odd number of hex digits");
  return out;
}

std::string ToHex(std::string_view bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); i++) {
    if (i) out += ' ';
    // The cast keeps a byte of 0x80 or more from being widened as a negative char, which would
    // print more than two digits.
    out += kit::Sprintf("%02x", static_cast<uint8_t>(bytes[i]));
  }
  return out;
}

// The signed arguments keep their bit patterns through the casts. Version 2.0, operation 0x0002
// and request 1 give 02 00 00 02 00 00 00 01.
Wire& Wire::Header(int8_t major, int8_t minor, int16_t opOrStatus, int32_t requestID) {
  return Byte(static_cast<uint8_t>(major))
      .Byte(static_cast<uint8_t>(minor))
      .U16(static_cast<uint16_t>(opOrStatus))
      .U32(static_cast<uint32_t>(requestID));
}
Wire& Wire::Byte(uint8_t b) {
  b_.push_back(static_cast<char>(b));
  return *this;
}
// The high byte goes first and the second cast drops it: 0x1234 becomes 12 34. U32 does the same
// with two halves, so the order does not depend on the machine.
Wire& Wire::U16(uint16_t v) { return Byte(static_cast<uint8_t>(v >> 8)).Byte(static_cast<uint8_t>(v)); }
Wire& Wire::U32(uint32_t v) { return U16(static_cast<uint16_t>(v >> 16)).U16(static_cast<uint16_t>(v)); }
Wire& Wire::Raw(std::string_view bytes) {
  b_.append(bytes);
  return *this;
}
Wire& Wire::Hex(std::string_view hex) { return Raw(FromHex(hex)); }
Wire& Wire::Group(uint8_t tag) { return Byte(tag); }
// Both lengths are 16 bits wide, so name and value may each have at most 65535 bytes for the
// record to be well formed. The charset record of Request starts 47 00 12, the name having 18
// bytes, and its value is 00 05 followed by "utf-8".
Wire& Wire::Value(uint8_t tag, std::string_view name, std::string_view value) {
  return Byte(tag)
      .U16(static_cast<uint16_t>(name.size()))
      .Raw(name)
      .U16(static_cast<uint16_t>(value.size()))
      .Raw(value);
}

Wire& Wire::Request(int16_t operation, int32_t requestID, std::string_view printerURI) {
  return Header(2, 0, operation, requestID)
      .Group(0x01)
      .Value(0x47, "attributes-charset", "utf-8")
      .Value(0x48, "attributes-natural-language", "en-us")
      .Value(0x45, "printer-uri", printerURI);
}
// The value length is fixed at 4, whatever the tag. "copies" with 2 ends in 00 04 00 00 00 02.
Wire& Wire::Int(uint8_t tag, std::string_view name, int32_t v) {
  return Byte(tag).U16(static_cast<uint16_t>(name.size())).Raw(name).U16(4).U32(static_cast<uint32_t>(v));
}
// Inside a collection a member's name travels as the value of a record whose own name is empty;
// the member's value follows as another nameless record. Member must therefore come right before
// MemberText, MemberInt or BeginNested.
Wire& Wire::Member(std::string_view name) { return Value(0x4A, "", name); }
Wire& Wire::MemberText(std::string_view v) { return Value(0x44, "", v); }
Wire& Wire::MemberInt(int32_t v) { return Int(0x21, "", v); }
// Has no name because a Member has just given it. A collection that is itself an attribute is
// opened with Value(0x34, name, "") instead.
Wire& Wire::BeginNested() { return Byte(0x34).U16(0).U16(0); }
Wire& Wire::EndCollection() { return Byte(0x37).U16(0).U16(0); }
// Closes the nested collection it opens and no other, so the enclosing collection still needs its
// own EndCollection.
Wire& Wire::MediaSize(int32_t x, int32_t y) {
  return Member("media-size")
      .BeginNested()
      .Member("x-dimension")
      .MemberInt(x)
      .Member("y-dimension")
      .MemberInt(y)
      .EndCollection();
}

ipp::AttrPtr MakeAttr(std::string name, ipp::Tag tag, std::vector<ipp::Value> values) {
  return std::make_shared<ipp::Attr>(ipp::Attr{std::move(name), tag, std::move(values)});
}

std::string PrintJobRequest(int32_t requestID) {
  Wire w;
  // The sizes are in hundredths of a millimetre: 21000 by 29700 is the 210 by 297 mm of the media
  // name, and the margin of 400 is 4 mm. The page range is two 32-bit numbers, 1 and 3; its length
  // of 8 is given because the text holds zero bytes and would otherwise end at the first.
  w.Request(0x0002, requestID, "http://127.0.0.1:9167/ipp/printsrv.example_9164/4f6666696365/printers/Office")
      .Value(0x42, "requesting-user-name", "alice")
      .Value(0x42, "job-name", "Quarterly report.pdf")
      .Value(0x49, "document-format", "application/pdf")
      .Group(0x02)
      .Int(0x21, "copies", 2)
      .Value(0x44, "sides", "two-sided-long-edge")
      .Value(0x44, "print-color-mode", "monochrome")
      .Value(0x44, "media", "iso_a4_210x297mm")
      .Value(0x34, "media-col", "")
      .Member("media-key")
      .MemberText("iso_a4_210x297mm")
      .MediaSize(21000, 29700)
      .Member("media-top-margin")
      .MemberInt(400)
      .EndCollection()
      .Value(0x33, "page-ranges", std::string("\0\0\0\1\0\0\0\3", 8))
      .End();
  return w.str();
}

std::string DescribeValue(const ipp::Value& v) {
  // The order of the branches matters: bool and int64_t are integral types too, so they must be
  // taken before the general integer branch. That one builds the name from the type, so an int32_t
  // of 4 gives int32(4). Dates are printed in milliseconds. The last branch takes what is left, a
  // collection, and separates its members by commas.
  return std::visit(
      []<class T>(const T& x) -> std::string {
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "nil";
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return kit::Sprintf("int(%d)", x);
        } else if constexpr (std::is_integral_v<T>) {
          return kit::Sprintf("%sint%d(%d)", std::is_signed_v<T> ? "" : "u", sizeof(T) * 8, x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return kit::Quote(x);
        } else if constexpr (std::is_same_v<T, ipp::ippTime>) {
          auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(x.T.time_since_epoch()).count();
          return kit::Sprintf("date(%d,%s)", millis, ToHex(x.Crap));
        } else if constexpr (std::is_same_v<T, ipp::ippRange>) {
          return kit::Sprintf("range(%d,%d)", x.Lower, x.Upper);
        } else if constexpr (std::is_same_v<T, ipp::resolution>) {
          return kit::Sprintf("res(%d,%d,%d)", x.Xres, x.Yres, x.Units);
        } else {
          std::string out = "{";
          for (const auto& [k, m] : x) {
            if (out.size() > 1) out += ",";
            out += k + ":" + DescribeValue(m);
          }
          return out + "}";
        }
      },
      v.variant());
}

// Attributes are separated by a blank and the values of one attribute by commas, as in
// {copies<0x21>=int32(2)}; an empty group gives {}. The entries are dereferenced unchecked, so
// none may be null.
std::string DescribeGroup(const ipp::AttrGroup& g) {
  std::string out = "{";
  for (const auto& a : g) {
    if (out.size() > 1) out += " ";
    out += kit::Sprintf("%s<0x%02x>=", a->Name, static_cast<uint8_t>(a->Tag));
    for (size_t i = 0; i < a->Values.size(); i++) out += (i ? "," : "") + DescribeValue(a->Values[i]);
  }
  return out + "}";
}

std::string Describe(const ipp::Request& r) {
  return kit::Sprintf("v%d.%d op=0x%04x id=%d op%s job%s printer%s", r.Version.Major, r.Version.Minor,
                      static_cast<uint16_t>(r.OperationID), r.RequestID, DescribeGroup(r.OperationAttrGroup),
                      DescribeGroup(r.JobAttrGroup), DescribeGroup(r.PrinterAttrGroup));
}

// The old text is copied before setenv, which may invalidate the pointer getenv gave. had_ keeps
// an unset TZ apart from an empty one, because the C library treats the two differently. The
// environment belongs to the whole process, so other threads must not be reading it meanwhile.
ScopedTZ::ScopedTZ(const char* tz) {
  if (const char* old = std::getenv("TZ")) {
    had_ = true;
    old_ = old;
  }
  setenv("TZ", tz, 1);
  tzset();
}

ScopedTZ::~ScopedTZ() {
  if (had_)
    setenv("TZ", old_.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace testing_ippwire
