/*
 * Maps page-size keys such as "A4", "EnvDL" or "11x17" to a named media size in microns, and
 * converts such sizes to and from JSON. The tables keep the unit that suits them, inches,
 * millimetres or microns, and Build brings them all to microns in a single map. That map is built
 * on first use and then shared. The flat list of options is copied from it, also once, so both
 * stay the same for the rest of the program.
 */
#include "ipp/printsys/mediasize/mediasize.hpp"

#include <array>
#include <initializer_list>
#include <string_view>

#include "kit/jsonutil/jsonutil.hpp"

namespace ipp::printsys::mediasize {

namespace jsonutil = kit::jsonutil;

jsonutil::OrderedJson ToJSON(const MediaSizeOption& m) {
  jsonutil::OrderedJson j = jsonutil::OrderedJson::object();
  j["name"] = m.Name;
  j["customDisplayName"] = m.CustomDisplayName;
  j["widthMicrons"] = m.WidthMicrons;
  j["heightMicrons"] = m.HeightMicrons;
  j["isDefault"] = m.IsDefault;
  // This key starts with a capital, unlike the others. FromJSON reads the same spelling, so the
  // two must change together.
  j["IsContinuousFeed"] = m.IsContinuousFeed;
  return j;
}

kit::Error FromJSON(const jsonutil::Json& j, MediaSizeOption& out) {
  // The reads are chained on one reader, and its error is fetched once at the end, so the caller
  // must check the result before using out.
  return jsonutil::ObjectReader(j, "MediaSizeOption")
      .Read("name", out.Name)
      .Read("customDisplayName", out.CustomDisplayName)
      .Read("widthMicrons", out.WidthMicrons)
      .Read("heightMicrons", out.HeightMicrons)
      .Read("isDefault", out.IsDefault)
      .Read("IsContinuousFeed", out.IsContinuousFeed)
      .Err();
}

namespace {

constexpr int32_t micronsPerInch = 25400;
constexpr int32_t micronsPerMillimetre = 1000;

// Several keys can share one size. Width and height are already in microns. The initializer_list
// refers to its elements without owning them; those of otherSizes last because the table is
// initialised directly at namespace scope.
struct Entry {
  std::initializer_list<std::string_view> keys;
  std::string_view name;
  int32_t width;
  int32_t height;
};

// Sizes in millimetres, index = the number in the series name.
constexpr std::array<std::array<int32_t, 2>, 11> isoA = {{{841, 1189},
                                                          {594, 841},
                                                          {420, 594},
                                                          {297, 420},
                                                          {210, 297},
                                                          {148, 210},
                                                          {105, 148},
                                                          {74, 105},
                                                          {52, 74},
                                                          {37, 52},
                                                          {26, 37}}};
constexpr std::array<std::array<int32_t, 2>, 11> isoB = {{{1000, 1414},
                                                          {707, 1000},
                                                          {500, 707},
                                                          {353, 500},
                                                          {250, 353},
                                                          {176, 250},
                                                          {125, 176},
                                                          {88, 125},
                                                          {62, 88},
                                                          {44, 62},
                                                          {31, 44}}};
// Eight sizes, so the keys run from EnvC0 to EnvC7. The combined C6/C5 envelope is in otherSizes.
constexpr std::array<std::array<int32_t, 2>, 8> isoC = {
    {{917, 1297}, {648, 917}, {458, 648}, {324, 458}, {229, 324}, {162, 229}, {114, 162}, {81, 114}}};
// Must have as many rows as isoSRA, because Build walks both tables with this one's size.
constexpr std::array<std::array<int32_t, 2>, 5> isoRA = {{{860, 1220}, {610, 860}, {430, 610}, {305, 430}, {215, 305}}};
constexpr std::array<std::array<int32_t, 2>, 5> isoSRA = {
    {{900, 1280}, {640, 900}, {450, 640}, {320, 450}, {225, 320}}};
// Larger than the ISO sheet of the same number: row 5 is 182 by 257 mm here and 176 by 250 mm in
// isoB.
constexpr std::array<std::array<int32_t, 2>, 11> jisB = {{{1030, 1456},
                                                          {728, 1030},
                                                          {515, 728},
                                                          {364, 515},
                                                          {257, 364},
                                                          {182, 257},
                                                          {128, 182},
                                                          {91, 128},
                                                          {64, 91},
                                                          {45, 64},
                                                          {32, 45}}};

// W x H in inches, with their names.
struct InchSize {
  std::string_view key;
  std::string_view name;
  // A double because one size has half inches, 6.5 by 9.5.
  double width;
  double height;
};
// The key is matched as text and not parsed, so a new row must state its dimensions again as
// numbers.
constexpr InchSize inchSizes[] = {
    {"3x5", "NA_INDEX_3X5", 3, 5},  {"4x6", "NA_INDEX_4X6", 4, 6},     {"5x7", "NA_5X7", 5, 7},
    {"5x8", "NA_INDEX_5X8", 5, 8},  {"6x9", "NA_6X9", 6, 9},           {"6.5x9.5", "NA_C5", 6.5, 9.5},
    {"7x9", "NA_7X9", 7, 9},        {"8x10", "NA_GOVT_LETTER", 8, 10}, {"8x13", "NA_GOVT_LEGAL", 8, 13},
    {"9x11", "NA_9X11", 9, 11},     {"10x11", "NA_10X11", 10, 11},     {"10x13", "NA_10X13", 10, 13},
    {"10x14", "NA_10X14", 10, 14},  {"10x15", "NA_10X15", 10, 15},     {"11x12", "NA_11X12", 11, 12},
    {"11x14", "NA_EDP", 11, 14},    {"11x15", "NA_11X15", 11, 15},     {"11x17", "NA_LEDGER", 11, 17},
    {"12x18", "NA_ARCH_B", 12, 18}, {"12x19", "NA_12X19", 12, 19},     {"13x19", "NA_SUPER_B", 13, 19},
};

// Sizes in microns that fit none of the tables above. Inch sizes are converted beforehand: 98425
// is 3.875 inches times 25400. Different keys may lead to the same name, as "Tabloid" here and
// "11x17" above both give NA_LEDGER.
const Entry otherSizes[] = {
    {{"EnvPersonal"}, "NA_PERSONAL", 92075, 165100},
    {{"Monarch", "EnvMonarch"}, "NA_MONARCH", 98425, 190500},
    {{"Comm10", "Env10"}, "NA_NUMBER_10", 104775, 241300},
    {{"EnvA2"}, "NA_A2", 111125, 146050},
    {{"Env9"}, "NA_NUMBER_9", 98425, 225425},
    {{"Env11"}, "NA_NUMBER_11", 114300, 263525},
    {{"Env12"}, "NA_NUMBER_12", 120650, 279400},
    {{"Env14"}, "NA_NUMBER_14", 127000, 292100},
    {{"Statement"}, "NA_INVOICE", 139700, 215900},
    {{"Executive"}, "NA_EXECUTIVE", 184150, 266700},
    {{"Quarto"}, "NA_QUARTO", 215900, 275082},
    {{"EngQuatro"}, "CUSTOM", 203200, 254000},
    {{"Letter"}, "NA_LETTER", 215900, 279400},
    {{"LetterExtra"}, "NA_LETTER_EXTRA", 241300, 304800},
    {{"LetterPlus"}, "NA_LETTER_PLUS", 215900, 322326},
    {{"Legal"}, "NA_LEGAL", 215900, 355600},
    {{"LegalExtra"}, "NA_LEGAL_EXTRA", 241300, 381000},
    {{"FanFoldGerman"}, "NA_FANFOLD_EUR", 215900, 304800},
    {{"Foolscap", "FanFoldGermanLegal", "GovernmentLG"}, "NA_FOOLSCAP", 215900, 330200},
    {{"SuperA"}, "NA_SUPER_A", 227076, 355600},
    {{"SuperB"}, "NA_B_PLUS", 304800, 486918},
    {{"Tabloid", "Ledger"}, "NA_LEDGER", 279400, 431800},
    {{"ARCHA"}, "NA_ARCH_A", 228600, 304800},
    {{"ARCHB"}, "NA_ARCH_B", 304800, 457200},
    {{"ARCHC"}, "NA_ARCH_C", 457200, 609600},
    {{"ARCHD"}, "NA_ARCH_D", 609600, 914400},
    {{"ARCHE"}, "NA_ARCH_E", 914400, 1219200},
    {{"AnsiC"}, "NA_C", 431800, 558800},
    {{"AnsiD"}, "NA_D", 558800, 863600},
    {{"AnsiE"}, "NA_E", 863600, 1117600},
    {{"AnsiF", "F"}, "NA_F", 1117600, 1727200},
    {{"roc16k"}, "ROC_16K", 196850, 273050},
    {{"roc8k"}, "ROC_8K", 273050, 393700},
    {{"PRC32K"}, "PRC_32K", 97000, 151000},
    {{"PRC16K"}, "PRC_16K", 146000, 215000},
    {{"EnvPRC1"}, "PRC_1", 102000, 165000},
    {{"EnvPRC2"}, "PRC_2", 102000, 176000},
    {{"EnvPRC3"}, "PRC_3", 125000, 176000},
    {{"EnvPRC4"}, "PRC_4", 110000, 208000},
    {{"EnvPRC5"}, "PRC_5", 110000, 220000},
    {{"EnvPRC6"}, "PRC_6", 120000, 230000},
    {{"EnvPRC7"}, "PRC_7", 160000, 230000},
    {{"EnvPRC8"}, "PRC_8", 120000, 309000},
    {{"A3Extra"}, "ISO_A3_EXTRA", 322000, 445000},
    {{"A4Extra"}, "ISO_A4_EXTRA", 235500, 322300},
    {{"A4Tab"}, "ISO_A4_TAB", 225000, 297000},
    {{"A5Extra"}, "ISO_A5_EXTRA", 174000, 235000},
    {{"EnvISOB5"}, "ISO_B5", 176000, 250000},
    {{"ISOB5Extra"}, "ISO_B5_EXTRA", 201000, 276000},
    {{"EnvC65"}, "ISO_C6C5", 114000, 229000},
    {{"EnvDL", "DLEnv"}, "ISO_DL", 110000, 220000},
    {{"EnvChou4"}, "JPN_CHOU4", 90000, 205000},
    {{"EnvChou3"}, "JPN_CHOU3", 120000, 235000},
    {{"EnvYou4"}, "JPN_YOU4", 105000, 235000},
    {{"EnvKaku2"}, "JPN_KAKU2", 240000, 332000},
    {{"Hagaki", "JapanesePostCard", "Postcard"}, "JPN_HAGAKI", 100000, 148000},
    {{"Oufuku", "DoublePostcardRotated"}, "JPN_OUFUKU", 148000, 200000},
    {{"om_small-photo"}, "OM_SMALL_PHOTO", 100000, 150000},
    {{"om_large-photo"}, "OM_LARGE_PHOTO", 200000, 300000},
    {{"EnvItalian"}, "OM_ITALIAN", 110000, 230000},
    {{"Folio"}, "OM_FOLIO", 210000, 330000},
    {{"FolioSP"}, "OM_FOLIO_SP", 215000, 315000},
    {{"EnvInvite"}, "OM_INVITE", 220000, 220000},
    {{"8Kai", "8K"}, "CUSTOM", 266700, 390525},
    {{"16Kai", "16K"}, "CUSTOM", 195263, 266700},
};

// Sets the name and the two dimensions in microns; the other fields keep the defaults of
// MediaSizeOption.
MediaSizeOption Option(std::string_view name, int32_t width, int32_t height) {
  MediaSizeOption m;
  m.Name = name;
  m.WidthMicrons = width;
  m.HeightMicrons = height;
  return m;
}

std::unordered_map<std::string, MediaSizeOption> Build() {
  std::unordered_map<std::string, MediaSizeOption> m;
  // The exact number of keys: 21 inch sizes, 63 from the series calls, 10 RA and SRA sizes and 77
  // from otherSizes. It just avoids rehashing, so a stale number would cost time and not
  // correctness.
  m.reserve(171);
  // Whole and half inches convert exactly, as 6.5 times 25400 is 165100. The cast truncates, so
  // other fractions could lose part of a micron. Here and below, emplace keeps an existing entry,
  // so a key added a second time would be dropped silently.
  for (const auto& s : inchSizes)
    m.emplace(s.key, Option(s.name, static_cast<int32_t>(s.width * micronsPerInch),
                            static_cast<int32_t>(s.height * micronsPerInch)));
  // Adds one key for each row, with the row index as the series number. For jisB with prefix "B"
  // and suffix "JIS", row 5 becomes the key "B5JIS" with the name JIS_B5 and 182000 by 257000
  // microns.
  auto series = [&m](const auto& sizes, std::string_view keyPrefix, std::string_view keySuffix,
                     std::string_view namePrefix) {
    for (size_t i = 0; i < sizes.size(); i++) {
      std::string n = std::to_string(i);
      m.emplace(
          std::string(keyPrefix) + n + std::string(keySuffix),
          Option(std::string(namePrefix) + n, sizes[i][0] * micronsPerMillimetre, sizes[i][1] * micronsPerMillimetre));
    }
  };
  series(isoA, "A", "", "ISO_A");
  series(isoB, "ISOB", "", "ISO_B");
  series(isoC, "EnvC", "", "ISO_C");
  // The JIS B table is entered under three spellings, so "JISB5", "B5JIS" and plain "B5" all mean
  // the JIS sheet. The ISO one is reached as "ISOB5".
  series(jisB, "JISB", "", "JIS_B");
  series(jisB, "B", "JIS", "JIS_B");
  series(jisB, "B", "", "JIS_B");
  for (size_t i = 0; i < isoRA.size(); i++) {
    // Only the three largest of each ISO 217 series have names of their own.
    std::string n = std::to_string(i);
    // RA2 is named ISO_RA2, while RA4 gets the name Custom and keeps its real size of 215000 by
    // 305000 microns.
    m.emplace("RA" + n, Option(i < 3 ? "ISO_RA" + n : Custom, isoRA[i][0] * micronsPerMillimetre,
                               isoRA[i][1] * micronsPerMillimetre));
    m.emplace("SRA" + n, Option(i < 3 ? "ISO_SRA" + n : Custom, isoSRA[i][0] * micronsPerMillimetre,
                                isoSRA[i][1] * micronsPerMillimetre));
  }
  // Each alias gets its own copy of the option, so "Comm10" and "Env10" are two entries with equal
  // contents.
  for (const auto& e : otherSizes)
    for (auto key : e.keys) m.emplace(std::string(key), Option(e.name, e.width, e.height));
  return m;
}

}  // namespace

const std::unordered_map<std::string, MediaSizeOption>& mediaSizesByPageSize() {
  // Built by the first call. C++ makes later and concurrent callers wait for that one
  // initialisation, and the returned reference stays valid until the program ends.
  static const std::unordered_map<std::string, MediaSizeOption> catalogue = Build();
  return catalogue;
}

const std::vector<MediaSizeOption>& mediaSizeOptions() {
  // Also filled once, on the first call, which builds the map first if nothing has used it yet.
  static const std::vector<MediaSizeOption> options = [] {
    std::vector<MediaSizeOption> list;
    list.reserve(mediaSizesByPageSize().size());
    // Copies one option per key and drops the key, so a size with several keys appears several
    // times. The order is that of the unordered map and must not be relied on.
    for (const auto& [key, option] : mediaSizesByPageSize()) list.push_back(option);
    return list;
  }();
  return options;
}

}  // namespace ipp::printsys::mediasize
