#include "kit/print/winprint/standin/state.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace kit::print::winprint::standin {
namespace {

TEST(QueueName, EscapesWhatCUPSRefusesAndComesBack) {
  struct Case {
    std::string windows, queue;
  };
  const Case cases[] = {
      {"Office", "Office"},
      {"Library [Floor 2](Nimbra)", "Library%20[Floor%202](Nimbra)"},
      {"\\\\srv\\q#1", "%5C%5Csrv%5Cq%231"},
      {"50% a/b@c?'\"", "50%25%20a%2Fb%40c%3F%27%22"},
      {"Caf\xc3\xa9", "Caf%C3%A9"},
      {"-x all", "%2Dx%20all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.windows);
    EXPECT_EQ(QueueName(c.windows), c.queue);
    EXPECT_EQ(WindowsName(c.queue), c.windows);
  }
  EXPECT_EQ(WindowsName("a%2"), "a%2");
  EXPECT_EQ(WindowsName("a%zz"), "a%zz");
}

TEST(Ports, TableBuiltinsAndDevices) {
  auto dir = (std::filesystem::temp_directory_path() / ("ports-" + std::to_string(::getpid()))).string();
  std::filesystem::remove_all(dir);
  auto none = FindPort(dir, "pd_x");
  ASSERT_FALSE(none.err);
  EXPECT_FALSE(none.value);
  auto nul = FindPort(dir, "NUL:");
  ASSERT_TRUE(nul.value);
  EXPECT_EQ(nul.value->protocol, "local");

  PortRecord raw{.name = "pd_Office", .protocol = "raw", .host = "10.0.0.5", .number = 9100};
  ASSERT_FALSE(UpdatePorts(dir, [&](std::vector<PortRecord>& ports) {
    ports.push_back(raw);
    return Error();
  }));
  auto found = FindPort(dir, "PD_office");
  ASSERT_TRUE(found.value);
  EXPECT_EQ(*found.value, raw);
  // A refused change leaves the table as it was.
  EXPECT_TRUE(UpdatePorts(dir, [](std::vector<PortRecord>& ports) {
    ports.clear();
    return Error::New("no");
  }));
  EXPECT_EQ(ReadPorts(dir).value.size(), 1u);

  struct Case {
    PortRecord port;
    std::string uri;
  };
  const Case cases[] = {
      {raw, "socket://10.0.0.5:9100"},
      {{.name = "z", .protocol = "ztraw", .host = "h", .number = 9}, "socket://h:9"},
      {{.name = "l", .protocol = "lpr", .host = "h", .number = 515, .queue = "q"}, "lpd://h:515/q"},
      {{.name = "Nul", .protocol = "local"}, "file:///dev/null"},
      {{.name = "/tmp/out.prn", .protocol = "local"}, "file:///tmp/out.prn"},
      {{.name = "pd_A B", .protocol = "local"}, "file://" + dir + "/ports/pd_A%20B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port.name);
    EXPECT_EQ(DeviceURI(c.port, dir).value, c.uri);
  }
  EXPECT_TRUE(DeviceURI(PortRecord{.name = "x", .protocol = "raw"}, dir).err);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kit::print::winprint::standin
