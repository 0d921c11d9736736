// The fourteen caption and frame colours: read from the local key-value store at start, changed
// by the page, written back at exit when changed, and applied as the header bar's style.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace lumo::shell {

// Access to the local key-value store (not encrypted). get answers true with a value.
struct FrameColourStore {
  std::function<bool(const std::string& key, std::string& value)> get;
  std::function<void(const std::string& key, const std::string& value)> set;
  // The installed client services' store.
  static FrameColourStore Client();
};

class FrameColours {
 public:
  // Colour slots in the store table's order; values are 0x00BBGGRR.
  enum Slot {
    kCaptionFromActive,
    kCaptionToActive,
    kCaptionFromInactive,
    kCaptionToInactive,
    kHighlightActive,
    kLowlightActive,
    kHighlightInactive,
    kLowlightInactive,
    kOutermostActive,
    kOutermostInactive,
    kTextActive,
    kTextShadowActive,
    kTextInactive,
    kTextShadowInactive,
    kSlotCount
  };
  static const char* Key(Slot slot);
  static uint32_t Default(Slot slot);

  FrameColours();  // the defaults
  // Reads every key; a missing value or one that is not a decimal integer keeps the default.
  void Load(const FrameColourStore& store);
  // Fourteen values: outermost, highlight, lowlight, caption from, caption to, text and text
  // shadow, active then inactive; 0x1000000 or more leaves a colour. Answers whether the frame
  // is to be restyled (a colour changed now or earlier).
  bool SetColours(const std::vector<uint32_t>& values);
  // Writes all fourteen when any changed; nothing otherwise.
  void SaveIfChanged(const FrameColourStore& store) const;

  uint32_t Get(Slot slot) const { return colours_[slot]; }
  bool changed() const { return changed_; }

  // The header bar's style: the caption gradient, title colour and shadow, and the border,
  // active and (":backdrop") inactive.
  std::string HeaderBarCss() const;

 private:
  std::array<uint32_t, kSlotCount> colours_;
  bool changed_ = false;
};

// "#RRGGBB" of a 0x00BBGGRR value.
std::string CssColour(uint32_t colorref);

}  // namespace lumo::shell
