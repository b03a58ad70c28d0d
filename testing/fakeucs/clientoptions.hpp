// Settings of a user context service client that talks to a FakeUCS within milliseconds.
#pragma once

#include <chrono>
#include <string>

#include "client/usercontextservice/usercontextservice.hpp"
#include "testing/fakeucs/fakeucs.hpp"

namespace testing_fakeucs {

// Millisecond pauses and back-off, the fake's token (with white space around
// it, which the header must not carry), and a launch that always fails.
// budget bounds the calls that find the fake down; answered calls take milliseconds.
inline client::usercontextservice::Options FastClientOptions(const FakeUCS& fake,
                                                             kit::Duration budget = std::chrono::seconds(5)) {
  client::usercontextservice::Options o;
  o.baseURL = fake.BaseURL();
  o.budget = budget;
  o.exchangeTimeout = std::chrono::seconds(5);
  o.waitSleep = std::chrono::milliseconds(1);
  o.connectLimit = std::chrono::milliseconds(500);
  o.stopPause = std::chrono::milliseconds(5);
  o.stopLimit = std::chrono::seconds(5);
  o.backoff = [](int) -> kit::Duration { return std::chrono::milliseconds(2); };
  o.masterToken = [] { return " " + std::string(TestToken) + "\n"; };
  o.launch = [] { return kit::Error::New("no launch in this test"); };
  return o;
}

}  // namespace testing_fakeucs
