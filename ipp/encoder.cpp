/*
 * Encodes a Response into the binary IPP message by appending to a string that the caller owns.
 * The encoder walks the header, then the groups, their attributes and the values, and recurses for
 * collections. The attribute's tag decides how a value is written, and the stored type must fit
 * it. A misfit throws a Fault from any depth; Write catches it, logs where encoding stood and
 * returns an error. Bytes written before the fault stay in the buffer.
 */
#include "ipp/encoder.hpp"

#include <ctime>
#include <limits>

#include "ipp/tags.hpp"
#include "kit/base/format.hpp"
#include "kit/ztlog/ztlog.hpp"

namespace ipp {

namespace {

// Lengths go out as signed 16-bit numbers, so 32,767 is the largest one that stays positive.
constexpr size_t maxFieldLength = std::numeric_limits<int16_t>::max();

// An encoding fault, raised deep in the recursion and caught once in Write.
struct Fault {
  kit::Error err;
  std::string text;
};

[[noreturn]] void Fail(kit::Error err) { throw Fault{std::move(err), {}}; }

[[noreturn]] void Mismatch(const Value& v, const char* expected) {
  Fail(kit::Errorf("type mismatch: value of type %s where %s is expected", v.TypeName(), expected));
}

class encoder {
 public:
  explicit encoder(std::string& out) : out_(out) {}

  // The group order is fixed here and does not depend on how the Response was filled. Empty groups
  // are left out except for jobs: there each group stands for one job, so an empty one still
  // writes its delimiter and the number of jobs stays right.
  void response(const Response& r) {
    byte(static_cast<uint8_t>(r.Version.Major));
    byte(static_cast<uint8_t>(r.Version.Minor));
    int16(r.StatusCode);
    int32(r.RequestID);
    if (!r.OperationAttrGroup.empty()) group(TagOperationGroup, r.OperationAttrGroup);
    if (!r.UnsupportedAttrGroup.empty()) group(TagUnsupportedGroup, r.UnsupportedAttrGroup);
    for (const auto& g : r.JobAttrGroups) group(TagJobGroup, g);
    if (!r.PrinterAttrGroup.empty()) group(TagPrinterGroup, r.PrinterAttrGroup);
    byte(static_cast<uint8_t>(TagEnd));
  }

 private:
  void byte(uint8_t b) { out_.push_back(static_cast<char>(b)); }
  void int16(int16_t v) {
    // Shifting the unsigned form keeps the bit pattern of negative numbers. The high byte goes
    // first: 0x0406 becomes 04 06.
    auto u = static_cast<uint16_t>(v);
    byte(static_cast<uint8_t>(u >> 8));
    byte(static_cast<uint8_t>(u));
  }
  void int32(int32_t v) {
    auto u = static_cast<uint32_t>(v);
    for (int shift = 24; shift >= 0; shift -= 8) byte(static_cast<uint8_t>(u >> shift));
  }
  // A length-prefixed field; the wire format cannot carry more than 32,767 bytes.
  void field(std::string_view s, std::string_view what, std::string_view name) {
    // The length is checked before the cast below, which would turn 32,768 into a negative number.
    // The message shows at most 64 bytes of the name, so an oversized name does not flood the log.
    if (s.size() > maxFieldLength)
      Fail(kit::Errorf("%s of %q is %d bytes long, more than %d", what, name.substr(0, 64), s.size(), maxFieldLength));
    int16(static_cast<int16_t>(s.size()));
    out_.append(s);
  }

  void group(Tag delimiter, const AttrGroup& g) {
    byte(static_cast<uint8_t>(delimiter));
    // group_ and attr_ do not affect the output; they only record the position for trace.
    group_ = delimiter;
    for (const auto& a : g) {
      if (!a) continue;
      attr_ = a->Name;
      // An empty name tells the reader that the value belongs to the attribute before it. An
      // attribute without values therefore leaves no bytes at all, not even its name.
      for (size_t i = 0; i < a->Values.size(); i++) value(*a, i == 0 ? std::string_view(a->Name) : "", a->Values[i]);
    }
  }

  // One value record; every value after the first carries the empty name.
  void value(const Attr& a, std::string_view name, const Value& v) {
    // Tag and name go out before the value is looked at, so a refused value leaves half a record
    // behind.
    byte(static_cast<uint8_t>(a.Tag));
    field(name, "name", a.Name);
    switch (static_cast<uint8_t>(a.Tag)) {
      case 0x10:
        // Out of band: the value held is not looked at.
        int16(0);
        return;
      case 0x21:
      // Booleans share the integer path, so true under an integer tag is accepted and takes one
      // byte.
      case 0x22:
      case 0x23:
        integer(a.Name, v);
        return;
      case 0x31: {
        const auto* t = v.Get<ippTime>();
        if (!t) Mismatch(v, "ipp.ippTime");
        date(*t);
        return;
      }
      case 0x33: {
        const auto* r = v.Get<ippRange>();
        if (!r) Mismatch(v, "ipp.ippRange");
        // Two 32-bit bounds make 8 bytes; a resolution below has 4 + 4 + 1 = 9.
        int16(8);
        int32(r->Lower);
        int32(r->Upper);
        return;
      }
      case 0x32: {
        const auto* r = v.Get<resolution>();
        if (!r) Mismatch(v, "ipp.resolution");
        int16(9);
        int32(r->Xres);
        int32(r->Yres);
        byte(static_cast<uint8_t>(r->Units));
        return;
      }
      case 0x34: {
        const auto* c = v.Get<Collection>();
        if (!c) Mismatch(v, "map[string]interface {}");
        // The opening record has no value of its own. The members follow as records, and
        // collection writes the end record that closes them.
        int16(0);
        collection(*c);
        return;
      }
      default:
        // The remaining tags take text only. The two refusals below differ just in their wording,
        // with int64_t having its own.
        if (const auto* s = v.Text()) {
          field(*s, "value", a.Name);
          return;
        }
        if (v.Is<int64_t>())
          Fail(kit::Errorf("WTF writeOneValue: not handled. Tag=%s name=%q value=%v", tagDescribe(a.Tag), a.Name, v));
        Fail(kit::Errorf("writeOneValue: not handled. Tag=%s name=%q value=%v", tagDescribe(a.Tag), a.Name, v));
    }
  }

  // The width follows the stored value's own type.
  void integer(std::string_view name, const Value& v) {
    if (const auto* b = v.Get<bool>()) {
      int16(1);
      byte(*b ? 1 : 0);
    } else if (const auto* i8 = v.Get<int8_t>()) {
      int16(1);
      byte(static_cast<uint8_t>(*i8));
    } else if (const auto* u8 = v.Get<uint8_t>()) {
      int16(1);
      byte(*u8);
    } else if (const auto* i16 = v.Get<int16_t>()) {
      int16(2);
      int16(*i16);
    } else if (const auto* u16 = v.Get<uint16_t>()) {
      int16(2);
      int16(static_cast<int16_t>(*u16));
    } else if (const auto* i32 = v.Get<int32_t>()) {
      int16(4);
      int32(*i32);
    } else if (const auto* u32 = v.Get<uint32_t>()) {
      int16(4);
      int32(static_cast<int32_t>(*u32));
    } else {
      Fail(kit::Errorf("expect an integer data type for %s but got %v, %s", name, v, v.TypeName()));
    }
  }

  // The wall clock of the local zone, which is the zone of every time in this program.
  void date(const ippTime& t) {
    auto secs = std::chrono::floor<std::chrono::seconds>(t.T);
    // Because secs was rounded down, nanos lies between 0 and 999,999,999 for times before 1970 as
    // well, and the tenths below come out as 0 to 9: 700,000,000 gives 7.
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t.T - secs).count();
    auto tt = static_cast<std::time_t>(secs.time_since_epoch().count());
    std::tm tm{};
    if (!localtime_r(&tt, &tm)) Fail(kit::Errorf("dateTime %v cannot be shown in the local zone", Value(t)));
    // The year is widened before 1900 is added and then checked, so a year such as 41970 is
    // refused rather than cut to 16 bits.
    int64_t year = int64_t{tm.tm_year} + 1900;
    if (year < std::numeric_limits<int16_t>::min() || year > std::numeric_limits<int16_t>::max())
      Fail(kit::Errorf("dateTime year %d does not fit in 16 bits", year));
    int16(11);
    int16(static_cast<int16_t>(year));
    byte(static_cast<uint8_t>(tm.tm_mon + 1));
    byte(static_cast<uint8_t>(tm.tm_mday));
    byte(static_cast<uint8_t>(tm.tm_hour));
    byte(static_cast<uint8_t>(tm.tm_min));
    byte(static_cast<uint8_t>(tm.tm_sec));
    byte(static_cast<uint8_t>(nanos / 100'000'000));
    long offset = tm.tm_gmtoff;
    // The sign has its own byte, so the offset must be made positive before it is split: -3600
    // becomes '-', 1, 0. Zero counts as '+'.
    byte(offset < 0 ? '-' : '+');
    if (offset < 0) offset = -offset;
    byte(static_cast<uint8_t>(offset / 3600));
    byte(static_cast<uint8_t>(offset % 3600 / 60));
  }

  // Members in ascending byte order (the map's order); texts go out as
  // keywords and integers as integers, whatever the attribute's definition.
  void collection(const Collection& c) {
    for (const auto& [member, v] : c) {
      // A member takes two records, both with an empty name: the first carries the member's name
      // as its value, the second the value itself.
      byte(static_cast<uint8_t>(TagMemberName));
      int16(0);
      field(member, "member name", member);
      if (const auto* s = v.Text()) {
        byte(static_cast<uint8_t>(TagKeyword));
        int16(0);
        field(*s, "value", member);
      } else if (const auto* nested = v.Get<Collection>()) {
        byte(static_cast<uint8_t>(TagBeginCollection));
        int16(0);
        int16(0);
        // The nested call writes its own end record, so each level closes before the next member
        // of the outer one begins.
        collection(*nested);
      } else if (v.Is<int8_t>() || v.Is<int16_t>() || v.Is<int32_t>() || v.Is<uint8_t>() || v.Is<uint16_t>() ||
                 v.Is<uint32_t>()) {
        byte(static_cast<uint8_t>(TagInteger));
        int16(0);
        integer(member, v);
      } else {
        // Booleans, ranges, dates, resolutions, int64_t and unset values end here. A boolean is
        // refused although integer could write it.
        throw Fault{{}, "Unexpected type in collection map"};
      }
    }
    byte(static_cast<uint8_t>(TagEndCollection));
    int16(0);
    int16(0);
  }

  std::string& out_;
  Tag group_ = 0;
  // A view into the Response being encoded, valid while Write runs.
  std::string_view attr_;

 public:
  // Where encoding stood at a fault, for the log line.
  std::string trace() const {
    return kit::Sprintf("group %s, attribute %q, after %d bytes", tagDescribe(group_), attr_.substr(0, 64),
                        out_.size());
  }
};

}  // namespace

kit::Error responseWriter::Write(const Response& r) {
  kit::Error err;
  kit::Arg raw;
  // Declared outside the try block, so that its trace is still there after a fault.
  encoder enc(out_);
  try {
    enc.response(r);
    return {};
  } catch (const Fault& f) {
    err = f.err ? f.err : kit::Error::New(f.text.empty() ? "unknown panic" : f.text);
    raw = f.err ? kit::Arg(f.err) : kit::Arg(f.text);
  } catch (const std::exception& e) {
    // The text of any other exception goes only to the log line; the caller gets the general
    // message.
    err = kit::Error::New("unknown panic");
    raw = kit::Arg(std::string(e.what()));
  }
  kit::ztlog::Errorf("Write error. r=%#v err=%v stack=%s", raw, err, enc.trace());
  return err;
}

kit::Error WriteResponse(std::string& out, const Response& r) { return responseWriter(out).Write(r); }

}  // namespace ipp
