// The log form of a cloud print link's address: its share token never shows.
#pragma once

#include <string>

namespace client::deployservice {

// The link without everything from its first "?" on.
inline std::string linkWithoutQuery(const std::string& url) { return url.substr(0, url.find('?')); }

}  // namespace client::deployservice
