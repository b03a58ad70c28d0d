/*
 * Checks the credentials cache through its public operations: the three kinds of miss, replacement
 * of a record, independence of a record already handed out, and saves running beside look-ups.
 * Most cases work on a cache of their own. The last one goes through the process-wide functions
 * and so leaves its record behind for the rest of the process.
 */
#include "client/auth/repo/credentials.hpp"

#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <vector>

namespace client::auth::repo {
namespace {

constexpr const char* kPrinter = "https://print.example:9164/printers/a";

TEST(CredentialsCacheTest, LookupMissesAndHits) {
  struct Case {
    const char* name;
    // A row may hold several saves; they are applied in order before the single look-up of
    // kPrinter.
    std::vector<std::array<const char*, 4>> saves;  // key, user, password, token
    kit::Error wantErr;
    PrintCredentials want;
  };
  PrintCredentials tokenOnly;
  tokenOnly.RememberedToken = "tok";
  PrintCredentials full;
  full.Username = "ann";
  full.Password = "pw";
  const Case cases[] = {
      {"nothing saved yet", {}, ErrNoCache, {}},
      {"saved for another printer", {{"https://other:9164/printers/b", "ann", "pw", ""}}, ErrNoCredentials, {}},
      {"user name alone", {{kPrinter, "ann", "", ""}}, ErrInvalidCredentials, {}},
      {"password alone", {{kPrinter, "", "pw", ""}}, ErrInvalidCredentials, {}},
      {"token alone is enough", {{kPrinter, "", "", "tok"}}, {}, tokenOnly},
      {"user name and password", {{kPrinter, "ann", "pw", ""}}, {}, full},
      {"the second save replaces the first", {{kPrinter, "bob", "old", "t"}, {kPrinter, "ann", "pw", ""}}, {}, full},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CredentialsCache cache;
    for (const auto& s : c.saves) cache.SavePrinterCredentials(s[0], s[1], s[2], s[3]);
    auto got = cache.GetPrinterCredentials(kPrinter);
    // A default-constructed error tests false, so rows with {} as wantErr go on to compare the
    // whole record, token included.
    if (c.wantErr) {
      EXPECT_TRUE(got.err.Is(c.wantErr)) << got.err.Text();
      continue;
    }
    ASSERT_FALSE(got.err) << got.err.Text();
    EXPECT_EQ(got.value, c.want);
  }
  EXPECT_EQ(ErrNoCache.Text(), "no cache of credentials");
  EXPECT_EQ(ErrNoCredentials.Text(), "no cached credentials available for printer");
  EXPECT_EQ(ErrInvalidCredentials.Text(), "cached credentials are invalid");
}

TEST(CredentialsCacheTest, RecordHandedOutStaysAsItWas) {
  CredentialsCache cache;
  cache.SavePrinterCredentials(kPrinter, "ann", "pw", "");
  // The result must hold a copy: the save on the next line replaces the map's record under the
  // same key.
  auto first = cache.GetPrinterCredentials(kPrinter);
  cache.SavePrinterCredentials(kPrinter, "bob", "pw2", "tok");
  EXPECT_EQ(first.value.Username, "ann");
  EXPECT_EQ(cache.GetPrinterCredentials(kPrinter).value.Username, "bob");
}

// Look-ups run beside saves; under TSan this shows the locking.
TEST(CredentialsCacheTest, ConcurrentSavesAndLookups) {
  CredentialsCache cache;
  std::vector<std::jthread> tasks;
  // Threads 0 and 2 save, threads 1 and 3 look up, all under one key, so they contend for the same
  // record.
  for (int t = 0; t < 4; t++) {
    tasks.emplace_back([&cache, t] {
      for (int i = 0; i < 200; i++) {
        if (t % 2 == 0) {
          cache.SavePrinterCredentials(kPrinter, "ann", "pw", std::to_string(i));
        } else {
          auto got = cache.GetPrinterCredentials(kPrinter);
          // A look-up may run before the first save and then gets an error, which is no failure
          // here. Once a record exists its user name is "ann", whichever thread saved it.
          if (!got.err) {
            EXPECT_EQ(got.value.Username, "ann");
          }
        }
      }
    });
  }
  // Destroying a jthread joins it, so all saves are done before the final look-up, which must then
  // succeed.
  tasks.clear();
  EXPECT_FALSE(cache.GetPrinterCredentials(kPrinter).err);
}

TEST(CredentialsCacheTest, ProcessWideFunctionsShareOneCache) {
  SavePrinterCredentials("https://shared:9164/printers/x", "", "", "tok");
  EXPECT_EQ(DefaultCache().GetPrinterCredentials("https://shared:9164/printers/x").value.RememberedToken, "tok");
  EXPECT_EQ(GetPrinterCredentials("https://shared:9164/printers/x").value.RememberedToken, "tok");
}

}  // namespace
}  // namespace client::auth::repo
