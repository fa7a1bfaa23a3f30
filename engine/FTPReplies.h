// FTPReplies.h -- every reply code and fixed reply text of the engine, byte for byte, in one place.
#pragma once

namespace orvanti::engine::replies {

// Codes.
inline constexpr int kDataConnAlreadyOpen = 125;
// The preliminary reply for RETR, STOR, STOU and APPE, written before StartTransfer waits for the
// data connection; LIST and NLST send kDataConnAlreadyOpen (125) instead.
inline constexpr int kFileStatusOk = 150;
inline constexpr int kOk = 200;
inline constexpr int kNotImplementedSuperfluous = 202;
inline constexpr int kSystemStatus = 211;
inline constexpr int kDirectoryStatus = 212;
inline constexpr int kFileStatus = 213;
inline constexpr int kHelp = 214;
inline constexpr int kSystemType = 215;
// Used for the connection greeting and again as REIN's reply once the session is reset.
inline constexpr int kServiceReady = 220;
inline constexpr int kGoodbye = 221;
// The done reply every transfer is given, and ABOR's own reply after it cuts a running transfer or
// finds none running.
inline constexpr int kClosingDataConn = 226;
inline constexpr int kPassive = 227;
inline constexpr int kLoggedIn = 230;
inline constexpr int kFileActionOk = 250;
inline constexpr int kPathCreated = 257;
inline constexpr int kNeedPassword = 331;
inline constexpr int kNeedAccount = 332;
// REST and RNFR both answer 350: each only stores a value for the command that follows.
inline constexpr int kPending = 350;
inline constexpr int kCantOpenDataConn = 425;
// The fail reply of every transfer; when ABOR cuts a running transfer it becomes both the done and
// the fail reply, so the worker always ends with 426.
inline constexpr int kTransferAborted = 426;
inline constexpr int kSyntaxError = 500;
inline constexpr int kSyntaxErrorInParams = 501;
inline constexpr int kNotImplemented = 502;
inline constexpr int kBadSequence = 503;
inline constexpr int kNotImplementedForParam = 504;
inline constexpr int kNotLoggedIn = 530;
// The ReplyExceptionCode of the rows whose handler failure is answered instead of ending the
// session, and the answer when a needed event handler is not set.
inline constexpr int kActionNotTaken = 550;

// Texts; "%s" marks where a word or value is filled in.
inline constexpr const char* kFtpServerReady = "FTP Server ready.";
// Both the server's ReplyUnknownCommand and the fixed answer to FEAT.
inline constexpr const char* kUnknownCommand = "Syntax error, command unrecognized.";
inline constexpr const char* kMaxConnectionReached = "Maximum connection limit reached for.";
inline constexpr const char* kNotLoggedInText = "Not logged in.";

inline constexpr const char* kAnonymousOk = "Anonymous login OK, send e-mail as password.";
inline constexpr const char* kUserOk = "User name okay, need password.";
inline constexpr const char* kNeedAccountText = "Need account for login.";
inline constexpr const char* kAnonymousLoggedIn = "Anonymous user logged in, proceed.";
inline constexpr const char* kUserLoggedIn = "User logged in, proceed.";
inline constexpr const char* kLoginWithUserFirst = "Login with USER first.";
inline constexpr const char* kServiceReadyText = "Service ready for new user.";

// FormatText fills only the first "%s", so each of these texts carries at most one.
inline constexpr const char* kCommandSuccessful = "%s Command successful.";
inline constexpr const char* kWorkingDirectory = "\"%s\" is  is working directory.";
inline constexpr const char* kCommandNotImplemented = "\"%s\" Command not implemented.";
inline constexpr const char* kFileActionOkText = "Requested file action okay, completed.";
inline constexpr const char* kFileActionNotTaken = "Requested file action not taken.";
inline constexpr const char* kFileActionPending = "Requested file action pending further information.";
inline constexpr const char* kLocalError = "Requested action aborted: local error in processing.";

inline constexpr const char* kGoodbyeText = "Goodbye.";
inline constexpr const char* kHelpCommand = "HELP Command";
// The whole answer to SITE HELP, sent as one reply text with code 214.
inline constexpr const char* kSiteHelp = "The following SITE commands are supported:\r HELP  DIRSTYLE";
inline constexpr const char* kDirectoryStructure = "%s directory structure.";

inline constexpr const char* kTypeSet = "Type set to %s.";
inline constexpr const char* kStructureSet = "Structure set to %s.";
inline constexpr const char* kModeSet = "Mode set to %s.";
inline constexpr const char* kEnteringPassive = "Entering Passive Mode (%s).";
inline constexpr const char* kDataConnClosedAbnormally = "Data connection closed abnormally.";
inline constexpr const char* kClosingDataConnText = "Closing data connection.";
// The preliminary text of every transfer, and also the first 211 line of STAT.
inline constexpr const char* kAboutToOpenDataConn = "File status okay; about to open data connection.";
inline constexpr const char* kEndOfStatus = "End of Status";

inline constexpr const char* kCantOpenDataConnText = "Can't open data connection.";
inline constexpr const char* kIllegalPort = "Illegal PORT command.";
inline constexpr const char* kSyntaxErrorInParamsText = "Syntax error in parameters or arguments.";
inline constexpr const char* kNotImplementedForParamText = "Command not implemented for that parameter.";

// The message of EFTPServerNoOnListDirectory, which BuildListing throws when no OnListDirectory
// handler is set.
inline constexpr const char* kNoOnListDirectory = "No OnListDirectory event found!";

}  // namespace orvanti::engine::replies
