#include "ipp/decoder.hpp"

#include <ctime>
#include <unordered_map>

#include "ipp/tags.hpp"
#include "kit/base/format.hpp"
#include "kit/ztlog/ztlog.hpp"

namespace ipp {

namespace {

const kit::Error ErrUnknownPanic = kit::Error::New("unknown panic");

// A decoding fault, raised deep in the recursion and caught once in ParseRequest.
// It carries an error, or only a text (the zero-length checks of collections).
struct Fault {
  kit::Error err;
  std::string text;
};

[[noreturn]] void Fail(kit::Error err) { throw Fault{std::move(err), {}}; }

class requestParser {
 public:
  requestParser(BodyReader& r, const DecodeLimits& limits) : r_(r), limits_(limits) {}

  std::shared_ptr<Request> parse() {
    auto req = std::make_shared<Request>();
    req->Version.Major = static_cast<int8_t>(readByte());
    req->Version.Minor = static_cast<int8_t>(readByte());
    req->OperationID = readInt16();
    req->RequestID = readInt32();

    bool groupRead = false;
    for (;;) {
      Tag t = readDelimiterTag();
      if (t == TagEnd) return req;
      if (!groupRead && t != TagOperationGroup)
        Fail(kit::Errorf("the first attribute group must be operation attributes Tag, but got '%#x'", t));
      group_ = t;
      switch (t) {
        case TagOperationGroup:
          req->OperationAttrGroup = readAttributeGroup();
          groupRead = true;
          break;
        case TagJobGroup:
          req->JobAttrGroup = readAttributeGroup();
          break;
        case TagPrinterGroup:
          req->PrinterAttrGroup = readAttributeGroup();
          break;
        default:
          // Other groups are passed over without reading anything for them.
          break;
      }
    }
  }

  // Where decoding stood at a fault, for the log line.
  std::string trace() const {
    return kit::Sprintf("group %s, attribute %q, collection depth %d, after %d bytes", tagDescribe(group_),
                        attr_.substr(0, 64), depth_, consumed_);
  }

 private:
  void readFull(char* p, size_t n) {
    if (n == 0) return;
    if (consumed_ + static_cast<int64_t>(n) > limits_.maxAttributeBytes)
      Fail(kit::Errorf("%w: more than %d bytes", ErrAttributesTooLarge, limits_.maxAttributeBytes));
    if (kit::Error err = r_.ReadExact(p, n)) Fail(err);
    consumed_ += static_cast<int64_t>(n);
  }

  // Charges what a decoded piece holds in memory, so that no shape of input
  // (a million one-byte names) makes the decoded form many times its bytes.
  void charge(size_t bytes) {
    decoded_ += static_cast<int64_t>(bytes);
    if (decoded_ > limits_.maxDecodedBytes)
      Fail(kit::Errorf("%w: decoded form over %d bytes", ErrAttributesTooLarge, limits_.maxDecodedBytes));
  }
  static size_t textCost(const std::string& s) { return s.size() > 15 ? s.size() + 1 : 0; }

  uint8_t readByte() {
    char c;
    readFull(&c, 1);
    return static_cast<uint8_t>(c);
  }

  int16_t readInt16() {
    unsigned char b[2];
    readFull(reinterpret_cast<char*>(b), 2);
    return static_cast<int16_t>(static_cast<uint16_t>((b[0] << 8) | b[1]));
  }

  int32_t readInt32() {
    unsigned char b[4];
    readFull(reinterpret_cast<char*>(b), 4);
    return static_cast<int32_t>((uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3]);
  }

  // n has been checked for sign; it is at most 32,767.
  std::string readBytes(int16_t n) {
    std::string s(static_cast<size_t>(n), '\0');
    readFull(s.data(), s.size());
    return s;
  }

  int16_t readValueLength() {
    int16_t n = readInt16();
    if (n < 0) Fail(kit::Errorf("the value-length should be a positive value, but got '%#x'", n));
    return n;
  }

  void expectZeroLength() {
    if (readInt16() != 0) throw Fault{{}, "Expected zero length"};
  }

  Tag readDelimiterTag() {
    if (pending_) {
      Tag t = static_cast<Tag>(pending_);
      pending_ = 0;
      return t;
    }
    uint8_t b = readByte();
    if (b > 0x0F) Fail(kit::Errorf("the delimiter Tag should be in range 0x00-0x0F, but got '%#x'", b));
    return static_cast<Tag>(b);
  }

  AttrGroup readAttributeGroup() {
    AttrGroup g;
    // Additional values join the first attribute of the most recent name; the
    // index finds it once per named attribute instead of a scan per value.
    std::unordered_map<std::string_view, Attr*> firstByName;
    Attr* recent = nullptr;
    for (;;) {
      uint8_t b = readByte();
      if (b <= 0x0F) {
        // A 0x00 is stored as "no pending tag", so it is dropped here.
        pending_ = b;
        return g;
      }
      Tag tag = static_cast<Tag>(b);
      int16_t nameLen = readInt16();
      if (nameLen < 0) Fail(kit::Errorf("the name-length should be a positive value, but got '%#x'", nameLen));
      std::string name = readBytes(nameLen);
      if (!name.empty()) attr_ = name;
      Value v = readValue(tag);
      // A value slot, with room for the vector's growth.
      charge(2 * sizeof(Value) + valueCost(v));
      if (name.empty()) {
        if (!recent) Fail(kit::Error::New("attribute name is empty"));
        recent->Values.push_back(std::move(v));
        continue;
      }
      // The attribute, its shared block, its slot in the group and in the name index.
      charge(sizeof(Attr) + 16 + sizeof(AttrPtr) + 48 + textCost(name));
      auto a = std::make_shared<Attr>();
      a->Name = std::move(name);
      a->Tag = tag;
      a->Values.push_back(std::move(v));
      recent = firstByName.try_emplace(a->Name, a.get()).first->second;
      g.push_back(std::move(a));
    }
  }

  static size_t valueCost(const Value& v) {
    if (const std::string* t = v.Text()) return textCost(*t);
    if (const ippTime* t = v.Get<ippTime>()) return textCost(t->Crap);
    return 0;  // collections are charged member by member as they are read
  }

  // A collection member: its map node, its key and its text.
  void chargeMember(const std::string& member, const Value& v) {
    charge(sizeof(std::string) + sizeof(Value) + 48 + textCost(member) + valueCost(v));
  }

  Value readInteger(int16_t n) {
    switch (n) {
      case 0:
        return Value(int64_t{0});
      case 1:
        return Value(static_cast<int8_t>(readByte()));
      case 2:
        return Value(readInt16());
      case 4:
        return Value(readInt32());
      default:
        Fail(kit::Errorf("unexpected int length: %d", n));
    }
  }

  Value readValue(Tag tag) {
    int16_t n = readValueLength();
    switch (static_cast<uint8_t>(tag)) {
      case 0x10:
      case 0x21:
      case 0x23:
        return readInteger(n);
      case 0x22:
        // One byte whatever the length says.
        return Value(readByte() != 0);
      case 0x11:
      case 0x12:
      case 0x13:
      case 0x30:
      case 0x41:
      case 0x42:
      case 0x44:
      case 0x45:
      case 0x47:
      case 0x48:
      case 0x49:
        return Value(readBytes(n));
      case 0x31:
        if (n != 11) Fail(kit::Errorf("[readValue: Date length must be 11. n=%d Tag=%s]", n, tagDescribe(TagDate)));
        return Value(readDate());
      case 0x32: {
        if (n != 9)
          Fail(kit::Errorf("[readValue: resolution length must be 9. n=%d Tag=%s]", n, tagDescribe(TagResolution)));
        resolution r;
        r.Xres = readInt32();
        r.Yres = readInt32();
        r.Units = static_cast<resUnits>(readByte());
        return Value(r);
      }
      case 0x33: {
        if (n != 8) Fail(kit::Errorf("[readValue: Range length must be 8. n=%d Tag=%s]", n, tagDescribe(TagRange)));
        ippRange r;
        r.Lower = readInt32();
        r.Upper = readInt32();
        return Value(r);
      }
      case 0x34:
        // The begCollection value length is read but not used.
        return Value(readCollection(1));
      default:
        Fail(kit::Errorf("unsupported Tag=%d", tag));
    }
  }

  // Calendar fields in the machine's local zone; the zone bytes are kept, not applied.
  ippTime readDate() {
    std::tm tm{};
    tm.tm_year = readInt16() - 1900;
    tm.tm_mon = static_cast<int8_t>(readByte()) - 1;
    tm.tm_mday = static_cast<int8_t>(readByte());
    tm.tm_hour = static_cast<int8_t>(readByte());
    tm.tm_min = static_cast<int8_t>(readByte());
    tm.tm_sec = static_cast<int8_t>(readByte());
    int deci = static_cast<int8_t>(readByte());
    tm.tm_isdst = -1;
    ippTime t;
    t.Crap.resize(3);
    readFull(t.Crap.data(), 3);
    t.T = std::chrono::sys_seconds(std::chrono::seconds(std::mktime(&tm))) + std::chrono::milliseconds(100) * deci;
    return t;
  }

  Collection readCollection(int depth) {
    if (depth > limits_.maxCollectionDepth)
      Fail(kit::Errorf("%w: more than %d levels", ErrCollectionTooDeep, limits_.maxCollectionDepth));
    depth_ = depth;
    Collection c;
    std::string member;
    for (;;) {
      switch (readByte()) {
        case 0x4A:
          expectZeroLength();
          member = readBytes(readValueLength());
          break;
        case 0x44: {
          expectZeroLength();
          Value v(readBytes(readValueLength()));
          chargeMember(member, v);
          c.insert_or_assign(member, std::move(v));
          break;
        }
        case 0x21: {
          expectZeroLength();
          Value v = readInteger(readValueLength());
          chargeMember(member, v);
          c.insert_or_assign(member, std::move(v));
          break;
        }
        case 0x34: {
          expectZeroLength();
          expectZeroLength();
          Value v(readCollection(depth + 1));
          depth_ = depth;
          chargeMember(member, v);
          c.insert_or_assign(member, std::move(v));
          break;
        }
        case 0x37:
          expectZeroLength();
          expectZeroLength();
          return c;
        default:
          // Fields of other member kinds are passed over byte by byte.
          break;
      }
    }
  }

  BodyReader& r_;
  DecodeLimits limits_;
  int64_t consumed_ = 0;
  int64_t decoded_ = 0;
  uint8_t pending_ = 0;
  Tag group_ = 0;
  std::string attr_;
  int depth_ = 0;
};

}  // namespace

kit::Result<std::shared_ptr<Request>> ParseRequest(std::shared_ptr<kit::Reader> body, int64_t contentLength,
                                                   const DecodeLimits& limits) {
  auto reader = std::make_shared<BodyReader>(std::move(body), contentLength);
  requestParser parser(*reader, limits);
  kit::Error err;
  kit::Arg raw;
  try {
    auto req = parser.parse();
    req->Reader = std::move(reader);
    return req;
  } catch (const Fault& f) {
    err = f.err ? f.err : ErrUnknownPanic;
    raw = f.err ? kit::Arg(f.err) : kit::Arg(f.text);
  } catch (const std::exception& e) {
    err = ErrUnknownPanic;
    raw = kit::Arg(std::string(e.what()));
  }
  kit::ztlog::Errorf("requestParser.parse panic r=%#v err=%v stack=%s", raw, err, parser.trace());
  return err;
}

}  // namespace ipp
