/*
 * Runs LockerService::synchronize against a loopback SyncML service and checks the request it
 * builds, the return code and what ends up in the database. A test queues local changes, installs
 * a script that turns the request text into an answer, and synchronizes with a mask that selects
 * the stores. Answer builds the usual reply, with the statuses and server changes of the case
 * added. The later tests watch the progress callback, a second call during a running one, and the
 * dump files. Tests with several scripts depend on their order, since queue and anchors carry over
 * from one exchange to the next.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "legacyclient/services/ClientApi.h"
#include "legacyclient/services/CurlProxy.h"
#include "legacyclient/services/DeviceService.h"
#include "legacyclient/services/LockerService.h"
#include "legacyclient/services/SecureRegistryStore.h"
#include "legacyclient/store/Annotation.h"
#include "legacyclient/store/Device.h"
#include "legacyclient/store/SyncItem.h"
#include "legacyclient/tests/LegacyFixtures.h"
#include "testsupport/LoopbackSyncMLService.h"
#include "testsupport/TempDir.h"

using namespace TMClient_1_0;
using namespace legacy_fixtures;
using lumo::cloudsim::HttpRequest;
using lumo::cloudsim::HttpResponse;
using lumo::test::LoopbackSyncMLService;
using lumo::test::TempDir;

namespace {

// A short name for the service's static helper, which cuts out the text between two markers.
constexpr auto Between = &LoopbackSyncMLService::Between;

// These names have to match the ones in the client's requests, because Answer searches the request
// for them.
const std::string kBookmarks = "uri://com.legacy.invalid/store/bookmarks";
const std::string kAnnotations = "uri://com.legacy.invalid/store/annotations";

// One status per Alert of the request, and the given body after them.
std::string Answer(const std::string& request, const std::string& statuses,
                   const std::string& alertStatus = "200", bool close = true) {
  // The session id is copied from the request, as an answer that names another session is refused.
  std::string text = "<SyncML><SyncHdr><SessionID>" +
                     Between(request, "<SessionID>", "</SessionID>") +
                     "</SessionID></SyncHdr><SyncBody>";
  text +=
      "<Status><CmdID>1</CmdID><MsgRef>0</MsgRef><CmdRef>0</CmdRef><Cmd>SyncHdr</Cmd><Data>200</Data></Status>";
  // Only stores the request mentions get a status. With mask 4 that is the bookmarks alone; with
  // mask 12 it is both, annotations first.
  for (const std::string& store : {kAnnotations, kBookmarks}) {
    if (request.find(store) == std::string::npos) continue;
    text += "<Status><Cmd>Alert</Cmd><TargetRef>" + store + "</TargetRef><Data>" + alertStatus +
            "</Data></Status>";
  }
  text += statuses;
  // Leaving out the end, with close false, gives a message that breaks off before Final.
  if (close) text += "<Final/></SyncBody></SyncML>";
  return text;
}

// The cookies in here outlast a single test, so SetUp clears them before a test signs in.
CurlProxy gProxy;  // installed once for this process

// Each test starts with a fresh database and a registered device whose address, password and id
// are written directly to the store. No sign-in has happened yet, so the first synchronisation has
// to do it.
class SynchronizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetCryptoSettings(std::make_shared<legacy_fixtures::KeyFileCrypto>(dir.File("key.pem")));
    SecureDataStoreHolder::SetStore(SecureRegistryStore::create());
    db = dir.File("ClientAPI.db");
    ASSERT_EQ(ClientApi::initialize(db.c_str(), &gProxy, "Reader", "3", "src", 1,
                                    dir.path().c_str(), "X"),
              1000);
    ASSERT_TRUE(Device::setEmail("me@example.org"));
    ASSERT_TRUE(Device::setPassword("pw"));
    ASSERT_TRUE(Device::setDeviceId("dev-1"));
    gProxy.clearCookies();
  }
  void TearDown() override {
    ClientApi::shutdown();
    SecureDataStoreHolder::SetStore(nullptr);
    SetCryptoSettings(nullptr);
  }
  // A local bookmark waiting to be sent as an Add.
  int64_t QueueBookmark() {
    Bookmark mark;
    mark.setProductEan("978");
    mark.setPosition("p1");
    // Saved before it is queued, because the queue entry refers to the row's id.
    EXPECT_EQ(mark.save(), 1000);
    // The kind is 9 for a bookmark, where annotations use 3. The server id is empty since the
    // service has not given one yet.
    EXPECT_EQ(SyncItem::queueChange(9, mark.getId(), "", SyncItem::kAdd, ""), 1000);
    return mark.getId();
  }
  // Counts local changes the service has not confirmed. The result is text, so the tests compare
  // it with "0" or "1".
  std::string Pending() {
    return Query(
        db,
        "SELECT count(*) FROM tm_client_sync_items WHERE sync_operation_source = '1' AND acked = 0");
  }

  TempDir dir;
  std::string db;
  LoopbackSyncMLService service;
};

}  // namespace

TEST_F(SynchronizeTest, AcknowledgedChangesGoAndServerChangesArrive) {
  const int64_t local = QueueBookmark();
  // The answer does two things at once: it accepts the local Add and sends a bookmark of its own.
  service.SetScript([&](const std::string& request) {
    // The status has to refer to the command by the number the client gave it, so the number is
    // read from the request. SourceRef then carries the local id and TargetRef the id the service
    // assigned.
    const std::string cmd = Between(request, "<Add><CmdID>", "</CmdID>");
    return HttpResponse::Text(
        200,
        Answer(
            request,
            "<Status><Cmd>Sync</Cmd><Data>200</Data></Status><Status><CmdRef>" + cmd +
                "</CmdRef><Cmd>Add</Cmd><SourceRef>" + std::to_string(local) +
                "</SourceRef><TargetRef>srv-b1</TargetRef><Data>201</Data></Status>"
                "<Sync><Source><LocURI>" +
                kBookmarks +
                "</LocURI></Source><Add><CmdID>9</CmdID><Item><Source><LocURI>srv-b2</LocURI></Source><Data>"
                "<Bookmark Id=\"srv-b2\" Ean=\"979\" StartAbs=\"p2\"/></Data></Item></Add></Sync>"));
  });
  ASSERT_EQ(LockerService::synchronize(nullptr, nullptr, 4), 1000);
  // The accepted Add has left the queue, and the row now carries the service's id srv-b1.
  EXPECT_EQ(Pending(), "0");
  EXPECT_EQ(
      Query(db, "SELECT server_id FROM tm_client_bookmarks WHERE id = " + std::to_string(local)),
      "srv-b1");
  EXPECT_EQ(Query(db, "SELECT position FROM tm_client_bookmarks WHERE server_id = 'srv-b2'"), "p2");
  // Only the bookmark store was asked for, so its time moves and becomes the overall time, while
  // the one for annotations stays 0.
  EXPECT_GT(Device::getLastBookmarksSync(), 0);
  EXPECT_EQ(Device::getLastSync(), Device::getLastBookmarksSync());
  EXPECT_EQ(Device::getLastAnnotationsSync(), 0);
  ChangeSummary summary;
  GetLastSyncSummary(summary);
  // The bookmark came as an Add but is counted under "replaced", keyed by the EAN of its book.
  EXPECT_EQ(summary["replaced"]["979"].count, 1);

  // The next request reports the received bookmark and maps its id.
  service.SetScript(
      [](const std::string& request) { return HttpResponse::Text(200, Answer(request, "")); });
  ASSERT_EQ(LockerService::synchronize(nullptr, nullptr, 4), 1000);
  // The last recorded request, that is, the one of the second synchronisation.
  const std::string second = service.SyncRequests().back();
  EXPECT_NE(second.find("<Cmd>Add</Cmd><SourceRef>srv-b2</SourceRef>"), std::string::npos);
  EXPECT_NE(second.find("<MapItem>"), std::string::npos);
}

TEST_F(SynchronizeTest, UnusableAnswersCommitNothing) {
  // This one bookmark is the yardstick: after each case it must still be queued and still be the
  // only row in the table.
  QueueBookmark();
  struct Case {
    const char* name;
    std::function<HttpResponse(const std::string&)> reply;
    ReturnCode expected;
  } cases[] = {
      {"truncated",
       [](const std::string& r) {
         // The Add inside is complete and only the end of the message is missing. Applying
         // commands while reading would store s9, so the count of 1 below shows that nothing is
         // kept until the whole message has proved usable.
         return HttpResponse::Text(
             200,
             Answer(
                 r,
                 "<Sync><Source><LocURI>" + kBookmarks +
                     "</LocURI></Source><Add><Item><Source><LocURI>s9</LocURI></Source><Data><Bookmark "
                     "Id=\"s9\" Ean=\"1\"/></Data></Item></Add></Sync>",
                 "200", false));
       },
       1012},
      {"server error", [](const std::string&) { return HttpResponse::Text(500, "down"); }, 1016},
      {"other session",
       [](const std::string& r) {
         // Overwrites the first occurrence of the session id, the one in the header, so that an
         // otherwise good answer belongs to another session.
         std::string text = Answer(r, "");
         const std::string sid = Between(r, "<SessionID>", "</SessionID>");
         text.replace(text.find(sid), sid.size(), "1");
         return HttpResponse::Text(200, text);
       },
       1012},
      {"alert refused",
       [](const std::string& r) { return HttpResponse::Text(200, Answer(r, "", "500")); }, 1006},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.SetScript(c.reply);
    EXPECT_EQ(LockerService::synchronize(nullptr, nullptr, 4), c.expected);
    EXPECT_EQ(Pending(), "1");
    // The time must stay 0 as well, or the next exchange would start from an anchor the service
    // never confirmed.
    EXPECT_EQ(Device::getLastBookmarksSync(), 0);
    EXPECT_EQ(Query(db, "SELECT count(*) FROM tm_client_bookmarks"), "1");
  }
  // A transport that cannot reach the service changes nothing either.
  std::string url, host;
  // The real endpoint is remembered, swapped for a port where nobody listens, and put back after
  // the call.
  GetServiceEndpoint(1, url, host);
  SetServiceEndpoint(1, "http://127.0.0.1:1/sync/001/Default.aspx", "127.0.0.1");
  EXPECT_EQ(LockerService::synchronize(nullptr, nullptr, 4), 1017);
  SetServiceEndpoint(1, url, host);
  EXPECT_EQ(Pending(), "1");
}

TEST_F(SynchronizeTest, RefusedChangeStaysQueuedAndRefreshRoundsAreBounded) {
  const int64_t local = QueueBookmark();
  // The exchange as a whole succeeds and only the single Add is refused, with status 500. The call
  // therefore returns 1000 while the change stays in the queue.
  service.SetScript([&](const std::string& request) {
    const std::string cmd = Between(request, "<Add><CmdID>", "</CmdID>");
    return HttpResponse::Text(
        200, Answer(request, "<Status><Cmd>Sync</Cmd><Data>200</Data></Status><Status><CmdRef>" +
                                 cmd + "</CmdRef><Cmd>Add</Cmd><SourceRef>" +
                                 std::to_string(local) + "</SourceRef><Data>500</Data></Status>"));
  });
  ASSERT_EQ(LockerService::synchronize(nullptr, nullptr, 4), 1000);
  // Repeated so that the next check can see whether the refused change is sent a second time.
  ASSERT_EQ(LockerService::synchronize(nullptr, nullptr, 4), 1000);
  EXPECT_EQ(Pending(), "1");
  EXPECT_NE(service.SyncRequests().back().find("<Add>"), std::string::npos);  // sent again

  int rounds = 0;
  service.SetScript([&](const std::string& request) {
    ++rounds;
    // The first answer asks for a refresh with 508 and the second accepts, so one call makes two
    // rounds.
    return HttpResponse::Text(200, Answer(request, "", rounds == 1 ? "508" : "200"));
  });
  ASSERT_EQ(LockerService::synchronize(nullptr, nullptr, 4), 1000);
  const auto requests = service.SyncRequests();
  EXPECT_NE(requests.back().find("<Data>201</Data>"), std::string::npos);  // the slow sync
  // The refresh request only announces a slow sync with alert code 201 and sends no local changes
  // along.
  EXPECT_EQ(requests.back().find("<Sync>"), std::string::npos);
  EXPECT_EQ(rounds, 2);

  // A service that asks for a refresh every time must not keep the client in a loop; the call
  // gives up with 1020.
  service.SetScript([](const std::string& request) {
    return HttpResponse::Text(200, Answer(request, "", "508"));
  });
  EXPECT_EQ(LockerService::synchronize(nullptr, nullptr, 4), 1020);
}

TEST_F(SynchronizeTest, RequestEscapesServerIdsAndNumbersItsCommands) {
  // The piece's case: mask 12, one bookmark addition from the service not yet reported, and one
  // local annotation replace.
  ASSERT_EQ(
      SyncItem::insertRow(9, 7, "a|srv<&1", SyncItem::kServer, SyncItem::kAdd, false, false, 0, ""),
      1000);
  TextAnnotation note;
  note.setProductEan("978");
  ASSERT_EQ(note.save(), 1000);
  // A Replace with a server id that holds a markup character, so that escaping is tested in the
  // Target as well as inside the annotation.
  ASSERT_EQ(SyncItem::queueChange(3, note.getId(), "n<1", SyncItem::kReplace, ""), 1000);
  service.SetScript(
      [](const std::string& request) { return HttpResponse::Text(200, Answer(request, "")); });
  ASSERT_EQ(LockerService::synchronize(nullptr, nullptr, 12), 1000);
  const std::string request = service.SyncRequests().back();
  // The raw id would break the XML, so it must appear nowhere in the request.
  EXPECT_EQ(request.find("srv<&1"), std::string::npos);
  // The status repeats the stored reference whole, with its prefix, while the map item uses just
  // the part after the bar: "a|srv<&1" gives "srv<&1", escaped.
  EXPECT_NE(request.find("<SourceRef>a|srv&#x3c;&#x26;1</SourceRef>"), std::string::npos);
  EXPECT_NE(request.find("<MapItem><Target><LocURI>srv&#x3c;&#x26;1</LocURI>"), std::string::npos);
  const std::string body = Between(request, "<SyncBody>", "</SyncBody>");
  // The anchor changes from run to run, so it is taken from the request and put into the expected
  // text. Both alerts have to carry the same one.
  const std::string next = Between(body, "<Next>", "</Next>");
  const std::string anchor = "<Meta><Anchor><Last/><Next>" + next + "</Next></Anchor></Meta>";
  // Fixes the order of the body as well as its content: statuses, map, alerts, changes, Final. One
  // counter numbers the commands throughout, 1 and 2 for the statuses, 3 and 4 for the alerts and
  // 5 for the Replace, while the map has no number and uses none up.
  const std::string expected =
      "<Status><CmdID>1</CmdID><MsgRef>0</MsgRef><CmdRef>0</CmdRef><Cmd>Sync</Cmd><SourceRef>" +
      kBookmarks +
      "</SourceRef><TargetRef>dev-1/bookmarks</TargetRef><Data>200</Data></Status>"
      "<Status><CmdID>2</CmdID><MsgRef>0</MsgRef><CmdRef>0</CmdRef><Cmd>Add</Cmd><SourceRef>a|srv&#x3c;&#x26;1"
      "</SourceRef><TargetRef>7</TargetRef><Data>200</Data></Status>"
      "<Map><Source><LocURI>dev-1/bookmarks</LocURI></Source><Target><LocURI>" +
      kBookmarks +
      "</LocURI></Target><MapItem><Target><LocURI>srv&#x3c;&#x26;1</LocURI></Target><Source><LocURI>7</LocURI>"
      "</Source></MapItem></Map>"
      "<Alert><CmdID>3</CmdID><Data>200</Data><Item><Target><LocURI>" +
      kAnnotations + "</LocURI></Target><Source><LocURI>dev-1/annotations</LocURI></Source>" +
      anchor +
      "</Item></Alert>"
      "<Alert><CmdID>4</CmdID><Data>200</Data><Item><Target><LocURI>" +
      kBookmarks + "</LocURI></Target><Source><LocURI>dev-1/bookmarks</LocURI></Source>" + anchor +
      "</Item></Alert>"
      "<Sync><Source><LocURI>dev-1/annotations</LocURI></Source><Target><LocURI>" +
      kAnnotations +
      "</LocURI></Target><Replace><CmdID>5</CmdID><Item><Target><LocURI>n&#x3c;1</LocURI></Target><Source><LocURI>" +
      std::to_string(note.getId()) +
      "</LocURI></Source><Data><AnnotationItem><Color>0</Color><Style></Style><Id>n"
      "&#x3c;1</Id><Created>" +
      std::to_string(note.getCreated()) + "</Created><Modified>" +
      std::to_string(note.getModified()) +
      "</Modified><ProductID>978</ProductID><Position><AbsOffset></AbsOffset>"
      "<Length></Length></Position><PositionRmsdk><AbsOffset></AbsOffset><Length></Length></PositionRmsdk><Context>"
      "<Prolog/><Epilog/></Context><Content></Content><Tags></Tags><Link URL=\"\" Name=\"\" ImageURL=\"\" "
      "PageTitle=\"\" Description=\"\" /></AnnotationItem></Data></Item></Replace></Sync><Final/>";
  EXPECT_EQ(body, expected);
}

TEST_F(SynchronizeTest, SignInCases) {
  service.SetScript(
      [](const std::string& request) { return HttpResponse::Text(200, Answer(request, "")); });
  // The text says signed in, but with the second argument false the call still ends in 1025, so
  // the text alone is not enough.
  service.SetSignIn(
      "<engineResponse><stateData><data name=\"signedIn\">1</data></stateData></engineResponse>",
      false);
  EXPECT_EQ(LockerService::synchronize(nullptr, nullptr, 4), 1025);
  // An error beside signedIn 1 takes precedence and decides the code.
  service.SetSignIn(
      "<engineResponse><stateData><data name=\"signedIn\">1</data></stateData><errors><error "
      "id=\"1139_TaskService\">x</error></errors></engineResponse>",
      true);
  EXPECT_EQ(LockerService::synchronize(nullptr, nullptr, 4), 2009);
  service.SetSignIn(
      "<engineResponse><stateData><data name=\"signedIn\">0</data></stateData></engineResponse>",
      true);
  EXPECT_EQ(LockerService::synchronize(nullptr, nullptr, 4), 1002);
  // None of the three failed sign-ins may be followed by a sync request.
  EXPECT_TRUE(service.SyncRequests().empty());
  service.SetSignIn(
      "<engineResponse><stateData><data name=\"signedIn\">1</data></stateData></engineResponse>",
      true);
  EXPECT_EQ(LockerService::synchronize(nullptr, nullptr, 4), 1000);

  // An empty device id makes the library count as unregistered, which both calls below report as
  // 1004.
  EXPECT_TRUE(Device::setDeviceId(""));
  bool pending = true;
  EXPECT_EQ(HasPendingSyncItems(pending), 1004);
  EXPECT_EQ(LockerService::synchronize(nullptr, nullptr, 4), 1004);
}

namespace {

// Collects the states a callback reports. The lock is needed because a synchronisation may run on
// a thread other than the one that reads the list.
struct Seen {
  std::mutex m;
  std::vector<std::string> states;
  std::string Joined() {
    std::lock_guard<std::mutex> hold(m);
    std::string out;
    for (const std::string& s : states) out += (out.empty() ? "" : ",") + s;
    return out;
  }
};

// Turns one callback into a short text. The code is added only for state 1003, the end of the
// exchange, as in "1003:1000"; an exclamation mark shows a nonzero extra value, so the expected
// lists also demand that it is 0.
bool Record(int state, int code, int extra, void* userData) {
  auto* seen = static_cast<Seen*>(userData);
  std::lock_guard<std::mutex> hold(seen->m);
  seen->states.push_back(std::to_string(state) + (state == 1003 ? ":" + std::to_string(code) : "") +
                         (extra != 0 ? "!" : ""));
  return true;
}

std::vector<std::string> FilesEndingIn(const std::string& folder, const std::string& suffix) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    // The name must be longer than the suffix, which also keeps the start position in compare from
    // wrapping below zero.
    if (name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TEST_F(SynchronizeTest, TheCallbackSeesEachStateOfTheExchange) {
  struct Case {
    const char* name;
    std::function<HttpResponse(const std::string&)> reply;
    ReturnCode expected;
    const char* states;
  };
  // Declared before the table because the refresh case counts its rounds in it by reference.
  int rounds = 0;
  const Case cases[] = {
      {"accepted", [](const std::string& r) { return HttpResponse::Text(200, Answer(r, "")); },
       1000, "1000,1001,1002,1003:1000"},
      {"refused credentials",
       [](const std::string& r) { return HttpResponse::Text(200, Answer(r, "", "401")); }, 1002,
       "1000,1001,1002,1003:1002"},
      {"one refresh",
       [&rounds](const std::string& r) {
         // The first round is answered with 508 and the next with 200, so the states 1001 and 1002
         // appear twice between one start and one end.
         return HttpResponse::Text(200, Answer(r, "", ++rounds == 1 ? "508" : "200"));
       },
       1000, "1000,1001,1002,1001,1002,1003:1000"},
      {"service down", [](const std::string&) { return HttpResponse::Text(500, "down"); }, 1016,
       "1000,1001,1003:1016"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case queues a new bookmark, so there is a local change to send whatever the case
    // before left.
    QueueBookmark();
    service.SetScript(c.reply);
    Seen seen;
    EXPECT_EQ(LockerService::synchronize(&Record, &seen, 4), c.expected);
    // With the service down 1002 is missing, as no usable answer came, but the end is still
    // reported with its code.
    EXPECT_EQ(seen.Joined(), c.states);
  }
  // A refused sign-in ends after the start; a library that is not registered does not start.
  service.SetSignIn(
      "<engineResponse><stateData><data name=\"signedIn\">0</data></stateData></engineResponse>",
      true);
  Seen refused;
  EXPECT_EQ(LockerService::synchronize(&Record, &refused, 4), 1002);
  EXPECT_EQ(refused.Joined(), "1000,1003:1002");
  EXPECT_TRUE(Device::setDeviceId(""));
  // The missing registration is found before the start, so the only state is the end.
  Seen unregistered;
  EXPECT_EQ(LockerService::synchronize(&Record, &unregistered, 4), 1004);
  EXPECT_EQ(unregistered.Joined(), "1003:1004");
}

TEST_F(SynchronizeTest, ASecondSynchronisationIsRefusedWhileOneRuns) {
  QueueBookmark();
  std::mutex m;
  std::condition_variable cv;
  bool inside = false, released = false;
  // Holds the first exchange inside the service: it announces that the request has arrived and
  // then waits until the test lets it answer. Waiting gives the lock back, so the test can set
  // released meanwhile.
  service.SetScript([&](const std::string& request) {
    std::unique_lock<std::mutex> hold(m);
    inside = true;
    cv.notify_all();
    // The time limit keeps a failing test from hanging, and the condition copes with a wake-up
    // that comes early or for no reason.
    cv.wait_for(hold, std::chrono::seconds(20), [&] { return released; });
    return HttpResponse::Text(200, Answer(request, ""));
  });
  Seen first, second;
  ReturnCode firstResult = 0;
  std::thread running([&] { firstResult = LockerService::synchronize(&Record, &first, 4); });
  {
    std::unique_lock<std::mutex> hold(m);
    // The second call must not start until the first is known to be under way, otherwise either of
    // them could be the one refused.
    ASSERT_TRUE(cv.wait_for(hold, std::chrono::seconds(20), [&] { return inside; }))
        << "the first synchronisation never reached the service";
  }
  // Refused at once with 1011 and not queued behind the first; its callback sees the end but no
  // start.
  EXPECT_EQ(LockerService::synchronize(&Record, &second, 4), 1011);
  EXPECT_EQ(second.Joined(), "1003:1011");
  {
    std::lock_guard<std::mutex> hold(m);
    // Set under the lock so that the waiting handler cannot miss the change between its check and
    // its wait.
    released = true;
  }
  cv.notify_all();
  // The other thread writes firstResult, so it may be read only after the join.
  running.join();
  EXPECT_EQ(firstResult, 1000);
  EXPECT_EQ(first.Joined(), "1000,1001,1002,1003:1000");
  // The answer held no status for the Add itself, and the change still counts as sent; an explicit
  // refusal is what keeps one queued.
  EXPECT_EQ(Pending(), "0");
}

TEST_F(SynchronizeTest, DumpsKeepEachRequestAndAnswerUnderOneCounter) {
  QueueBookmark();
  int rounds = 0;
  // Keeps the answers exactly as sent, to be compared with the dump files later.
  std::vector<std::string> answers;
  service.SetScript([&](const std::string& request) {
    answers.push_back(Answer(request, "", ++rounds == 1 ? "508" : "200"));
    return HttpResponse::Text(200, answers.back());
  });
  // Switched on for this one call only, so the files found afterwards belong to its two rounds.
  ClientApi::setDumpSyncMessages(true);
  EXPECT_EQ(LockerService::synchronize(nullptr, nullptr, 4), 1000);
  ClientApi::setDumpSyncMessages(false);
  const auto clients = FilesEndingIn(dir.path(), "_client.xml");
  const auto servers = FilesEndingIn(dir.path(), "_server.xml");
  ASSERT_EQ(clients.size(), 2u);
  ASSERT_EQ(servers.size(), 2u);
  // stoi reads the digits in front of the underscore, so a file named 7_client.xml gives 7.
  const int first = std::stoi(clients[0]);
  // Request and answer of one round take consecutive numbers; the refresh round the next two.
  std::vector<int> numbers{std::stoi(clients[0]), std::stoi(servers[0]), std::stoi(clients[1]),
                           std::stoi(servers[1])};
  // Sorted by value so that the comparison only asks for four numbers without a gap; which file
  // has which number is checked through the contents below.
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(numbers, (std::vector<int>{first, first + 1, first + 2, first + 3}));
  const auto requests = service.SyncRequests();
  ASSERT_EQ(requests.size(), 2u);
  // The number is joined straight to dir.path(), so that path has to end in a separator.
  EXPECT_EQ(TempDir::Read(dir.path() + std::to_string(first) + "_client.xml"), requests[0]);
  EXPECT_EQ(TempDir::Read(dir.path() + std::to_string(first + 1) + "_server.xml"), answers[0]);
  EXPECT_EQ(TempDir::Read(dir.path() + std::to_string(first + 2) + "_client.xml"), requests[1]);
  EXPECT_EQ(TempDir::Read(dir.path() + std::to_string(first + 3) + "_server.xml"), answers[1]);
  // Without the switch nothing more is written.
  EXPECT_EQ(LockerService::synchronize(nullptr, nullptr, 4), 1000);
  // Still the two files from before, although another request was sent.
  EXPECT_EQ(FilesEndingIn(dir.path(), "_client.xml").size(), 2u);
}
