/*
 * Pins down the messages exchanged between the two processes: their names, their GVariant types,
 * and what happens to parameters that do not fit. Samples go through Encode and Decode and are
 * compared field by field, while variants built by hand check each direction on its own. The
 * dispatch table is then driven with good, wrong and unknown input, its handlers and reply sink
 * writing down what reached them. The last test covers the start data, a dictionary whose keys are
 * judged one by one, unlike the tuples of the other messages.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "shell/core/ShellMessages.h"

namespace lumo::shell::msg {
namespace {

// Owns a GVariant as the receiving side gets it: sunk, so a test leaks nothing.
struct Owned {
  // A new GVariant starts with a floating reference; sinking it makes this object an owner that
  // must unref once. Null is allowed because a message without fields encodes to null.
  explicit Owned(GVariant* v) : value(v ? g_variant_ref_sink(v) : nullptr) {}
  ~Owned() {
    if (value) g_variant_unref(value);
  }
  // A copy would release the same reference twice.
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  GVariant* value;
};

std::string TypeOf(GVariant* v) { return v ? g_variant_get_type_string(v) : "null"; }

template <typename M>
bool SameFields(const M& a, const M& b) {
  // Compares what Fields() yields, so the message types need no equality operator of their own.
  return a.Fields() == b.Fields();
}

// One of every message, with values that differ from the defaults.
const auto kSamples = std::make_tuple(
    CoreStarted{-3, true}, Close{7}, Restart{}, SetFullScreen{true},
    SetColors{{0x00112233u, 0x00FFFFFFu, 0u}}, NotificationCount{-2}, CheckForUpdates{},
    GenerationStarted{"file:///p/HTML/index.htm"}, EditCaret{-5, 12, true}, StartNotice{42},
    StartFailure{"The library \xc3\xa9 cannot be read."},
    PictureWanted{"https://covers.example/a.jpg"}, RunningThreads{4000000000u}, AppClose{false},
    AppCloseReply{false}, Shutdown{}, ShutdownReply{false},
    Protocol{"tmbook:import?file=/tmp/a b.pdf"},
    IndexerStatus{11, "9780000000001", "unreadable words"}, Orientation{0}, FullScreenState{true},
    AgreementAccepted{}, DragFiles{{"/a.pdf", "", "/b \xe2\x82\xac.epub"}}, Zoom{-120, 3, -4},
    PictureData{"https://covers.example/a.jpg", {0, 0xFF, 0x89, 'P', 0}}, About{}, AboutReply{true},
    RefreshRemoteConfig{});

// The names and types both processes and the tests that watch them rely on.
TEST(ShellMessages, EveryMessageKeepsItsNameAndTypeAndRoundTrips) {
  // Rows stand in the order of kSamples and are matched by position, so a new message needs an
  // entry at the same place in both. A request and its reply share a name: "about" goes out as
  // "()" and comes back as "(b)".
  const std::vector<std::pair<std::string, std::string>> wire = {
      {"core-started", "(ib)"},
      {"close", "(i)"},
      {"restart", "()"},
      {"set-fullscreen", "(b)"},
      {"set-colors", "(au)"},
      {"notification-count", "(i)"},
      {"check-updates", "()"},
      {"generation", "(s)"},
      {"edit-caret", "(iib)"},
      {"start-notice", "(i)"},
      {"start-failure", "(s)"},
      {"picture-wanted", "(s)"},
      {"running-threads", "(u)"},
      {"app-close", "(b)"},
      {"app-close", "(b)"},
      {"shutdown", "()"},
      {"shutdown", "(b)"},
      {"protocol", "(s)"},
      {"indexer-status", "(uss)"},
      {"orientation", "(i)"},
      {"fullscreen-state", "(b)"},
      {"eula-accepted", "()"},
      {"drag-files", "(as)"},
      {"zoom", "(iii)"},
      {"picture-data", "(say)"},
      {"about", "()"},
      {"about", "(b)"},
      {"refresh-remote-config", "()"},
  };
  size_t index = 0;
  std::apply(
      [&](const auto&... sample) {
        auto check = [&](const auto& m) {
          using M = std::decay_t<decltype(m)>;
          // A failed ASSERT leaves only this lambda, and the fold goes on with the next sample;
          // the check keeps a surplus sample from reading past the table.
          ASSERT_LT(index, wire.size());
          SCOPED_TRACE(M::kName);
          EXPECT_EQ(M::kName, wire[index].first);
          EXPECT_EQ(M::kType, wire[index].second);
          // Advanced before encoding and decoding, so a message that fails there does not shift
          // the rows of those after it.
          ++index;
          Owned encoded(Encode(m));
          // A message without fields goes without parameters, as it always did.
          EXPECT_EQ(TypeOf(encoded.value), std::string(M::kType) == "()" ? "null" : M::kType);
          std::optional<M> decoded = Decode<M>(encoded.value);
          ASSERT_TRUE(decoded.has_value());
          EXPECT_TRUE(SameFields(*decoded, m));
        };
        (check(sample), ...);
      },
      kSamples);
  // Catches the opposite mismatch: a row in the table with no sample.
  EXPECT_EQ(index, wire.size());
}

// What the other side reads in the bytes: the same values a hand-written g_variant_new gave.
TEST(ShellMessages, EncodedMessagesReadAsTheHandWrittenFormsDid) {
  Owned status(Encode(IndexerStatus{4, "9780000000001", ""}));
  guint32 code = 0;
  const char* ean = nullptr;
  const char* words = nullptr;
  // "&s" lends pointers into the variant instead of copying, so ean and words are valid only as
  // long as status lives.
  g_variant_get(status.value, "(u&s&s)", &code, &ean, &words);
  EXPECT_EQ(code, 4u);
  EXPECT_STREQ(ean, "9780000000001");
  EXPECT_STREQ(words, "");

  Owned handWritten(g_variant_new("(iib)", 10, -20, TRUE));
  std::optional<EditCaret> caret = Decode<EditCaret>(handWritten.value);
  ASSERT_TRUE(caret);
  EXPECT_EQ(caret->x, 10);
  EXPECT_EQ(caret->y, -20);
  EXPECT_TRUE(caret->shown);

  // A picture's bytes keep their zeros, an empty list stays a list.
  Owned picture(Encode(PictureData{"u", {0, 0, 7}}));
  EXPECT_EQ(Decode<PictureData>(picture.value)->bytes, (std::vector<uint8_t>{0, 0, 7}));
  Owned none(Encode(DragFiles{}));
  EXPECT_EQ(TypeOf(none.value), "(as)");
  EXPECT_TRUE(Decode<DragFiles>(none.value)->paths.empty());
}

TEST(ShellMessages, WrongTypedParametersAreRefused) {
  struct Case {
    const char* what;
    GVariant* parameters;
  };
  // Each decoded as the message of the same row.
  Owned noneAtAll(nullptr);
  Owned bare(g_variant_new_int32(1));
  Owned swapped(g_variant_new("(bi)", TRUE, 1));
  Owned shorter(g_variant_new("(us)", 1u, "x"));
  // The value 3 would fit an unsigned field as well; it is refused for its type alone.
  Owned signedCount(g_variant_new("(i)", 3));
  Owned strings(g_variant_new("(s)", "1"));
  Owned unit(g_variant_new("()"));
  Owned textNotBytes(g_variant_new("(ss)", "u", "bytes"));
  EXPECT_FALSE(Decode<CoreStarted>(noneAtAll.value)) << "null";
  EXPECT_FALSE(Decode<Close>(bare.value)) << "not a tuple";
  EXPECT_FALSE(Decode<CoreStarted>(swapped.value)) << "fields swapped";
  EXPECT_FALSE(Decode<IndexerStatus>(shorter.value)) << "a field missing";
  EXPECT_FALSE(Decode<RunningThreads>(signedCount.value)) << "i for u";
  EXPECT_FALSE(Decode<Orientation>(strings.value)) << "s for i";
  EXPECT_FALSE(Decode<AppClose>(unit.value)) << "() for (b)";
  EXPECT_FALSE(Decode<PictureData>(textNotBytes.value)) << "s for ay";
  // A message without fields takes null or "()", nothing else.
  EXPECT_TRUE(Decode<Restart>(nullptr));
  // Encode sends null for such a message, but an empty tuple is accepted on the way in too.
  EXPECT_TRUE(Decode<Restart>(unit.value));
  EXPECT_FALSE(Decode<Restart>(strings.value));
  EXPECT_FALSE(Decode<About>(bare.value));
}

// A handler added with On runs only if the parameters decode; one added with OnWithDefaults runs
// regardless and gets a default message when they do not. A handler that returns a message has it
// encoded and passed to the sink, one that returns nothing produces no reply.
TEST(ShellMessages, TheTableRunsHandlersReportsRefusalsAndUnknownNames) {
  Table table;
  std::vector<std::string> heard;
  table.On<Zoom>([&](const Zoom& m) { heard.push_back("zoom " + std::to_string(m.delta)); });
  table.On<About>([&](const About&) {
    heard.push_back("about");
    return AboutReply{true};
  });
  table.OnWithDefaults<AppClose>([&](const AppClose& m) {
    heard.push_back(m.askPage ? "close, asking" : "close");
    return AppCloseReply{false};
  });
  std::vector<std::string> replies;
  auto sink = [&](GVariant* reply) {
    // The sink has to take over the reply, which is released when this goes out of scope.
    Owned owned(reply);
    gboolean value = FALSE;
    // For a reply of another type value stays FALSE, and the type written into the string shows
    // the mismatch.
    if (g_variant_is_of_type(owned.value, G_VARIANT_TYPE("(b)")))
      g_variant_get(owned.value, "(b)", &value);
    replies.push_back(TypeOf(owned.value) + (value ? " true" : " false"));
  };

  Owned zoom(Encode(Zoom{-120, 1, 2}));
  EXPECT_EQ(table.Dispatch("zoom", zoom.value, sink), Outcome::kHandled);
  Owned wrong(g_variant_new("(ii)", 1, 2));
  // Two integers where Zoom has three: the name is known, so this is a refusal and not an unknown
  // message. Null is refused next for the same reason.
  EXPECT_EQ(table.Dispatch("zoom", wrong.value, sink), Outcome::kRefused);
  EXPECT_EQ(table.Dispatch("zoom", nullptr, sink), Outcome::kRefused);
  // Names must match in full; a fitting payload does not help "zoom-in".
  EXPECT_EQ(table.Dispatch("zoom-in", zoom.value, sink), Outcome::kUnknown);
  EXPECT_EQ(table.Dispatch("restart", nullptr, sink), Outcome::kUnknown);
  EXPECT_EQ(table.Dispatch(nullptr, nullptr, sink), Outcome::kUnknown);
  EXPECT_EQ(table.Dispatch("about", nullptr, sink), Outcome::kHandled);
  // A close is answered whatever came; what is missing reads as the defaults.
  Owned ask(Encode(AppClose{false}));
  EXPECT_EQ(table.Dispatch("app-close", ask.value, sink), Outcome::kHandled);
  // The "(iii)" payload does not decode as "(b)", so the handler sees the default, in which
  // askPage is true: hence "close, asking" below.
  EXPECT_EQ(table.Dispatch("app-close", zoom.value, sink), Outcome::kHandled);
  // Without a sink the reply is dropped (the sanitizer sees it freed).
  EXPECT_EQ(table.Dispatch("about", nullptr), Outcome::kHandled);

  // Five entries for five handled calls; the refused and unknown ones left no trace.
  EXPECT_EQ(heard,
            (std::vector<std::string>{"zoom -120", "about", "close", "close, asking", "about"}));
  // Three replies only: zoom returns nothing, and the last about had no sink.
  EXPECT_EQ(replies, (std::vector<std::string>{"(b) true", "(b) false", "(b) false"}));
}

TEST(ShellMessages, InitializationDataTakesEachKeyOnlyWithItsType) {
  // The hex escape ends after 1b because "l" is no hex digit; a token starting with a letter from
  // a to f would be swallowed by it.
  InitData full{"/p/", "/p/HTML/", "\x1blumo-ab:", 0x00336699u, 400, true};
  Owned encoded(Encode(full));
  EXPECT_EQ(TypeOf(encoded.value), "a{sv}");
  std::optional<InitData> back = Decode<InitData>(encoded.value);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->programFolder, "/p/");
  EXPECT_EQ(back->htmlFolder, "/p/HTML/");
  EXPECT_EQ(back->dialogToken, "\x1blumo-ab:");
  EXPECT_EQ(back->highlightColour, 0x00336699u);
  EXPECT_EQ(back->doubleClickTime, 400);
  EXPECT_EQ(back->touchScreen, true);

  // No highlight read: the key is left out and the other side keeps its own.
  InitData partial{"/p/", "/p/HTML/", "t", std::nullopt, 250, false};
  Owned partialEncoded(Encode(partial));
  EXPECT_FALSE(g_variant_lookup_value(partialEncoded.value, "highlight-colour", nullptr));
  EXPECT_FALSE(Decode<InitData>(partialEncoded.value)->highlightColour);

  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  // An integer where a string belongs, and below it an unsigned time where a signed one is
  // expected. Both keys are passed over as if absent, while touch-screen beside them is still
  // read.
  g_variant_builder_add(&builder, "{sv}", "program-folder", g_variant_new_int32(1));
  g_variant_builder_add(&builder, "{sv}", "double-click-time", g_variant_new_uint32(500));
  g_variant_builder_add(&builder, "{sv}", "touch-screen", g_variant_new_boolean(TRUE));
  Owned mixed(g_variant_builder_end(&builder));
  std::optional<InitData> read = Decode<InitData>(mixed.value);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->programFolder, "");
  EXPECT_FALSE(read->doubleClickTime);
  EXPECT_EQ(read->touchScreen, true);

  Owned notADictionary(g_variant_new("(s)", "/p/"));
  // Here the container itself is wrong, so nothing is returned at all, in contrast to a single key
  // of the wrong type.
  EXPECT_FALSE(Decode<InitData>(notADictionary.value));
  EXPECT_FALSE(Decode<InitData>(nullptr));
}

}  // namespace
}  // namespace lumo::shell::msg
