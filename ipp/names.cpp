/*
 * Turns numeric IPP codes into text and picks the fields that identify a request in log lines. The
 * tables are function-local static maps that every call returns by reference, so nothing has to be
 * set up first. A describe function takes its code, fetches the text through lookupName and passes
 * number and text to one shared formatter. A code without a row therefore comes out as UNKNOWN and
 * never as an error. The Request and Response methods at the end use the same lookup but return
 * the text without its number.
 */
#include "ipp/names.hpp"

#include "ipp/uri.hpp"
#include "kit/base/format.hpp"

namespace ipp {

// The text is the identifier of the matching constant in names.hpp, so a new constant needs a row
// here as well. The table is narrower than statusDescription: 0x0280, 0x0416, 0x0417 and 0x049C to
// 0x049F have a description there but no name here.
const NameTable& statusName() {
  // A local static is initialised once, on the first call, and the language makes that safe
  // between threads; afterwards the map is const. Its views point at string literals, which live
  // as long as the program. A repeated key would be dropped without a diagnostic, which is why the
  // tests count the rows.
  static const NameTable table = {
      {0x0000, "StatusOk"},
      {0x0001, "StatusOkIgnoredOrSubstituted"},
      {0x0002, "StatusOkConflicting"},
      {0x0003, "StatusOkIgnoredSubscriptions"},
      {0x0004, "StatusOkIgnoredNotifications"},
      {0x0005, "StatusOkTooManyEvents"},
      {0x0006, "StatusOkButCancelSubscription"},
      {0x0007, "StatusOkEventsComplete"},
      {0x0200, "StatusRedirectionOtherSite"},
      {0x0400, "StatusErrorBadRequest"},
      {0x0401, "StatusErrorForbidden"},
      {0x0402, "StatusErrorNotAuthenticated"},
      {0x0403, "StatusErrorNotAuthorized"},
      {0x0404, "StatusErrorNotPossible"},
      {0x0405, "StatusErrorTimeout"},
      {0x0406, "StatusErrorNotFound"},
      {0x0407, "StatusErrorGone"},
      {0x0408, "StatusErrorRequestEntity"},
      {0x0409, "StatusErrorRequestValue"},
      {0x040A, "StatusErrorDocumentFormatNotSupported"},
      {0x040B, "StatusErrorAttributesOrValues"},
      {0x040C, "StatusErrorURIScheme"},
      {0x040D, "StatusErrorCharset"},
      {0x040E, "StatusErrorConflicting"},
      {0x040F, "StatusErrorCompressionNotSupported"},
      {0x0410, "StatusErrorCompressionError"},
      {0x0411, "StatusErrorDocumentFormatError"},
      {0x0412, "StatusErrorDocumentAccess"},
      {0x0413, "StatusErrorAttributesNotSettable"},
      {0x0414, "StatusErrorIgnoredAllSubscriptions"},
      {0x0415, "StatusErrorTooManySubscriptions"},
      {0x0418, "StatusErrorDocumentPassword"},
      {0x0419, "StatusErrorDocumentPermission"},
      {0x041A, "StatusErrorDocumentSecurity"},
      {0x041B, "StatusErrorDocumentUnprintable"},
      {0x041C, "StatusErrorAccountInfoNeeded"},
      {0x041D, "StatusErrorAccountClosed"},
      {0x041E, "StatusErrorAccountLimitReached"},
      {0x041F, "StatusErrorAccountAuthorizationFailed"},
      {0x0420, "StatusErrorNotFetchable"},
      {0x0500, "StatusErrorInternal"},
      {0x0501, "StatusErrorOperationNotSupported"},
      {0x0502, "StatusErrorServiceUnavailable"},
      {0x0503, "StatusErrorVersionNotSupported"},
      {0x0504, "StatusErrorDevice"},
      {0x0505, "StatusErrorTemporary"},
      {0x0506, "StatusErrorNotAcceptingJobs"},
      {0x0507, "StatusErrorBusy"},
      {0x0508, "StatusErrorJobCanceled"},
      {0x0509, "StatusErrorMultipleJobsNotSupported"},
      {0x050A, "StatusErrorPrinterIsDeactivated"},
      {0x050B, "StatusErrorTooManyJobs"},
      {0x050C, "StatusErrorTooManyDocuments"},
      {0x1000, "StatusErrorCupsAuthenticationCanceled"},
      {0x1001, "StatusErrorCupsPki"},
      {0x1002, "StatusErrorCupsUpgradeRequired"},
  };
  return table;
}

// Markers such as "@private@" are part of the text and appear in the output of statusDescribe. The
// tests compare 0x049D and 0x0501 letter for letter, so changing the spelling of a row changes log
// texts and can fail DescribeForms.
const NameTable& statusDescription() {
  static const NameTable table = {
      {0x0000, "successful-ok"},
      {0x0001, "successful-ok-ignored-or-substituted-attributes"},
      {0x0002, "successful-ok-conflicting-attributes"},
      {0x0003, "successful-ok-ignored-subscriptions"},
      {0x0004, "successful-ok-ignored-notifications @private@"},
      {0x0005, "successful-ok-too-many-events"},
      {0x0006, "successful-ok-but-cancel-subscription @private@"},
      {0x0007, "successful-ok-events-complete"},
      {0x0200, "redirection-other-site @private@"},
      {0x0280, "cups-see-other"},
      {0x0400, "client-error-bad-request"},
      {0x0401, "client-error-forbidden"},
      {0x0402, "client-error-not-authenticated"},
      {0x0403, "client-error-not-authorized"},
      {0x0404, "client-error-not-possible"},
      {0x0405, "client-error-timeout"},
      {0x0406, "client-error-not-found"},
      {0x0407, "client-error-gone"},
      {0x0408, "client-error-request-entity-too-large"},
      {0x0409, "client-error-request-value-too-long"},
      {0x040A, "client-error-document-format-not-supported"},
      {0x040B, "client-error-attributes-or-values-not-supported"},
      {0x040C, "client-error-uri-scheme-not-supported"},
      {0x040D, "client-error-charset-not-supported"},
      {0x040E, "client-error-conflicting-attributes"},
      {0x040F, "client-error-compression-not-supported"},
      {0x0410, "client-error-compression-error"},
      {0x0411, "client-error-document-format-error"},
      {0x0412, "client-error-document-access-error"},
      {0x0413, "client-error-attributes-not-settable"},
      {0x0414, "client-error-ignored-all-subscriptions"},
      {0x0415, "client-error-too-many-subscriptions"},
      {0x0416, "client-error-ignored-all-notifications @private@"},
      {0x0417, "client-error-print-support-file-not-found @private@"},
      {0x0418, "client-error-document-password-error"},
      {0x0419, "client-error-document-permission-error"},
      {0x041A, "client-error-document-security-error"},
      {0x041B, "client-error-document-unprintable-error"},
      {0x041C, "client-error-account-info-needed"},
      {0x041D, "client-error-account-closed"},
      {0x041E, "client-error-account-limit-reached"},
      {0x041F, "client-error-account-authorization-failed"},
      {0x0420, "client-error-not-fetchable"},
      {0x049C, "cups-error-account-info-needed @deprecated@"},
      {0x049D, "cups-error-account-closed @deprecate@"},
      {0x049E, "cups-error-account-limit-reached @deprecated@"},
      {0x049F, "cups-error-account-authorization-failed @deprecated@"},
      {0x0500, "server-error-internal-error"},
      {0x0501, "server-error-Operation-not-supported"},
      {0x0502, "server-error-service-unavailable"},
      {0x0503, "server-error-version-not-supported"},
      {0x0504, "server-error-device-error"},
      {0x0505, "server-error-temporary-error"},
      {0x0506, "server-error-not-accepting-jobs"},
      {0x0507, "server-error-busy"},
      {0x0508, "server-error-job-canceled"},
      {0x0509, "server-error-multiple-document-jobs-not-supported"},
      {0x050A, "server-error-printer-is-deactivated"},
      {0x050B, "server-error-too-many-jobs"},
      {0x050C, "server-error-too-many-documents"},
      {0x1000, "cups-authentication-canceled - Authentication canceled by user @since CUPS 1.5/OS X 10.7@"},
      {0x1001, "cups-pki-error - Error negotiating a secure connection @since CUPS 1.5/OS X 10.7@"},
      {0x1002, "cups-upgrade-required - TLS upgrade required"},
  };
  return table;
}

// The numbering has holes: 0x000F and 0x0032 have no row, and nothing lies between 0x004A and the
// CUPS block that starts at 0x4001. A row supplies text and says nothing about whether a handler
// carries out the operation.
const NameTable& opDescription() {
  static const NameTable table = {
      {0x0002, "Print-Job"},
      {0x0003, "Print-URI"},
      {0x0004, "Validate-Job"},
      {0x0005, "Create-Job"},
      {0x0006, "Send-Document"},
      {0x0007, "Send-URI"},
      {0x0008, "Cancel-Job"},
      {0x0009, "Get-Job-Attributes"},
      {0x000A, "Get-Jobs"},
      {0x000B, "Get-Printer-Attributes"},
      {0x000C, "Hold-Job"},
      {0x000D, "Release-Job"},
      {0x000E, "Restart-Job"},
      {0x0010, "Pause-Printer"},
      {0x0011, "Resume-Printer"},
      {0x0012, "Purge-Jobs"},
      {0x0013, "Set-Printer-Attributes"},
      {0x0014, "Set-Job-Attributes"},
      {0x0015, "Get-Printer-Supported-Values"},
      {0x0016, "Create-Printer-Subscriptions"},
      {0x0017, "Create-Job-Subscriptions"},
      {0x0018, "Get-Subscription-Attributes"},
      {0x0019, "Get-Subscriptions"},
      {0x001A, "Renew-Subscription"},
      {0x001B, "Cancel-Subscription"},
      {0x001C, "Get-Notifications"},
      {0x001D, "(Send-Notifications)"},
      {0x001E, "(Get-Resource-Attributes)"},
      {0x001F, "(Get-Resource-Data)"},
      {0x0020, "(Get-Resources)"},
      {0x0021, "(Get-Printer-Support-Files)"},
      {0x0022, "Enable-Printer"},
      {0x0023, "Disable-Printer"},
      {0x0024, "Pause-Printer-After-Current-Job"},
      {0x0025, "Hold-New-Jobs"},
      {0x0026, "Release-Held-New-Jobs"},
      {0x0027, "Deactivate-Printer"},
      {0x0028, "Activate-Printer"},
      {0x0029, "Restart-Printer"},
      {0x002A, "Shutdown-Printer"},
      {0x002B, "Startup-Printer"},
      {0x002C, "Reprocess-Job"},
      {0x002D, "Cancel-Current-Job"},
      {0x002E, "Suspend-Current-Job"},
      {0x002F, "Resume-Job"},
      {0x0030, "Promote-Job"},
      {0x0031, "Schedule-Job-After"},
      {0x0033, "Cancel-Document"},
      {0x0034, "Get-Document-Attributes"},
      {0x0035, "Get-Documents"},
      {0x0036, "Delete-Document"},
      {0x0037, "Set-Document-Attributes"},
      {0x0038, "Cancel-Jobs"},
      {0x0039, "Cancel-My-Jobs"},
      {0x003A, "Resubmit-Job"},
      {0x003B, "Close-Job"},
      {0x003C, "Identify-Printer"},
      {0x003D, "Validate-Document"},
      {0x003E, "Send-Hardcopy-Document"},
      {0x003F, "Acknowledge-Document"},
      {0x0040, "Acknowledge-Identify-Printer"},
      {0x0041, "Acknowledge-Job"},
      {0x0042, "Fetch-Document"},
      {0x0043, "Fetch-Job"},
      {0x0044, "Get-Output-Device-Attributes"},
      {0x0045, "Update-Active-Jobs"},
      {0x0046, "Deregister-Output-Device"},
      {0x0047, "Update-Document-Status"},
      {0x0048, "Update-Job-Status"},
      {0x0049, "Update-Output-Device-Attributes"},
      {0x004A, "Get-Next-Document-Data"},
      {0x4001, "CUPS-Get-Default"},
      {0x4002, "CUPS-Get-Printers"},
      {0x4003, "CUPS-Add-Modify-Printer"},
      {0x4004, "CUPS-Delete-Printer"},
      {0x4005, "CUPS-Get-Classes"},
      {0x4006, "CUPS-Add-Modify-Class"},
      {0x4007, "CUPS-Delete-Class"},
      {0x4008, "CUPS-Accept-Jobs"},
      {0x4009, "CUPS-Reject-Jobs"},
      {0x400A, "CUPS-Set-Default"},
      {0x400B, "CUPS-Get-Devices"},
      {0x400C, "CUPS-Get-PPDs"},
      {0x400D, "CUPS-Move-Job"},
      {0x400E, "CUPS-Authenticate-Job"},
      {0x400F, "CUPS-Get-PPD"},
  };
  return table;
}

// Keys start at 3, so a zero state reads UNKNOWN. The states 7 to 9 are those that isFinalState in
// operations.cpp treats as ended; 6, processing-stopped, is not among them.
const NameTable& jobStateDescription() {
  static const NameTable table = {
      {3, "pending"},  {4, "pending-held"}, {5, "processing"}, {6, "processing-stopped"},
      {7, "canceled"}, {8, "aborted"},      {9, "completed"},
  };
  return table;
}

// Shares its keys with the job states but not their meaning: 5 is "stopped" here and "processing"
// for a job, so a state must be looked up in the table of its own kind.
const NameTable& printerStateDescription() {
  static const NameTable table = {{3, "idle"}, {4, "processing"}, {5, "stopped"}};
  return table;
}

// Units of a printer resolution: dots per inch and dots per centimetre. Unlike the operation and
// state tables it has no describe function here, so its text is read from the map or through
// lookupName.
const NameTable& resDescription() {
  static const NameTable table = {{3, "dpi"}, {4, "dpcm"}};
  return table;
}

// Uses find because the table is const and a miss must not add a row. The result is a view and not
// a copy: it stays valid for these tables because their texts are literals, but a table filled
// with views of temporary strings would leave it dangling.
std::string_view lookupName(const NameTable& table, int32_t code) {
  auto it = table.find(code);
  return it == table.end() ? std::string_view("UNKNOWN") : it->second;
}

// Compares the whole "Major.Minor" text with the list and not a numeric range. So {2, 1} becomes
// "2.1" and matches, while {1, 2} is refused although it lies between 1.1 and 2.0, and {-1, 0}
// becomes "-1.0" and matches nothing.
bool isSupportedVersion(VersionNumber v) {
  std::string text = kit::Sprintf("%d.%d", v.Major, v.Minor);
  for (auto s : SupportedVersions)
    if (s == text) return true;
  return false;
}

namespace {

// The width in %02X is a minimum: 0x0B prints as 0B, while 0x0400 prints as 400 and 0x400F as
// 400F. The parameter is unsigned so that a negative state shows its bit pattern and not a minus
// sign.
std::string describe(uint32_t code, std::string_view name) { return kit::Sprintf("<0x%02X:%s>", code, name); }

}  // namespace

// The same 16-bit value is printed and looked up, so number and text cannot disagree. The unsigned
// cast also keeps a code with its top bit set from being sign-extended into a negative map key.
std::string statusDescribe(Status code) {
  return describe(static_cast<uint16_t>(code), lookupName(statusDescription(), static_cast<uint16_t>(code)));
}

// For -1 the cast gives 0xFFFF, which has no row, so the result is "<0xFFFF:UNKNOWN>"; without it
// the number would fill all 32 bits.
std::string opDescribe(Operation code) {
  return describe(static_cast<uint16_t>(code), lookupName(opDescription(), static_cast<uint16_t>(code)));
}

// States are 32 bits wide and are not narrowed. The lookup uses the signed value and the output
// the unsigned one, so -1 finds no row and prints as "<0xFFFFFFFF:UNKNOWN>".
std::string jobStateDescribe(int32_t state) {
  return describe(static_cast<uint32_t>(state), lookupName(jobStateDescription(), state));
}

std::string printerStateDescribe(int32_t state) {
  return describe(static_cast<uint32_t>(state), lookupName(printerStateDescription(), state));
}

// Copies the view into a string that the caller owns. The number is left out, so two operations
// without a row look alike; opDescribe keeps them apart.
std::string Request::GetIPPOperationDescription() const {
  return std::string(lookupName(opDescription(), static_cast<uint16_t>(OperationID)));
}

// Reads statusName and not statusDescription, so 0x0400 gives "StatusErrorBadRequest". A code that
// has just a description, such as 0x0280, gives UNKNOWN here although statusDescribe has a text
// for it.
std::string Response::GetIPPStatusName() const {
  return std::string(lookupName(statusName(), static_cast<uint16_t>(StatusCode)));
}

// Optional fields are left out when they hold nothing, so a missing key in a log line means the
// request did not carry that value.
kit::ztlog::Fields Request::logFields() const {
  kit::ztlog::Fields f;
  // Written without a test, so a request whose id is still zero logs "requestID":0.
  f["requestID"] = RequestID;
  // The HTTP side can be null, as in a request built without a connection, and has to be tested
  // before its URI is read.
  if (HTTPRequest) f["requestURI"] = HTTPRequest->RequestURI;
  if (!IP.empty()) f["clientIP"] = IP;
  if (!ClientType.empty()) f["clientType"] = ClientType;
  if (auto id = getReqJobID(*this)) f["jobID"] = *id;
  return f;
}

}  // namespace ipp
