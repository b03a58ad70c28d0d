// The media table of every printer on the listener.
#include <charconv>

#include "client/ippprint/backend.hpp"

namespace client::ippprint {

namespace {

// Width and height in hundredths of a millimetre from the dimensions at the
// end of a media name ("..._8.5x11in", "..._210x297mm").
std::pair<int32_t, int32_t> dimensions(std::string_view name) {
  // Takes the text after the last underscore, so "na_letter_8.5x11in" gives "8.5x11in".
  std::string_view dims = name.substr(name.rfind('_') + 1);
  bool inches = dims.ends_with("in");
  // Both units, "in" and "mm", are two letters long, so one cut serves either. A name with another
  // ending would lose digits here.
  dims.remove_suffix(2);
  auto x = dims.find('x');
  auto hundredths = [inches](std::string_view v) {
    // from_chars ignores the locale, so the point in "8.5" is read the same everywhere. Text that
    // is no number leaves d at 0.
    double d = 0;
    std::from_chars(v.data(), v.data() + v.size(), d);
    // An inch is 2540 hundredths of a millimetre: 8.5 in gives 21590 and 210 mm gives 21000.
    // Adding 0.5 before the cast rounds to the nearest unit instead of cutting off.
    return static_cast<int32_t>(d * (inches ? 2540 : 100) + 0.5);
  };
  return {hundredths(dims.substr(0, x)), hundredths(dims.substr(x + 1))};
}

std::vector<std::shared_ptr<ipp::MediaType>> buildMedia() {
  // The order is part of the result: these eight come first, then three series of eleven, 41 in
  // all.
  std::vector<std::pair<std::string, std::string>> named = {
      {"na_letter_8.5x11in", "North American letter"},
      {"na_legal_8.5x14in", "North American legal"},
      {"na_8x10_8x10in", "North American"},
      {"na_5x7_5x7in", "North American"},
      {"na_executive_7.25x10.5in", "executive"},
      {"na_folio_8.5x13in", "folio"},
      {"na_invoice_5.5x8.5in", "invoice"},
      {"na_ledger_11x17in", "ledger"},
  };
  const std::pair<const char*, std::vector<const char*>> series[] = {
      {"ISO A",
       {"iso_a0_841x1189mm", "iso_a1_594x841mm", "iso_a2_420x594mm", "iso_a3_297x420mm", "iso_a4_210x297mm",
        "iso_a5_148x210mm", "iso_a6_105x148mm", "iso_a7_74x105mm", "iso_a8_52x74mm", "iso_a9_37x52mm",
        "iso_a10_26x37mm"}},
      {"ISO B",
       {"iso_b0_1000x1414mm", "iso_b1_707x1000mm", "iso_b2_500x707mm", "iso_b3_353x500mm", "iso_b4_250x353mm",
        "iso_b5_176x250mm", "iso_b6_125x176mm", "iso_b7_88x125mm", "iso_b8_62x88mm", "iso_b9_44x62mm",
        "iso_b10_31x44mm"}},
      {"JIS B",
       {"jis_b0_1030x1456mm", "jis_b1_728x1030mm", "jis_b2_515x728mm", "jis_b3_364x515mm", "jis_b4_257x364mm",
        "jis_b5_182x257mm", "jis_b6_128x182mm", "jis_b7_91x128mm", "jis_b8_64x91mm", "jis_b9_45x64mm",
        "jis_b10_32x45mm"}},
  };
  for (const auto& [label, names] : series) {
    // The number in the description is the position in the list, so each series must start at size
    // 0 and skip none: the fifth ISO A entry becomes "ISO A4".
    for (size_t i = 0; i < names.size(); i++) named.emplace_back(names[i], label + std::to_string(i));
  }
  std::vector<std::shared_ptr<ipp::MediaType>> out;
  for (auto& [name, description] : named) {
    auto [w, h] = dimensions(name);
    out.push_back(std::make_shared<ipp::MediaType>(ipp::MediaType{name, description, w, h}));
  }
  return out;
}

}  // namespace

const std::vector<std::shared_ptr<ipp::MediaType>>& defaultMediaTypes() {
  // Built once, on the first call. Later calls share the same records, so pointers to them can be
  // compared.
  static const auto media = buildMedia();
  return media;
}

const std::vector<ipp::SidesType>& defaultOrientations() {
  static const std::vector<ipp::SidesType> sides = {"one-sided", "two-sided-long-edge", "two-sided-short-edge"};
  return sides;
}

}  // namespace client::ippprint
