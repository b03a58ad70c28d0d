/*
 * Pins how the parameters of a print job become JSON and log text, and how their credential
 * setters affect one another. A fully filled job from one helper feeds the exact-text, round-trip
 * and setter tests, which then change or blank single fields. Address tables feed the two methods
 * that take a printer's address apart, and the last tests cover validation and the server's
 * answer. The marker "AUTHORIZED" recurs throughout, because each check for a remembered token
 * must treat it like an empty one.
 */
#include "client/api/nimbra/jobparams.hpp"

#include <gtest/gtest.h>

#include "kit/jsonutil/jsonutil.hpp"

namespace client::api::nimbra {
namespace {

using kit::jsonutil::Dump;

// Fills every field with a non-empty value, so a key dropped on writing or reading breaks a
// comparison. It holds a username, a sign-in token and a remembered token at once, a mix that
// shows which one wins and which ones a setter clears.
JobParams FullParams() {
  JobParams p;
  p.ID = "42";
  p.PrinterName = "https://srv:9164/printers/Office%20A";
  p.DocumentName = "report.pdf";
  p.Duplex = "LONG_EDGE";
  p.Color = "STANDARD_COLOR";
  p.Copies = "2";
  p.MediaSize = "ISO_A4";
  p.MediaHeightMicrons = "297000";
  p.MediaWidthMicrons = "210000";
  p.PageRange = "1-3";
  p.ContentType = "application/pdf";
  p.Credentials.Username = "alice";
  p.Credentials.Password = "s3cret";
  p.Credentials.Provider = "google";
  p.Credentials.UserID = "uid";
  p.Credentials.Token = "tok";
  p.Remember = "true";
  p.RememberedToken = "remembered";
  return p;
}

// Compares whole texts, so key order counts as much as content. Empty fields are written as ""
// rather than left out, and the five credential keys share one flat object under "credentials",
// although they come from two base structs.
TEST(JobParamsJSON, EveryKeyInOrderEmptyOnesIncluded) {
  EXPECT_EQ(Dump(ToJSON(JobParams{})),
            R"({"id":"","printerName":"","documentName":"","duplex":"","color":"","copies":"","mediaSize":"",)"
            R"("mediaHeightMicrons":"","mediaWidthMicrons":"","pageRange":"","contentType":"",)"
            R"("credentials":{"username":"","password":"","provider":"","userID":"","token":""},)"
            R"("remember":"","rememberedToken":""})");
  EXPECT_EQ(Dump(ToJSON(FullParams())),
            R"({"id":"42","printerName":"https://srv:9164/printers/Office%20A","documentName":"report.pdf",)"
            R"("duplex":"LONG_EDGE","color":"STANDARD_COLOR","copies":"2","mediaSize":"ISO_A4",)"
            R"("mediaHeightMicrons":"297000","mediaWidthMicrons":"210000","pageRange":"1-3",)"
            R"("contentType":"application/pdf","credentials":{"username":"alice","password":"s3cret",)"
            R"("provider":"google","userID":"uid","token":"tok"},"remember":"true","rememberedToken":"remembered"})");
}

TEST(JobParamsJSON, JobDetailsNestsParamsAndRoundTrips) {
  // The size 1234567890123 needs more than 32 bits, so narrowing it anywhere on the way out or
  // back would fail the final comparison.
  JobDetails d{"1.2.3", "ptok", FullParams(), 1234567890123};
  std::string text = Dump(ToJSON(d));
  EXPECT_TRUE(text.starts_with(R"({"clientVersion":"1.2.3","printToken":"ptok","params":{"id":"42",)")) << text;
  EXPECT_TRUE(text.ends_with(R"("rememberedToken":"remembered"},"fileSize":1234567890123})")) << text;
  JobDetails back;
  // The returned error is true on failure, so this stops the test before a half-read value is
  // compared.
  ASSERT_FALSE(kit::jsonutil::Unmarshal(text, back));
  EXPECT_EQ(back, d);
}

TEST(JobParamsJSON, DocumentNameThatIsNotUTF8StillEncodes) {
  JobParams p;
  // The byte 0xFF can't occur in UTF-8. Encoding must neither fail nor drop it but write U+FFFD,
  // the bytes EF BF BD. The space after the escape also ends it; a hex digit there would be read
  // as part of it.
  p.DocumentName = "bad\xff name";
  EXPECT_NE(Dump(ToJSON(p)).find("bad\xef\xbf\xbd name"), std::string::npos);
}

TEST(JobParams, StringShowsAuthenticationKindAndNeverASecret) {
  struct Case {
    const char* name;
    JobParams params;
    std::string want;
  };
  // Username, sign-in token and remembered token are all set here, and the expected text says
  // "token": the remembered one takes precedence.
  JobParams token = FullParams();
  JobParams userPass = FullParams();
  // With the marker in place of a real token, the same job falls through to "username-password",
  // even though its sign-in token is still filled.
  userPass.RememberedToken = "AUTHORIZED";
  JobParams none;
  none.ID = "7";
  none.RememberedToken = "AUTHORIZED";
  // Only the height is set, so neither media size is printed. Color appears even when empty,
  // whereas an empty Duplex, Copies or MediaSize is left out.
  JobParams oneMedia;
  oneMedia.Color = "";
  oneMedia.Copies = "1";
  oneMedia.MediaHeightMicrons = "297000";
  const Case cases[] = {
      {"token", token,
       "JobParams{ID=42, Printer=https://srv:9164/printers/Office%20A, Document=report.pdf, Authentication=token, "
       "Metadata={Color=STANDARD_COLOR, Duplex=LONG_EDGE, Copies=2, MediaSize=ISO_A4, MediaHeightMicrons=297000, "
       "MediaWidthMicrons=210000}}"},
      {"authorized counts as no token", userPass,
       "JobParams{ID=42, Printer=https://srv:9164/printers/Office%20A, Document=report.pdf, "
       "Authentication=username-password, Metadata={Color=STANDARD_COLOR, Duplex=LONG_EDGE, Copies=2, "
       "MediaSize=ISO_A4, MediaHeightMicrons=297000, MediaWidthMicrons=210000}}"},
      {"none", none, "JobParams{ID=7, Printer=, Document=, Authentication=none, Metadata={Color=}}"},
      {"media needs both sizes", oneMedia,
       "JobParams{ID=, Printer=, Document=, Authentication=none, Metadata={Color=, Copies=1}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string s = c.params.String();
    EXPECT_EQ(s, c.want);
    // The brace in "tok}" matters: plain "tok" would match the harmless word "token" in the first
    // case's expected text.
    for (const char* secret : {"s3cret", "remembered", "tok}", "uid"}) EXPECT_EQ(s.find(secret), std::string::npos);
  }
}

TEST(JobParams, PrinterNameOnlyAndServerURL) {
  struct Case {
    const char* printerName;
    std::string nameOnly;
    std::optional<std::string> server;
  };
  // The name is the single path piece after a leading "/printers/", decoded, so "Office%20A" gives
  // "Office A" and "a/printers/b" gives "a". Query, fragment and user info are dropped. A
  // different path loses only the name, while an unclosed bracket or the bad escape "%zz" makes
  // the whole address unparsable, which takes the server away too.
  const Case cases[] = {
      {"https://srv:9164/printers/Office%20A", "Office A", "https://srv:9164"},
      {"https://srv:9164/other/Office", "", "https://srv:9164"},
      {"https://srv/printers/a/printers/b", "a", "https://srv"},
      {"https://srv:9164/printers/x?q=1#frag", "x", "https://srv:9164"},
      {"https://user:pw@srv:9164/printers/x", "x", "https://srv:9164"},
      {"http://[::1:9164/printers/x", "", std::nullopt},
      {"https://srv/printers/%zz", "", std::nullopt},
      // hosts that begin with a dotted IPv4 address
      {"https://192.168.1.10.nip.io:9164/printers/Lab", "Lab", "https://192.168.1.10.nip.io:9164"},
      {"https://10.0.0.1q:9164/printers/Lab", "Lab", "https://10.0.0.1q:9164"},
      {"https://10.0.0.1q/printers/Lab", "Lab", "https://10.0.0.1q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printerName);
    JobParams p;
    p.PrinterName = c.printerName;
    EXPECT_EQ(p.PrinterNameOnly(), c.nameOnly);
    EXPECT_EQ(p.ServerURL(), c.server);
  }
}

// The steps share one object, so each expectation depends on the calls before it. A username and a
// remembered token displace each other, and a new sign-in token clears the remembered one, but
// neither of the other two setters touches the sign-in token.
TEST(JobParams, SettersReplaceTheOtherCredentials) {
  JobParams p = FullParams();
  p.SetUsernamePassword("bob", "pw");
  EXPECT_TRUE(p.HasUsernamePassword());
  EXPECT_FALSE(p.HasRememberedToken());
  EXPECT_EQ(p.RememberedToken, "");
  EXPECT_TRUE(p.IsSignInWithGoogle());  // the sign-in token is kept

  p.SetRememberedToken("t1");
  EXPECT_TRUE(p.HasRememberedToken());
  EXPECT_FALSE(p.HasUsernamePassword());
  EXPECT_EQ(p.UsernamePassword(), (nimbra::UsernamePassword{"", ""}));
  EXPECT_TRUE(p.HasSignInToken());

  p.SetSignInToken("microsoft", "u2", "t2");
  EXPECT_EQ(p.SignInToken(), (nimbra::SignInToken{"microsoft", "u2", "t2"}));
  EXPECT_EQ(p.RememberedToken, "");
  EXPECT_TRUE(p.IsSignInWithMicrosoft());
  EXPECT_FALSE(p.IsSignInWithGoogle());

  p.SetSignInToken("Google", "u3", "t3");
  EXPECT_FALSE(p.IsSignInWithGoogle());  // the provider must match exactly
  // A provider and a token aren't enough: without a user ID the sign-in token doesn't count as
  // present.
  p.SetSignInToken("google", "", "t3");
  EXPECT_FALSE(p.HasSignInToken());

  p.SetRememberedToken("AUTHORIZED");
  EXPECT_FALSE(p.HasRememberedToken());

  // Still "true" from the helper: none of the setters above resets the request for a remembered
  // token.
  EXPECT_EQ(p.Remember, "true");
  JobParams fresh;
  fresh.RequestRememberMeToken();
  EXPECT_EQ(fresh.Remember, "true");
}

// With both fields missing, only the job ID is reported, and setting the printer name doesn't
// change that.
TEST(JobParams, ValidateReportsTheJobIDFirst) {
  JobParams p;
  EXPECT_EQ(p.Validate().Text(), "missing job ID");
  p.PrinterName = "https://srv/printers/x";
  EXPECT_EQ(p.Validate().Text(), "missing job ID");
  p = {};
  p.ID = "1";
  EXPECT_EQ(p.Validate().Text(), "missing printer name");
  // "x" is no address, yet it passes: validation asks for a non-empty name and leaves parsing to
  // the methods that need the parts.
  p.PrinterName = "x";
  EXPECT_FALSE(p.Validate());
}

// Token() returns "" for the marker although the field holds it, so a caller can't store or resend
// "AUTHORIZED" as if it were a token.
TEST(JobResponse, AuthorizedIsNoToken) {
  EXPECT_FALSE((JobResponse{"1", ""}).HasToken());
  EXPECT_FALSE((JobResponse{"1", "AUTHORIZED"}).HasToken());
  EXPECT_EQ((JobResponse{"1", "AUTHORIZED"}).Token(), "");
  EXPECT_TRUE((JobResponse{"1", "abc"}).HasToken());
  EXPECT_EQ((JobResponse{"1", "abc"}).Token(), "abc");
}

}  // namespace
}  // namespace client::api::nimbra
