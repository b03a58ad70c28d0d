// IPP names and log texts: status, operation and state tables, describe forms, versions.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "ipp/model.hpp"

namespace ipp {

// Status codes, named as in the status-name table.
inline constexpr Status StatusOk = 0x0000;
inline constexpr Status StatusOkIgnoredOrSubstituted = 0x0001;
inline constexpr Status StatusOkConflicting = 0x0002;
// Still a success, but numerically above StatusOkConflicting. ValidateJob answers IPP/1.0 clients
// with it for that reason, so it cannot be swapped for a lower success code.
inline constexpr Status StatusOkIgnoredSubscriptions = 0x0003;
inline constexpr Status StatusOkIgnoredNotifications = 0x0004;
inline constexpr Status StatusOkTooManyEvents = 0x0005;
inline constexpr Status StatusOkButCancelSubscription = 0x0006;
inline constexpr Status StatusOkEventsComplete = 0x0007;
// The high byte gives the class of a status: 0x00 success, 0x02 redirection, 0x04 client error,
// 0x05 server error. Just the low byte counts within a class.
inline constexpr Status StatusRedirectionOtherSite = 0x0200;
inline constexpr Status StatusErrorBadRequest = 0x0400;
inline constexpr Status StatusErrorForbidden = 0x0401;
inline constexpr Status StatusErrorNotAuthenticated = 0x0402;
inline constexpr Status StatusErrorNotAuthorized = 0x0403;
// CancelJob answers this for a job that has ended or is just being handed over, and SendDocument
// for one that was cancelled before its document came.
inline constexpr Status StatusErrorNotPossible = 0x0404;
inline constexpr Status StatusErrorTimeout = 0x0405;
// GetJobAttributes does not pass this on for a job it lacks, because CUPS's back end takes
// not-found for printed; jobNotHeld builds that answer. SendDocument and CancelJob do return it.
inline constexpr Status StatusErrorNotFound = 0x0406;
inline constexpr Status StatusErrorGone = 0x0407;
inline constexpr Status StatusErrorRequestEntity = 0x0408;
// The answer when a document could not be printed. The back end reads it as a failed job, so
// another error code here could change what happens to the job.
inline constexpr Status StatusErrorRequestValue = 0x0409;
inline constexpr Status StatusErrorDocumentFormatNotSupported = 0x040A;
inline constexpr Status StatusErrorAttributesOrValues = 0x040B;
inline constexpr Status StatusErrorURIScheme = 0x040C;
inline constexpr Status StatusErrorCharset = 0x040D;
inline constexpr Status StatusErrorConflicting = 0x040E;
inline constexpr Status StatusErrorCompressionNotSupported = 0x040F;
inline constexpr Status StatusErrorCompressionError = 0x0410;
inline constexpr Status StatusErrorDocumentFormatError = 0x0411;
inline constexpr Status StatusErrorDocumentAccess = 0x0412;
inline constexpr Status StatusErrorAttributesNotSettable = 0x0413;
inline constexpr Status StatusErrorIgnoredAllSubscriptions = 0x0414;
inline constexpr Status StatusErrorTooManySubscriptions = 0x0415;
// The constants skip 0x0416 and 0x0417, which have a description but no name.
inline constexpr Status StatusErrorDocumentPassword = 0x0418;
inline constexpr Status StatusErrorDocumentPermission = 0x0419;
inline constexpr Status StatusErrorDocumentSecurity = 0x041A;
inline constexpr Status StatusErrorDocumentUnprintable = 0x041B;
inline constexpr Status StatusErrorAccountInfoNeeded = 0x041C;
inline constexpr Status StatusErrorAccountClosed = 0x041D;
inline constexpr Status StatusErrorAccountLimitReached = 0x041E;
inline constexpr Status StatusErrorAccountAuthorizationFailed = 0x041F;
inline constexpr Status StatusErrorNotFetchable = 0x0420;
inline constexpr Status StatusErrorInternal = 0x0500;
inline constexpr Status StatusErrorOperationNotSupported = 0x0501;
// Can come with a filled job group: jobNotHeld adds the job's state first and then returns this
// status, so a client gets both.
inline constexpr Status StatusErrorServiceUnavailable = 0x0502;
inline constexpr Status StatusErrorVersionNotSupported = 0x0503;
inline constexpr Status StatusErrorDevice = 0x0504;
inline constexpr Status StatusErrorTemporary = 0x0505;
inline constexpr Status StatusErrorNotAcceptingJobs = 0x0506;
inline constexpr Status StatusErrorBusy = 0x0507;
inline constexpr Status StatusErrorJobCanceled = 0x0508;
inline constexpr Status StatusErrorMultipleJobsNotSupported = 0x0509;
inline constexpr Status StatusErrorPrinterIsDeactivated = 0x050A;
inline constexpr Status StatusErrorTooManyJobs = 0x050B;
inline constexpr Status StatusErrorTooManyDocuments = 0x050C;
// CUPS's own codes start here, outside the class scheme of the high byte.
inline constexpr Status StatusErrorCupsAuthenticationCanceled = 0x1000;
inline constexpr Status StatusErrorCupsPki = 0x1001;
inline constexpr Status StatusErrorCupsUpgradeRequired = 0x1002;

// Operation ids.
inline constexpr Operation OpPrintJob = 0x0002;
inline constexpr Operation OpPrintURI = 0x0003;
inline constexpr Operation OpValidateJob = 0x0004;
inline constexpr Operation OpCreateJob = 0x0005;
inline constexpr Operation OpSendDocument = 0x0006;
// 0x0007, Send-URI, is described in the table but has no constant, hence the step from 0x0006.
inline constexpr Operation OpCancelJob = 0x0008;
inline constexpr Operation OpGetJobAttributes = 0x0009;
inline constexpr Operation OpGetJobs = 0x000A;
inline constexpr Operation OpGetPrinterAttributes = 0x000B;

// The versions that requests may carry, in this order.
inline constexpr std::array<std::string_view, 5> SupportedVersions = {"1.0", "1.1", "2.0", "2.1", "2.2"};

// The code tables; a code that a table lacks is shown as "UNKNOWN".
using NameTable = std::map<int32_t, std::string_view>;
// These functions return references to maps that live until the program ends, so a caller may keep
// the reference but cannot change the rows.
const NameTable& statusName();
const NameTable& statusDescription();
const NameTable& opDescription();
// Job and printer states overlap in number: 4 is "pending-held" for a job and "processing" for a
// printer.
const NameTable& jobStateDescription();
const NameTable& printerStateDescription();
const NameTable& resDescription();

// The table's entry for code, or "UNKNOWN".
std::string_view lookupName(const NameTable& table, int32_t code);

// True when "Major.Minor" is one of SupportedVersions.
bool isSupportedVersion(VersionNumber v);

// "<0x%02X:%s>": the code in upper-case hexadecimal and its description.
std::string statusDescribe(Status code);
// Operation and status codes are cut to 16 bits before they are shown and looked up.
std::string opDescribe(Operation code);
// States keep all 32 bits, so a negative one prints as eight hexadecimal digits.
std::string jobStateDescribe(int32_t state);
std::string printerStateDescribe(int32_t state);

}  // namespace ipp
