/*
 * Checks how an element turns name and value pairs into window arguments, and when it creates,
 * lays out and closes the window that shows it. The fake factory keeps the arguments of the latest
 * creation and hands out fake windows that count their calls in the factory's log. Tests change
 * visibility or rectangle through SetWindow and then compare those counters.
 */
#include "shell/core/ReaderElement.h"

#include <gtest/gtest.h>

namespace lumo::shell {
namespace {

struct Log {
  int created = 0, layouts = 0, closed = 0, rects = 0;
  ElementRect last;
};

class FakeWindow : public BookWindowSink {
 public:
  explicit FakeWindow(Log& log) : log_(log) {}
  void SetRect(const ElementRect& r) override {
    ++log_.rects;
    log_.last = r;
  }
  void LayOut() override { ++log_.layouts; }
  void Close() override { ++log_.closed; }

 private:
  // Refers to the factory's log, so the counts can still be read once the window is gone; the
  // factory must outlive its windows.
  Log& log_;
};

class FakeFactory : public BookWindowFactory {
 public:
  std::unique_ptr<BookWindowSink> Create(const BookWindowArgs& a) override {
    args = a;
    if (fail) return nullptr;
    ++log.created;
    return std::make_unique<FakeWindow>(log);
  }
  Log log;
  BookWindowArgs args;
  bool fail = false;
};

TEST(ReaderElementTest, Arguments) {
  FakeFactory f;
  ReaderElement::Result r;
  EXPECT_EQ(ReaderElement::Make({}, f, r), nullptr);
  EXPECT_EQ(r, ReaderElement::Result::kInvalidParameter);
  struct Case {
    const char* value;
    bool yes;
  } cases[] = {{"true", true}, {"TRUE", false}, {"1", false}, {"", false}};
  for (const Case& c : cases) {
    auto e =
        ReaderElement::Make({{"id", "v1"}, {"primary", c.value}, {"save_password", c.value}}, f, r);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Args().primary, c.yes) << c.value;
    EXPECT_EQ(e->Args().savePassword, c.yes) << c.value;
    EXPECT_EQ(e->Args().ean, "");
  }
  // The last of two equal names wins: 978 replaces 1.
  auto e = ReaderElement::Make({{"product_ean", "1"}, {"product_ean", "978"}}, f, r);
  EXPECT_EQ(e->Args().ean, "978");
}

TEST(ReaderElementTest, CreateMoveResizeRemove) {
  FakeFactory f;
  ReaderElement::Result r;
  auto e = ReaderElement::Make({{"id", "view"}, {"product_ean", "978"}}, f, r);
  EXPECT_EQ(e->SetWindow(true, {10, 10, 410, 310}), ReaderElement::Result::kOk);
  EXPECT_EQ(f.log.created, 1);
  EXPECT_EQ(f.args.id, "view");
  EXPECT_EQ(f.log.layouts, 1);
  e->SetWindow(true, {50, 60, 450, 360});  // a move: no new layout
  EXPECT_EQ(f.log.layouts, 1);
  EXPECT_EQ(f.log.last.left, 50);
  // The width goes from 400 to 600, so this is a resize and lays out again; the move above kept
  // 400 by 300.
  e->SetWindow(true, {50, 60, 650, 360});
  EXPECT_EQ(f.log.layouts, 2);
  e->SetWindow(false, {});
  EXPECT_EQ(f.log.closed, 1);
  EXPECT_EQ(e->Window(), nullptr);
  e->SetWindow(true, {0, 0, 100, 100});  // shown again: a new book window
  EXPECT_EQ(f.log.created, 2);
  e.reset();  // removed while showing: its window is closed too
  EXPECT_EQ(f.log.closed, 2);
  f.fail = true;
  auto g = ReaderElement::Make({{"id", "x"}}, f, r);
  // The factory's refusal surfaces in SetWindow; Make had still returned an element.
  EXPECT_EQ(g->SetWindow(true, {0, 0, 1, 1}), ReaderElement::Result::kGenericError);
}

}  // namespace
}  // namespace lumo::shell
