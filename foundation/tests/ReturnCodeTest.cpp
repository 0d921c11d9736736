/*
 * Pins down how a ReturnCode is built, copied and printed, and how the factory functions turn
 * foreign errors into one. A factory maps its input (HTTP status, SQLite or MiniZip result, Win32
 * error, HRESULT, errno or error id) to a code, an error flag, a native code and an error text.
 * The flag is separate from the code, so some results carry an exception code without being
 * errors. Info text and code string are held apart from these and must survive copying unchanged.
 * Most tests walk a table of inputs and print the failing row's key.
 */
#include "foundation/ReturnCode.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// Construction puts "kReturnCode_NotFoundException (1005)" into the info text; SetInfoText
// replaces all of it, and a copy must not add the name again. Describe leaves the info text out,
// so its output here ends after the code string with an empty error text.
TEST(ReturnCodeTest, ReplacedInfoTextDropsTheCodeNameButKeepsTheCodeString) {
  ReturnCode rc(kReturnCode_NotFoundException, "a.cpp", 10);
  rc.SetInfoText("only this");
  EXPECT_EQ(rc.GetInfoText(), "only this");
  EXPECT_EQ(rc.GetCodeString(), "CL1005");
  ReturnCode copy = rc;
  EXPECT_EQ(copy.GetInfoText(), "only this");
  EXPECT_EQ(copy.Describe(), "a.cpp:10 ; (1005) NotFoundException ; CL1005; ");

  // Assignment has to replace everything the target held, including file, line and error text. The
  // check for a non-empty text keeps the comparison above it from passing with two empty strings.
  ReturnCode done = ReturnCodeFromSqliteResult(101, "", "s.cpp", 9);
  ReturnCode kept(kReturnCode_OK);
  kept = done;
  EXPECT_EQ(kept.GetErrorText(), done.GetErrorText());
  EXPECT_FALSE(kept.GetErrorText().empty());
  EXPECT_EQ(kept.Describe(), "s.cpp:9 ; (1028) SQLiteException ; CL1028; " + done.GetErrorText());
}

// The info text is the caller's text followed directly by the constant name and the number, which
// gives "abckReturnCode_GenericErrorException (1009)" for "abc". The code string is "CL" plus the
// number until something more specific replaces it.
TEST(ReturnCodeTest, NewObjectGetsCodeStringAndConstantName) {
  ReturnCode ok(kReturnCode_OK, "a.cpp", 10);
  EXPECT_FALSE(ok.IsError());
  EXPECT_EQ(ok.GetCodeString(), "CL1000");
  EXPECT_EQ(ok.GetInfoText(), "kReturnCode_OK (1000)");
  EXPECT_EQ(ok.GetNativeCode(), 0);
  EXPECT_EQ(ok.GetName(), "OK");

  // Code 1026 has a short name but no constant name, so the info text falls back to the unknown
  // marker while GetName still answers.
  ReturnCode zip(kReturnCode_MiniZipException, "a.cpp", 11);
  EXPECT_TRUE(zip.IsError());
  EXPECT_EQ(zip.GetInfoText(), "*** UNKNOWN ERROR *** (1026)");
  EXPECT_EQ(zip.GetName(), "MiniZip Exception");

  // The arguments after the code are native code, error flag, error text, info text, file and
  // line. An explicit false wins over the default, by which a code such as 1005 or 1026 counts as
  // an error.
  ReturnCode full(kReturnCode_GenericErrorException, 5, false, "err", "abc", "b.cpp", 3);
  EXPECT_EQ(full.GetInfoText(), "abckReturnCode_GenericErrorException (1009)");
  EXPECT_FALSE(full.IsError());
  EXPECT_EQ(full.GetNativeCode(), 5);

  // Without a location the line is -1, which Describe treats as no location.
  ReturnCode bare(kReturnCode_NotFoundException);
  EXPECT_TRUE(bare.IsCode(1005));
  EXPECT_EQ(bare.Code(), bare.GetCode());
  EXPECT_EQ(bare.GetLine(), -1);
  EXPECT_TRUE(bare.HasCodeString("CL1005"));
  EXPECT_FALSE(bare.CodeStringDiffers("CL1005"));
}

// The cloud factory replaces "CL1009" with "AD1142". A copy that rebuilt its fields from the
// numeric code would lose that string, and one that ran the constructor's naming step again would
// end with the constant name twice.
TEST(ReturnCodeTest, CopiesKeepCodeStringAndAddNoSecondName) {
  ReturnCode cloud =
      GetReturnCodeFromCloudError(CloudErrorFields{"AD1142", "bad", "desc"}, "", 1009, "c.cpp", 7);
  ReturnCode copy(cloud);
  EXPECT_EQ(copy.GetCodeString(), "AD1142");
  EXPECT_EQ(copy.GetInfoText(), cloud.GetInfoText());
  EXPECT_EQ(copy.GetDetail(), "desc");

  // The target starts with its own "CL1000" and info text, so leftovers from before the assignment
  // would show up here.
  ReturnCode assigned(kReturnCode_OK);
  assigned = cloud;
  EXPECT_EQ(assigned.GetCodeString(), "AD1142");
  EXPECT_EQ(assigned.GetInfoText(), cloud.GetInfoText());
  EXPECT_EQ(assigned.GetCode(), cloud.GetCode());

  ReturnCode plain(kReturnCode_GenericErrorException, "x.cpp", 1);
  ReturnCode plainCopy = plain;
  EXPECT_EQ(plainCopy.GetInfoText(), "kReturnCode_GenericErrorException (1009)");
}

// The full form is "file:line ; (code) name ; code string; error text". The location needs both a
// file name and a line above zero; without it the text starts at the first semicolon.
TEST(ReturnCodeTest, DescribeShowsLocationOnlyForPositiveLines) {
  ReturnCode rc(kReturnCode_GenericErrorException, "F", 1461);
  EXPECT_EQ(rc.Describe(), "F:1461 ; (1009) GenericErrorException ; CL1009; ");
  EXPECT_STREQ(rc.what(), rc.Describe().c_str());

  // Both -1 and 0 count as no line, even though a file name is given.
  for (int64_t line : {int64_t{-1}, int64_t{0}}) {
    ReturnCode noLine(kReturnCode_NetworkException, 12029, true, "text", "", "F", line);
    EXPECT_EQ(noLine.Describe(), "; (1017) NetworkException ; CL1017; text") << line;
  }
  ReturnCode noFile(kReturnCode_OK, "", 12);
  EXPECT_EQ(noFile.Describe(), "; (1000) OK ; CL1000; ");
}

// Users' logs never carry the folders of the machine the program was built on.
TEST(ReturnCodeTest, TheLocationNamesTheSourceFileWithoutItsFolders) {
  // Folders are cut at forward slashes and backslashes alike, whatever the platform, and a bare
  // name passes unchanged.
  for (const char* path :
       {"/home/builder/src/cloudops/Wrappers.cpp", "cloudops\\Wrappers.cpp", "Wrappers.cpp"}) {
    ReturnCode rc(kReturnCode_GenericErrorException, path, 129);
    EXPECT_EQ(rc.GetFile(), "Wrappers.cpp") << path;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(rc.Describe().rfind("Wrappers.cpp:129 ;", 0), 0u) << rc.Describe();
  }
  // The macro supplies the location arguments, and its path is shortened in the same way.
  ReturnCode here(kReturnCode_GenericErrorException, TM_RC_HERE);
  EXPECT_EQ(here.GetFile(), "ReturnCodeTest.cpp");
}

// The short name and the constant name come from lookups that don't cover the same codes. 1026 has
// only a short name, 1030 and 1040 have only a constant name, and 1044 gives the constant name for
// both. A new code may need an entry in each.
TEST(ReturnCodeTest, NamesOfCodes) {
  struct Case {
    int32_t code;
    const char* shortName;
    const char* constantName;
  };
  const Case cases[] = {
      {1000, "OK", "kReturnCode_OK"},
      {1001, "ConnectionException", "kReturnCode_ConnectionException"},
      {1002, "Unknown error code", "*** UNKNOWN ERROR ***"},
      {1009, "GenericErrorException", "kReturnCode_GenericErrorException"},
      {1010, "Unknown error code", "*** UNKNOWN ERROR ***"},
      {1025, "HTTP2xxSuccess", "kReturnCode_HTTP2xxSuccess"},
      {1026, "MiniZip Exception", "*** UNKNOWN ERROR ***"},
      {1027, "Unknown error code", "*** UNKNOWN ERROR ***"},
      {1028, "SQLiteException", "kReturnCode_SQLiteException"},
      {1030, "Unknown error code", "kReturnCode_HTTPRangeNotSupported"},
      {1033, "Unknown error code", "*** UNKNOWN ERROR ***"},
      {1040, "Unknown error code", "kReturnCode_NetworkTimeoutException"},
      {1043, "NoTextSelected", "kReturnCode_NoTextSelected"},
      {1044, "kReturnCode_SampleProductNotSupported", "kReturnCode_SampleProductNotSupported"},
      {1045, "Unknown error code", "*** UNKNOWN ERROR ***"},
      {2000, "UNEXPECTED", "kWebserviceError_UNEXPECTED"},
      {2001, "SERVER ERROR", "kWebserviceError_SERVER_ERROR"},
      {2106, "SchoolNotSet", "kWebserviceError_SchoolNotSet"},
      {3000, "Unknown error code", "*** UNKNOWN ERROR ***"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReturnCode(c.code).GetName(), c.shortName) << c.code;
    EXPECT_STREQ(ReturnCodeToConstantName(c.code), c.constantName) << c.code;
  }

  size_t count = 0;
  const ReturnCodeTableRow* table = GetReturnCodeTable(&count);
  // This must stop the test on an empty table, since count - 1 would wrap around to a huge index.
  ASSERT_GT(count, 0u);
  EXPECT_EQ(table[0].code, kReturnCode_OK);
  EXPECT_STREQ(table[count - 1].name, "kCloudError_GENERIC_ERROR");
  // Strictly rising codes also rule out duplicates.
  for (size_t i = 1; i < count; ++i) EXPECT_LT(table[i - 1].code, table[i].code);
}

// The hundreds decide code and flag, with 99, 700 and -1 falling outside to 2000. The text is
// looked up by the exact status, so 199 is still a non-error 1024 although its text is unknown.
// The native code keeps the status as given.
TEST(ReturnCodeTest, HttpStatusRanges) {
  struct Case {
    int64_t status;
    int32_t code;
    bool isError;
    const char* text;
  };
  const Case cases[] = {
      {99, 2000, true, "99 ***Unknown HTTP status code ***"},
      {100, 1024, false, "100 Continue"},
      {199, 1024, false, "199 ***Unknown HTTP status code ***"},
      {204, 1025, false, "204 No Content"},
      {299, 1025, false, "299 ***Unknown HTTP status code ***"},
      {300, 1014, true, "300 Multiple Choices"},
      {404, 1015, true, "404 Not Found"},
      {418, 1015, true, "418 I'm a teapot"},
      {507, 1016, true, "507 Insufficient Storage (WebDAV) (RFC 4918)[4]"},
      {600, 1019, true, "600 ***Unknown HTTP status code ***"},
      {699, 1019, true, "699 ***Unknown HTTP status code ***"},
      {700, 2000, true, "700 ***Unknown HTTP status code ***"},
      {-1, 2000, true, "-1 ***Unknown HTTP status code ***"},
  };
  for (const Case& c : cases) {
    ReturnCode rc = ReturnCodeFromHttpStatus(c.status, "h.cpp", 2);
    EXPECT_EQ(rc.GetCode(), c.code) << c.status;
    EXPECT_EQ(rc.IsError(), c.isError) << c.status;
    EXPECT_EQ(rc.GetErrorText(), c.text) << c.status;
    EXPECT_EQ(rc.GetNativeCode(), c.status);
  }
}

// Result 0 maps to OK and the other rows to 1028. Results 100 and 101 are normal answers from
// sqlite3_step, so they carry the exception code with the error flag off; callers must ask IsError
// instead of comparing codes. A result with no known text, such as 27, leaves the text empty but
// is still an error.
TEST(ReturnCodeTest, SqliteResults) {
  struct Case {
    int result;
    int32_t code;
    bool isError;
    const char* text;
  };
  const Case cases[] = {
      {0, 1000, false, "Successful result"},
      {1, 1028, true, "SQL error or missing database"},
      {5, 1028, true, "The database file is locked"},
      {11, 1028, true, "The database disk image is malformed"},
      {26, 1028, true, "File opened that is not a database file"},
      {27, 1028, true, ""},
      {100, 1028, false, "sqlite3_step() has another row ready"},
      {101, 1028, false, "sqlite3_step() has finished executing"},
      {266, 1028, true, ""},
  };
  for (const Case& c : cases) {
    ReturnCode rc = ReturnCodeFromSqliteResult(c.result, "step", "s.cpp", 9);
    EXPECT_EQ(rc.GetCode(), c.code) << c.result;
    EXPECT_EQ(rc.IsError(), c.isError) << c.result;
    EXPECT_EQ(rc.GetErrorText(), c.text) << c.result;
    EXPECT_EQ(rc.GetNativeCode(), c.result);
  }
  // The caller's "step" is joined to the constant name without a separator.
  EXPECT_EQ(ReturnCodeFromSqliteResult(5, "step", "s.cpp", 9).GetInfoText(),
            "stepkReturnCode_SQLiteException (1028)");
}

// The code is the MiniZip one even for status 0, so only the flag tells success from failure.
// Statuses without a text, among them -101 and positive ones like 7, count as errors and show
// their number.
TEST(ReturnCodeTest, MiniZipStatuses) {
  struct Case {
    int status;
    bool isError;
    const char* text;
  };
  const Case cases[] = {
      {0, false, "ok"},
      {-100, true, "End of File"},
      {-102, true, "Parameter error"},
      {-103, true, "Bad Zip File"},
      {-104, true, "Internal Error"},
      {-105, true, "CRC error"},
      {-101, true, "-101 ***Unknown MiniZip status code ***"},
      {7, true, "7 ***Unknown MiniZip status code ***"},
  };
  for (const Case& c : cases) {
    ReturnCode rc = ReturnCodeFromMiniZipStatus(c.status, "z.cpp", 4);
    EXPECT_EQ(rc.GetCode(), kReturnCode_MiniZipException) << c.status;
    EXPECT_EQ(rc.IsError(), c.isError) << c.status;
    EXPECT_EQ(rc.GetErrorText(), c.text) << c.status;
  }

  // Status -1 means the cause is in errno, so the native code and text come from there and not
  // from -1. It's set right before the call because library calls in between could change it.
  errno = ENOSPC;
  ReturnCode io = ReturnCodeFromMiniZipStatus(-1, "z.cpp", 5);
  EXPECT_EQ(io.GetCode(), kReturnCode_MiniZipException);
  EXPECT_EQ(io.GetNativeCode(), ENOSPC);
  EXPECT_EQ(io.GetErrorText(), std::strerror(ENOSPC));
  EXPECT_TRUE(io.IsError());

  // The zip library failed even when the C library left no error number.
  errno = 0;
  EXPECT_TRUE(ReturnCodeFromMiniZipStatus(-1, "z.cpp", 6).IsError());
}

// An expired certificate, 12037, overrides the code passed in and yields 1033. The errors in the
// table below keep the caller's code.
TEST(ReturnCodeTest, Win32AndWinInetErrors) {
  ReturnCode cert = ReturnCodeFromWin32Error(12037, kReturnCode_NetworkException, "w.cpp", 1);
  EXPECT_EQ(cert.GetCode(), 1033);
  EXPECT_EQ(cert.GetNativeCode(), 12037);
  EXPECT_TRUE(cert.IsError());
  EXPECT_EQ(cert.GetErrorText(),
            "12037 ERROR_INTERNET_SEC_CERT_DATE_INVALID: SSL certificate date that was received "
            "from the server is bad. The certificate is expired.");

  struct Case {
    int64_t error;
    const char* text;
  };
  // WinInet texts are prefixed with the error number; 12035 lies in the range but has no text,
  // which leaves "12035 " with its trailing space. Numbers outside the range go to the system
  // message lookup, whose texts keep their line ending, as for 2.
  const Case cases[] = {
      {12002, "12002 ERROR_INTERNET_TIMEOUT The request has timed out."},
      {12007, "12007 ERROR_INTERNET_NAME_NOT_RESOLVED: The server name could not be resolved."},
      {12029, "12029 ERROR_INTERNET_CANNOT_CONNECT: The attempt to connect to the server failed."},
      {12163, "12163 ERROR_INTERNET_DISCONNECTED: The Internet connection has been lost."},
      {12035, "12035 "},
      // The WinInet range of the factory ends at 12174.
      {12175, "can't get Win32 error text for 12175 due to 317"},
      {2, "The system cannot find the file specified.\r\n"},
      {99999, "can't get Win32 error text for 99999 due to 317"},
  };
  for (const Case& c : cases) {
    ReturnCode rc = ReturnCodeFromWin32Error(c.error, kReturnCode_NetworkException, "w.cpp", 2);
    EXPECT_EQ(rc.GetCode(), kReturnCode_NetworkException) << c.error;
    EXPECT_EQ(rc.GetErrorText(), c.text) << c.error;
    EXPECT_TRUE(rc.IsError());
  }
  // The text function knows 12175 although the factory doesn't consult it for that number.
  EXPECT_STREQ(GetWinInetErrorText(12175),
               "ERROR_INTERNET_DECODING_FAILED: WinINet failed to perform content decoding on "
               "the response. For more information, see the MSDN 'Content Encoding' topic.");
  // An unknown number gives an empty string and not a null pointer, which EXPECT_STREQ would tell
  // apart.
  EXPECT_STREQ(GetWinInetErrorText(12000), "");

  // The last error is taken from errno here: ENOENT comes back as native code 2, with the same
  // text as the row for 2 above.
  errno = ENOENT;
  ReturnCode last = ReturnCodeFromLastError(kReturnCode_GenericWin32Exception, "w.cpp", 3);
  EXPECT_EQ(last.GetNativeCode(), 2);
  EXPECT_EQ(last.GetErrorText(), "The system cannot find the file specified.\r\n");
}

// The top bit of an HRESULT marks failure, whether or not its text is known: 0x8123ABCD is an
// error and 0x00012345 isn't. Unknown values are printed in upper-case hex without leading zeros,
// hence "0x12345".
TEST(ReturnCodeTest, HResultsAndErrno) {
  struct Case {
    // Unsigned, because values with the top bit set don't fit a signed 32-bit field in a braced
    // list; the call casts them.
    uint32_t hresult;
    bool isError;
    const char* text;
  };
  const Case cases[] = {
      {0x80070005u, true, "Access is denied."},
      {0x80004005u, true, "Unspecified error"},
      {0x80040201u, true, "IDispatch error #1"},
      {0x80040200u, true, "Unknown error 0x80040200"},
      {0x8123ABCDu, true, "Unknown error 0x8123ABCD"},
      {0x00000000u, false, "The operation completed successfully."},
      {0x00012345u, false, "Unknown error 0x12345"},
  };
  for (const Case& c : cases) {
    ReturnCode rc = ReturnCodeFromHResult(static_cast<int32_t>(c.hresult), 1009, "r.cpp", 1);
    EXPECT_EQ(rc.IsError(), c.isError) << std::hex << c.hresult;
    EXPECT_EQ(rc.GetErrorText(), c.text) << std::hex << c.hresult;
    EXPECT_EQ(rc.GetCode(), 1009);
  }

  ReturnCode e = ReturnCodeFromErrno(ENOENT, kReturnCode_GenericStdCError, "e.cpp", 1);
  EXPECT_TRUE(e.IsError());
  EXPECT_EQ(e.GetNativeCode(), ENOENT);
  EXPECT_EQ(e.GetErrorText(), std::strerror(ENOENT));
  // An errno of 0 is no error here, unlike a MiniZip status of -1 with errno 0.
  EXPECT_FALSE(ReturnCodeFromErrno(0, kReturnCode_GenericStdCError, "e.cpp", 1).IsError());
}

// A known id replaces the "CL1009" code string and supplies both error text and detail, while the
// numeric code stays 1009. The lookup is case-sensitive: "ad1102" isn't found, so it keeps
// "CL1009" and an empty text but is still an error.
TEST(ReturnCodeTest, ErrorIds) {
  ReturnCode known = ReturnCodeFromErrorId("AD1308", "i.cpp", 1);
  EXPECT_EQ(known.GetCode(), kReturnCode_GenericErrorException);
  EXPECT_EQ(known.GetCodeString(), "AD1308");
  EXPECT_EQ(known.GetErrorText(),
            "We do not have a credit card on file for you. Please update your information to "
            "continue.");
  EXPECT_EQ(known.GetDetail(), known.GetErrorText());
  EXPECT_TRUE(known.IsError());
  EXPECT_EQ(ReturnCodeFromErrorId("AD1102", "i.cpp", 1).GetErrorText(),
            "Incorrect password. Please try again.");

  ReturnCode unknown = ReturnCodeFromErrorId("ad1102", "i.cpp", 2);
  EXPECT_EQ(unknown.GetCodeString(), "CL1009");
  EXPECT_EQ(unknown.GetErrorText(), "");
  EXPECT_TRUE(unknown.IsError());
}

// A stand-in with the accessors of the protocol's Error message.
struct FakeErrorMessage {
  // The order matters, since the test fills these by position.
  std::string code, text, desc;
  const std::string& errorcode() const { return code; }
  const std::string& errortext() const { return text; }
  const std::string& errordesc() const { return desc; }
};

// With id BS0003 the text is searched for a more exact id; ids such as AD1142 or AA0001 are used
// as they are. "AB" is looked for before "AD", at its last occurrence, and the number is padded to
// four digits, so AB12 becomes "AB0012". If neither gives a number, BS0003 stays. Of the resulting
// ids, AD1142 has its own code and the others keep the caller's.
TEST(ReturnCodeTest, CloudErrors) {
  struct Case {
    const char* id;
    const char* text;
    const char* codeString;
    int32_t code;
  };
  const Case cases[] = {
      // "AB" is tried first and its number reads.
      {"BS0003", "failed AB12 then AD1142", "AB0012", kReturnCode_NetworkException},
      {"BS0003", "only AD1142 here", "AD1142", kReturnCode_IllegalArgumentException},
      // The last "AB" has no number behind it, so "AD" is tried.
      {"BS0003", "AB7 ABx AD1142", "AD1142", kReturnCode_IllegalArgumentException},
      {"BS0003", "nothing to see", "BS0003", kReturnCode_NetworkException},
      {"AD1142", "AB12", "AD1142", kReturnCode_IllegalArgumentException},
      {"AA0001", "AD1142", "AA0001", kReturnCode_NetworkException},
  };
  for (const Case& c : cases) {
    ReturnCode rc = GetReturnCodeFromCloudError(CloudErrorFields{c.id, c.text, "the desc"}, "pre",
                                                kReturnCode_NetworkException, "k.cpp", 8);
    EXPECT_EQ(rc.GetCodeString(), c.codeString) << c.text;
    EXPECT_EQ(rc.GetCode(), c.code) << c.text;
    EXPECT_TRUE(rc.IsError());
    EXPECT_EQ(rc.GetErrorText(), c.text);
    EXPECT_EQ(rc.GetDetail(), "the desc");
    EXPECT_EQ(rc.GetNativeCode(), 0);
    // The info text names the code passed in, 1017, even where the final code is a different one.
    std::string info = "prekReturnCode_NetworkException (1017)";
    // An unrecognised id goes in front of the caller's text, as in: UNKNOWN Cloud error "AB0012"
    // .prekReturnCode_NetworkException (1017).
    if (c.code != kReturnCode_IllegalArgumentException)
      info = "UNKNOWN Cloud error \"" + std::string(c.codeString) + "\" ." + info;
    EXPECT_EQ(rc.GetInfoText(), info) << c.text;
  }

  // An object with the three accessors must give the same result as CloudErrorFields, so their
  // names are part of the contract.
  FakeErrorMessage message{"AD1142", "text", "desc"};
  ReturnCode fromMessage = GetReturnCodeFromCloudError(message, "", 1009, "k.cpp", 9);
  EXPECT_EQ(fromMessage.GetCode(), kReturnCode_IllegalArgumentException);
  EXPECT_EQ(fromMessage.GetDetail(), "desc");
}

}  // namespace
