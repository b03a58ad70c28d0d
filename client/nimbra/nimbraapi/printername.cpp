/*
 * Derives the printer key by cutting the name at its last bracket and trimming white space from
 * both ends of the rest.
 */
#include "client/nimbra/nimbraapi/printername.hpp"

namespace client::nimbra::nimbraapi {

std::string NormalisedName(std::string_view name) {
  size_t bracket = name.rfind('[');
  if (bracket == std::string_view::npos) return std::string(name);
  std::string_view head = name.substr(0, bracket);
  constexpr std::string_view space = " \t\n\v\f\r";
  size_t begin = head.find_first_not_of(space);
  if (begin == std::string_view::npos) return "";
  size_t end = head.find_last_not_of(space);
  // Both positions are inclusive, hence the + 1: " Lab " has begin 1 and end 3, which gives 3
  // characters.
  return std::string(head.substr(begin, end - begin + 1));
}

}  // namespace client::nimbra::nimbraapi
