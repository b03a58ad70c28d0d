/*
 * Checks the name mapping and the ports table against fixed expectations, without a CUPS
 * scheduler. The name tests run tables of cases through the functions in both directions, from
 * Windows name to queue and back. The ports test works in a temporary folder of its own and builds
 * on its own steps: the port added early is what the later lookup and the refused change are
 * checked against.
 */
#include "kit/print/winprint/standin/state.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace kit::print::winprint::standin {
namespace {

TEST(QueueName, MapsWhatCUPSRefusesAndFindsTheWindowsNameAgain) {
  struct Case {
    std::string windows, queue, legacy;
  };
  // Each row gives the Windows name, its current queue name and its legacy one. Between them the
  // rows cover blanks, a tab, DEL, "%", a leading "-" and a two-byte character, which the current
  // form keeps and the legacy form escapes byte by byte.
  const Case cases[] = {
      {"Office", "Office", "Office"},
      {"Library [Floor 2](Nimbra)", "Library_[Floor_2](Nimbra)", "Library%20[Floor%202](Nimbra)"},
      {"\\\\srv\\q#1", "__srv_q_1", "%5C%5Csrv%5Cq%231"},
      {"50% a/b@c?'\"", "50%_a_b_c___", "50%25%20a%2Fb%40c%3F%27%22"},
      {"Caf\xc3\xa9\tB\x7f", "Caf\xc3\xa9_B_", "Caf%C3%A9%09B%7F"},
      {"-x all", "_x_all", "%2Dx%20all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.windows);
    EXPECT_EQ(QueueName(c.windows), c.queue);
    EXPECT_EQ(LegacyQueueName(c.windows), c.legacy);
    // The queue keeps the Windows name as its printer-info; both forms find it.
    EXPECT_EQ(WindowsNameOf(c.queue, c.windows), c.windows);
    EXPECT_EQ(WindowsNameOf(c.legacy, c.windows), c.windows);
  }
  // CUPS ignores ASCII letter case in queue names.
  EXPECT_EQ(WindowsNameOf("OFFICE_1", "office 1"), "office 1");
  // A queue made by hand, or whose info is a description, goes by its own name.
  EXPECT_EQ(WindowsNameOf("Office_1", "Office 2"), "Office_1");
  // Without a printer-info there is nothing to map back, so the queue's own name is the answer.
  EXPECT_EQ(WindowsNameOf("Office_1", ""), "Office_1");
  // The current form has to come first; a name that both forms spell alike is listed once, so that
  // it is not asked for twice.
  EXPECT_EQ(QueueCandidates("A B"), (std::vector<std::string>{"A_B", "A%20B"}));
  EXPECT_EQ(QueueCandidates("AB"), (std::vector<std::string>{"AB"}));
}

TEST(QueueName, RefusesNamesNoQueueCanHold) {
  struct Case {
    std::string name;
    std::string err;  // "" for a name that is taken
  };
  // 127 and 128 bytes stand on either side of the limit. The second row is only 84 bytes long, so
  // its error can come from the encoding check alone.
  const Case cases[] = {
      {std::string(127, 'a'), ""},
      {std::string(42, 'a') + std::string(42, '\xe2') , "the printer name is not valid UTF-8"},
      {std::string(128, 'a'), "the printer name is 128 bytes long; a CUPS queue name takes at most 127 bytes"},
      {std::string(300, 'x'), "the printer name is 300 bytes long; a CUPS queue name takes at most 127 bytes"},
      // 64 two-byte characters: 128 bytes.
      {[] {
         std::string s;
         for (int i = 0; i < 64; ++i) s += "\xc3\xa9";
         return s;
       }(),
       "the printer name is 128 bytes long; a CUPS queue name takes at most 127 bytes"},
      {"Office\xff", "the printer name is not valid UTF-8"},
      {"\xc0\xaf" "etc", "the printer name is not valid UTF-8"},  // an overlong "/"
      {"\xed\xa0\x80" "x", "the printer name is not valid UTF-8"},  // a surrogate
      {"Caf\xc3", "the printer name is not valid UTF-8"},          // cut short
      {"", "the printer name is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = CheckedQueueName(c.name);
    // A name that is taken has an empty error text, so one comparison serves both outcomes.
    EXPECT_EQ(q.err.Text(), c.err);
    if (c.err.empty()) {
      EXPECT_EQ(q.value, QueueName(c.name));
    }
  }
}

TEST(Ports, TableBuiltinsAndDevices) {
  // The process id keeps runs at the same time apart; the removal clears what an earlier run with
  // the same id left.
  auto dir = (std::filesystem::temp_directory_path() / ("ports-" + std::to_string(::getpid()))).string();
  std::filesystem::remove_all(dir);
  // The folder does not exist yet: that has to read as no port, not as an error.
  auto none = FindPort(dir, "pd_x");
  ASSERT_FALSE(none.err);
  EXPECT_FALSE(none.value);
  // The built-in port is found without a table, and in another letter case.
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
  // Covers each branch that yields a URI. The folder is already absolute here, so the expected
  // path can be put together from it directly.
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
