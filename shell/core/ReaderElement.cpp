/*
 * Ties one book window to an element's box: the first visible box creates the window, later boxes
 * move it, and losing the box closes it. The arguments are fixed when the element is made, so a
 * window created again gets the same ones.
 */
#include "shell/core/ReaderElement.h"

namespace lumo::shell {

std::unique_ptr<ReaderElement> ReaderElement::Make(
    const std::vector<std::pair<std::string, std::string>>& attributes, BookWindowFactory& factory,
    Result& result) {
  std::map<std::string, std::string> map;
  for (const auto& [name, value] : attributes) map[name] = value;
  if (map.empty()) {
    result = Result::kInvalidParameter;
    return nullptr;
  }
  auto get = [&](const char* name) {
    auto it = map.find(name);
    return it == map.end() ? std::string() : it->second;
  };
  // Only the exact text "true" switches a flag on.
  BookWindowArgs args{get("product_ean"), get("id"), get("password"), get("primary") == "true",
                      get("save_password") == "true"};
  result = Result::kOk;
  return std::unique_ptr<ReaderElement>(new ReaderElement(std::move(args), factory));
}

// An element removed without first losing its box would leave its book window open.
ReaderElement::~ReaderElement() { CloseWindow(); }

void ReaderElement::CloseWindow() {
  if (!window_) return;
  window_->Close();
  window_.reset();
}

ReaderElement::Result ReaderElement::SetWindow(bool visible, const ElementRect& rect) {
  if (!visible) {
    CloseWindow();
    return Result::kOk;
  }
  if (!window_) {
    window_ = factory_.Create(args_);
    // The element stays without a window, so the next visible box tries again.
    if (!window_) return Result::kGenericError;
    rect_ = rect;
    window_->SetRect(rect);
    window_->LayOut();
    return Result::kOk;
  }
  // Compared before rect_ is overwritten. A move from 0..100 to 50..150 keeps the width, so the
  // book is not laid out again.
  bool resized = rect.Width() != rect_.Width() || rect.Height() != rect_.Height();
  rect_ = rect;
  window_->SetRect(rect);
  if (resized) window_->LayOut();
  return Result::kOk;
}

}  // namespace lumo::shell
