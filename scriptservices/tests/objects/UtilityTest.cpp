/*
 * Checks two limits of the utility object: which files it will describe, and how many short links
 * it will make at a time. Metadata is tried on a file in the library folder, then on one outside
 * it before and after that path is allowed. For the links, thread starts are parked in a queue so
 * that a request stays pending until RunHeld lets it go.
 */
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>

#include "platform/AppDataLayout.h"
#include "scriptbridge/JSBinding.h"
#include "scriptbridge/JSThreads.h"
#include "scriptservices/JSFileSystem.h"
#include "scriptservices/tests/objects/ServiceFixture.h"
#include "testsupport/TempDir.h"

namespace lumo::test {
namespace {

std::mutex g_heldLock;
std::deque<std::function<void()>> g_held;
// Answering true makes the caller believe the thread is running, which keeps the operation pending
// for as long as the test likes.
bool HoldStart(std::function<void()> body) {
  std::lock_guard<std::mutex> lock(g_heldLock);
  g_held.push_back(std::move(body));
  return true;
}

class UtilityObject : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    UsePrivateHome();
    ExposeService("Utility");
  }
  size_t RunHeld() {
    std::deque<std::function<void()>> held;
    {
      std::lock_guard<std::mutex> lock(g_heldLock);
      // The queue is emptied under the lock but the bodies start after it is released, so a body
      // that starts another thread cannot deadlock here.
      held.swap(g_held);
    }
    for (auto& body : held) StartJoinable(std::move(body));
    JoinThreads();
    // The bodies have been moved out, but the deque keeps its size, so this is still the number
    // started.
    return held.size();
  }
  void TearDown() override {
    // Chosen paths outlive the test object; left in place they would open files to later tests.
    JSFileSystem::ForgetChosenPaths();
    ServiceFixture::TearDown();
  }
};

TEST_F(UtilityObject, MetadataOnlyOfLibraryAndChosenFiles) {
  // The file is created empty, so the title falls back to the file name and the author to a fixed
  // text.
  const std::string inLibrary = TMRVU_GetMainLibraryFolder() + "notes.txt";
  TempDir elsewhere;
  const std::string outside = elsewhere.Write("secret.txt", "x");
  {
    FILE* f = std::fopen(inLibrary.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  SetGlobal("inLibrary", JSMakeStringValue(ctx_, inLibrary));
  SetGlobal("outside", JSMakeStringValue(ctx_, outside));
  EXPECT_EQ(
      EvalText(
          "var m = utility.parseFileMetadata(inLibrary); [m.title, m.author, m.isbn, m.publisher,"
          " m.copyright].join('|')"),
      "notes.txt|Unknown Author|||");
  EXPECT_TRUE(EvalBool("utility.parseFileMetadata(outside) === null"));
  // This path begins with the library folder but climbs out of it, so comparing prefixes alone
  // would let it through.
  EXPECT_TRUE(EvalBool(
      "utility.parseFileMetadata(inLibrary + '/../../../../../../../..' + outside) === null"));
  EXPECT_TRUE(EvalBool("utility.parseFileMetadata('') === null"));
  JSFileSystem::AllowChosenPath(outside);  // the user picked it for import
  EXPECT_EQ(EvalText("utility.parseFileMetadata(outside).title"), "secret.txt");
}

TEST_F(UtilityObject, OneShortLinkAtATime) {
  JSSetThreadStarter(HoldStart);
  Recorder("first");
  Recorder("second");
  EXPECT_TRUE(EvalBool("utility.createTinyURL(first, 'https://example.org/a') === null"));  // 1000
  EXPECT_EQ(EvalNumber("utility.createTinyURL(second, 'https://example.org/b').legacyErrorCode"),
            1011);
  // The missing address is reported even while the first request is pending, so arguments are
  // checked before the busy name.
  EXPECT_EQ(EvalNumber("utility.createTinyURL(second).legacyErrorCode"), 1007);
  ASSERT_EQ(RunHeld(), 1u);
  PumpUntil([&] { return EvalNumber("calls.length") == 1; });
  // No cloud client here: the call fails, with an empty link.
  EXPECT_TRUE(EvalBool("/^first:\\[object Error\\],$/.test(calls[0])")) << Calls();
  // The name was given back with the thread data.
  EXPECT_TRUE(EvalBool("utility.createTinyURL(second, 'https://example.org/c') === null"));
  EXPECT_EQ(RunHeld(), 1u);
  PumpUntil([&] { return EvalNumber("calls.length") == 2; });
}

}  // namespace
}  // namespace lumo::test
