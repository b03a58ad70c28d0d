/*
 * Pins the media size catalogue and the JSON form of its records. One test checks totals and
 * properties that hold for the whole map and compares the record list with it. Another looks up
 * chosen keywords and compares complete records. The last one writes a record to JSON and reads
 * several inputs back, failures included.
 */
#include "ipp/printsys/mediasize/mediasize.hpp"

#include <gtest/gtest.h>

#include <set>

#include "kit/jsonutil/jsonutil.hpp"

namespace ipp::printsys::mediasize {
namespace {

TEST(Catalogue, Counts) {
  const auto& byKey = mediaSizesByPageSize();
  EXPECT_EQ(byKey.size(), 171u);
  EXPECT_EQ(mediaSizeOptions().size(), 171u);
  // Names repeat across keywords, since aliases share a record and unnamed sizes share "CUSTOM",
  // so the set ends up smaller than the map: 128 names for 171 keys.
  std::set<std::string> names;
  for (const auto& [key, m] : byKey) {
    SCOPED_TRACE(key);
    names.insert(m.Name);
    // Sizes are held in portrait order. Equality has to pass because "EnvInvite" is square, 220000
    // by 220000.
    EXPECT_LE(m.WidthMicrons, m.HeightMicrons);
    EXPECT_GT(m.WidthMicrons, 0);
    EXPECT_TRUE(m.CustomDisplayName.empty());
    EXPECT_FALSE(m.IsDefault);
    EXPECT_FALSE(m.IsContinuousFeed);
  }
  EXPECT_EQ(names.size(), 128u);
  // The list holds every value of the map once.
  std::multiset<std::string> fromList, fromMap;
  // Multisets keep repeated names, so a list that dropped one alias of "JIS_B5" would fail here,
  // while plain sets would still compare equal.
  for (const auto& m : mediaSizeOptions()) fromList.insert(m.Name);
  for (const auto& [key, m] : byKey) fromMap.insert(m.Name);
  EXPECT_EQ(fromList, fromMap);
}

TEST(Catalogue, Lookups) {
  struct Case {
    const char* key;
    const char* name;
    int32_t width, height;
  };
  // Sizes are in micrometres, with an inch as 25400: "Letter" is 8.5 by 11 inches, so 8.5 * 25400
  // = 215900 and 11 * 25400 = 279400. A bare "B5" means the JIS sheet; the ISO one needs "ISOB5"
  // or "EnvISOB5". "16Kai" shows rounding to a whole micrometre: 7.6875 inches is 195262.5, stored
  // as 195263.
  const Case cases[] = {
      {"Letter", "NA_LETTER", 215900, 279400},
      {"A4", "ISO_A4", 210000, 297000},
      {"A0", "ISO_A0", 841000, 1189000},
      {"A10", "ISO_A10", 26000, 37000},
      {"B5", "JIS_B5", 182000, 257000},
      {"JISB5", "JIS_B5", 182000, 257000},
      {"B5JIS", "JIS_B5", 182000, 257000},
      {"B0", "JIS_B0", 1030000, 1456000},
      {"B10", "JIS_B10", 32000, 45000},
      {"ISOB5", "ISO_B5", 176000, 250000},
      {"EnvISOB5", "ISO_B5", 176000, 250000},
      {"ISOB0", "ISO_B0", 1000000, 1414000},
      {"EnvC4", "ISO_C4", 229000, 324000},
      {"EnvC5", "ISO_C5", 162000, 229000},
      {"RA0", "ISO_RA0", 860000, 1220000},
      {"SRA0", "ISO_SRA0", 900000, 1280000},
      {"RA3", "CUSTOM", 305000, 430000},
      {"RA4", "CUSTOM", 215000, 305000},
      {"SRA4", "CUSTOM", 225000, 320000},
      {"EngQuatro", "CUSTOM", 203200, 254000},
      {"8K", "CUSTOM", 266700, 390525},
      {"16Kai", "CUSTOM", 195263, 266700},
      {"12x18", "NA_ARCH_B", 304800, 457200},
      {"ARCHB", "NA_ARCH_B", 304800, 457200},
      {"11x17", "NA_LEDGER", 279400, 431800},
      {"Tabloid", "NA_LEDGER", 279400, 431800},
      {"Ledger", "NA_LEDGER", 279400, 431800},
      {"6.5x9.5", "NA_C5", 165100, 241300},
      {"3x5", "NA_INDEX_3X5", 76200, 127000},
      {"om_small-photo", "OM_SMALL_PHOTO", 100000, 150000},
      {"EnvInvite", "OM_INVITE", 220000, 220000},
      {"Postcard", "JPN_HAGAKI", 100000, 148000},
      {"F", "NA_F", 1117600, 1727200},
  };
  const auto& byKey = mediaSizesByPageSize();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto it = byKey.find(c.key);
    // Fatal on purpose: the next line dereferences the iterator.
    ASSERT_NE(it, byKey.end());
    EXPECT_EQ(it->second, (MediaSizeOption{c.name, "", c.width, c.height, false, false}));
  }
  // Lookup is exact, so a change of case misses, and so do numbers past the end of a series, such
  // as "A11" beside the valid "A10".
  for (const char* missing : {"letter", "a4", "LETTER", "A11", "ISOB11", "EnvC8", "RA5", ""})
    EXPECT_EQ(byKey.count(missing), 0u) << missing;
}

TEST(MediaSizeOption, JSON) {
  MediaSizeOption m{"ISO_A4", "", 210000, 297000, true, true};
  EXPECT_EQ(kit::jsonutil::Dump(ToJSON(m)),
            R"({"name":"ISO_A4","customDisplayName":"","widthMicrons":210000,"heightMicrons":297000,)"
            R"("isDefault":true,"IsContinuousFeed":true})");

  struct Case {
    const char* json;
    MediaSizeOption want;
    const char* err;
  };
  // An empty err means the read must succeed. Keys match in any case, and absent or null members
  // keep their defaults. 3000000000 is a valid JSON number but exceeds the int32_t maximum of
  // 2147483647, so it must be refused, not wrapped.
  const Case cases[] = {
      {R"({"name":"CUSTOM","customDisplayName":"Label","widthMicrons":50000,"heightMicrons":80000,"isDefault":false,"IsContinuousFeed":true})",
       {"CUSTOM", "Label", 50000, 80000, false, true},
       ""},
      {R"({"NAME":"NA_LETTER","iscontinuousfeed":true,"ISDEFAULT":true})", {"NA_LETTER", "", 0, 0, true, true}, ""},
      {R"({"name":null,"widthMicrons":null})", {}, ""},
      {R"({"widthMicrons":"wide"})", {}, "MediaSizeOption.widthMicrons: "},
      {R"({"heightMicrons":3000000000})", {}, "MediaSizeOption.heightMicrons: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    MediaSizeOption got;
    kit::Error err = kit::jsonutil::Unmarshal(c.json, got);
    if (*c.err) {
      ASSERT_TRUE(err);
      // rfind from position 0 is a prefix test: the field path is fixed, the wording after it is
      // left open.
      EXPECT_EQ(err.Text().rfind(c.err, 0), 0u) << err.Text();
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace ipp::printsys::mediasize
