// The page's reader element (<object type="application/x-tm-reader">): its arguments and the
// life cycle by which its creation, size changes and removal drive one book window.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace lumo::shell {

struct ElementRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
};

struct BookWindowArgs {
  std::string ean, id, password;
  bool primary = false, savePassword = false;
};

// What the element needs of a book window.
class BookWindowSink {
 public:
  virtual ~BookWindowSink() = default;
  virtual void SetRect(const ElementRect& rect) = 0;
  virtual void LayOut() = 0;
  // Closes the book and gives the window up; the factory's owner deletes it later.
  virtual void Close() = 0;
};

class BookWindowFactory {
 public:
  virtual ~BookWindowFactory() = default;
  // Null when no window could be made.
  virtual std::unique_ptr<BookWindowSink> Create(const BookWindowArgs& args) = 0;
};

class ReaderElement {
 public:
  enum class Result { kOk, kGenericError, kInvalidParameter };

  // Attribute names and values of the element; a repeated name keeps the last value.
  static std::unique_ptr<ReaderElement> Make(
      const std::vector<std::pair<std::string, std::string>>& attributes,
      BookWindowFactory& factory, Result& result);
  ~ReaderElement();

  const BookWindowArgs& Args() const { return args_; }
  // The element got a box (visible = false: it was taken away).
  Result SetWindow(bool visible, const ElementRect& rect);
  BookWindowSink* Window() const { return window_.get(); }

 private:
  ReaderElement(BookWindowArgs args, BookWindowFactory& factory)
      : args_(std::move(args)), factory_(factory) {}
  void CloseWindow();

  BookWindowArgs args_;
  BookWindowFactory& factory_;
  std::unique_ptr<BookWindowSink> window_;
  ElementRect rect_;
};

}  // namespace lumo::shell
