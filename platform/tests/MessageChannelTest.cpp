/*
 * Exercises the local message channel with sender and receiver in one process. An endpoint claims
 * a name and passes each message to its handler, whose return value travels back to the sender;
 * names, payload size and the sending user are checked before a handler sees anything. The sockets
 * live below the runtime folder, which each test points to its own temporary directory, so names
 * cannot collide with those of a running program.
 */
#include "platform/MessageChannel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "testsupport/TempDir.h"

namespace TMRVP {
namespace {

class MessageChannelTest : public ::testing::Test {
 protected:
  // Has to be set before the first endpoint opens, since the socket folder is found through this
  // variable.
  void SetUp() override { setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1); }
  lumo::test::TempDir dir_;
};

TEST_F(MessageChannelTest, DeliversCodeAndBytesAndReturnsTheAnswer) {
  std::mutex m;
  std::vector<ChannelMessage> got;
  ChannelEndpoint endpoint;
  ASSERT_EQ(endpoint.Open("MainWindow{1}",
                          [&](const ChannelMessage& msg) {
                            // The sender waits on the test's thread while the handler may run on
                            // another, so access to the list is guarded.
                            std::lock_guard<std::mutex> g(m);
                            got.push_back(msg);
                            return static_cast<int32_t>(msg.code) + 100;
                          }),
            ChannelEndpoint::OpenResult::kOpened);

  // 13 digits, a zero byte and 4 letters make 18; the length is given because the text would
  // otherwise end at the zero.
  std::string binary("9781234567897\0tail", 18);
  int32_t answer = 0;
  EXPECT_EQ(SendChannelMessage("MainWindow{1}", 3, binary, &answer), ChannelSendResult::kDelivered);
  EXPECT_EQ(answer, 103);
  EXPECT_EQ(SendChannelMessage("MainWindow{1}", 0, std::string(), &answer),
            ChannelSendResult::kDelivered);
  EXPECT_EQ(SendChannelClose("MainWindow{1}"), ChannelSendResult::kDelivered);
  // Closing comes before the list is read without the lock, so that no handler is still adding to
  // it.
  endpoint.Close();

  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].kind, ChannelMessageKind::kData);
  EXPECT_EQ(got[0].code, 3u);
  EXPECT_EQ(got[0].bytes, binary);
  EXPECT_EQ(got[0].peer.uid, geteuid());
  // Sender and receiver are the same process here, so the peer's identity must be the test's own.
  EXPECT_EQ(got[0].peer.pid, getpid());
  EXPECT_TRUE(got[1].bytes.empty());
  EXPECT_EQ(got[2].kind, ChannelMessageKind::kClose);
}

TEST_F(MessageChannelTest, OneOwnerPerNameAndExistenceFollowsTheOwner) {
  EXPECT_FALSE(ChannelEndpointExists("Indexer{x}"));
  {
    // The inner block ends the owner's life, which releases the name for the checks after it. An
    // endpoint without a handler is allowed.
    ChannelEndpoint first, second;
    ASSERT_EQ(first.Open("Indexer{x}", nullptr), ChannelEndpoint::OpenResult::kOpened);
    EXPECT_TRUE(ChannelEndpointExists("Indexer{x}"));
    EXPECT_EQ(second.Open("Indexer{x}", nullptr), ChannelEndpoint::OpenResult::kOwnedElsewhere);
    struct stat st {};
    ASSERT_EQ(stat((ChannelFolder() + "Indexer{x}.sock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(ChannelFolder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  EXPECT_FALSE(ChannelEndpointExists("Indexer{x}"));
  EXPECT_EQ(SendChannelMessage("Indexer{x}", 1, "a"), ChannelSendResult::kNoEndpoint);
  // A stale socket file of an owner that died does not stop the next owner.
  ChannelEndpoint again;
  EXPECT_EQ(again.Open("Indexer{x}", nullptr), ChannelEndpoint::OpenResult::kOpened);
}

TEST_F(MessageChannelTest, RefusesPeersThePeerCheckRejects) {
  std::atomic<int> handled{0};
  ChannelEndpoint endpoint;
  ASSERT_EQ(endpoint.Open("Main",
                          [&](const ChannelMessage&) {
                            ++handled;
                            return 0;
                          }),
            ChannelEndpoint::OpenResult::kOpened);
  // Stands in for a process of another user: the check sees a different uid.
  endpoint.SetPeerCheck([](const ChannelPeer& peer) { return peer.uid == geteuid() + 1; });
  EXPECT_EQ(SendChannelMessage("Main", 0, std::string(1000, 'x')), ChannelSendResult::kRefused);
  EXPECT_EQ(SendChannelClose("Main"), ChannelSendResult::kRefused);
  EXPECT_EQ(handled.load(), 0);
  endpoint.SetPeerCheck([](const ChannelPeer& peer) { return peer.uid == geteuid(); });
  EXPECT_EQ(SendChannelMessage("Main", 0, "x"), ChannelSendResult::kDelivered);
  EXPECT_EQ(handled.load(), 1);
}

TEST_F(MessageChannelTest, BoundsNamesAndPayloads) {
  // A name becomes a socket file name, so slashes, a leading dot, blanks and line feeds are
  // refused, as is an empty name. For sending, just the absence of a delivery is required, not a
  // particular error.
  for (const char* bad : {"", ".hidden", "a/b", "../x", "a b", "x\n"}) {
    ChannelEndpoint e;
    EXPECT_EQ(e.Open(bad, nullptr), ChannelEndpoint::OpenResult::kFailed) << bad;
    EXPECT_NE(SendChannelMessage(bad, 1, "a"), ChannelSendResult::kDelivered) << bad;
  }
  EXPECT_FALSE(IsValidChannelName(std::string(65, 'a')));
  EXPECT_TRUE(IsValidChannelName("Indexer{5C223BEF-EFCD-495d-8764-9DC90AAC1430}"));

  std::atomic<int> handled{0};
  ChannelEndpoint endpoint;
  ASSERT_EQ(endpoint.Open("Main",
                          [&](const ChannelMessage&) {
                            ++handled;
                            return 0;
                          }),
            ChannelEndpoint::OpenResult::kOpened);
  // One byte over the limit fails and the limit itself is delivered; the count of 1 shows that the
  // oversized message never reached the handler.
  EXPECT_EQ(SendChannelMessage("Main", 1, std::string(kChannelMaxPayload + 1, 'x')),
            ChannelSendResult::kFailed);
  EXPECT_EQ(SendChannelMessage("Main", 1, std::string(kChannelMaxPayload, 'x')),
            ChannelSendResult::kDelivered);
  EXPECT_EQ(handled.load(), 1);
}

}  // namespace
}  // namespace TMRVP
