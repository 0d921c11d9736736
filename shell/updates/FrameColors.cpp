/*
 * Holds the title bar's colours and turns them into style sheet text for GTK's header bar. The
 * constructor fills in the defaults, Load replaces those with a readable stored value, SetColours
 * takes new ones and raises changed_, and SaveIfChanged writes only when that flag is set. Two
 * orders are in play: kSlots is indexed by slot, while kInterfaceOrder turns a position in the
 * caller's list into a slot.
 */
#include "shell/updates/FrameColors.h"

#include <cstdio>

#include "platform/ClientServices.h"

namespace lumo::shell {

namespace {

struct SlotInfo {
  const char* key;
  uint32_t fallback;
};

// Indexed by Slot, so the rows must stand in the order of that enum; a swapped row would give a
// slot another's key and default.
constexpr SlotInfo kSlots[FrameColours::kSlotCount] = {
    {"captionFromGradientActive", 0xEBEBEB},   {"captionToGradientActive", 0xB4B4B4},
    {"captionFromGradientInactive", 0xF0F0F0}, {"captionToGradientInactive", 0xD2D2D2},
    {"frameHighlightColorActive", 0xF5F5F5},   {"frameLowlightColorActive", 0xB4B4B4},
    {"frameHighlightColorInactive", 0xF5F5F5}, {"frameLowlightColorInactive", 0xB4B4B4},
    {"outermostFrameColorActive", 0x646464},   {"outermostFrameColorInactive", 0x787878},
    {"captionTextcolorActive", 0x3C3C3C},      {"captionTextcolorShadowActive", 0xE6E6E6},
    {"captionTextcolorInactive", 0x828282},    {"captionTextcolorShadowInactive", 0xFFFFFF},
};

using S = FrameColours;
// The order of SetColours' values, which is also the order they are saved in.
constexpr FrameColours::Slot kInterfaceOrder[FrameColours::kSlotCount] = {
    S::kOutermostActive,   S::kHighlightActive,    S::kLowlightActive,      S::kCaptionFromActive,
    S::kCaptionToActive,   S::kTextActive,         S::kTextShadowActive,    S::kOutermostInactive,
    S::kHighlightInactive, S::kLowlightInactive,   S::kCaptionFromInactive, S::kCaptionToInactive,
    S::kTextInactive,      S::kTextShadowInactive,
};

bool ParseDecimal(const std::string& text, uint32_t& out) {
  // Ten digits at most keep v below 10,000,000,000, well inside 64 bits, so it can't wrap before
  // the range test: "4294967295" passes, "4294967296" fails.
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFull) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

FrameColourStore FrameColourStore::Client() {
  FrameColourStore store;
  store.get = [](const std::string& key, std::string& value) {
    // A Code other than 1000 counts as no value, and Load then keeps the slot's colour.
    return TMRVU_Client().GetValue(key, value, false).Code() == 1000;
  };
  store.set = [](const std::string& key, const std::string& value) {
    TMRVU_Client().SetValue(key, value, false);
  };
  return store;
}

const char* FrameColours::Key(Slot slot) { return kSlots[slot].key; }
uint32_t FrameColours::Default(Slot slot) { return kSlots[slot].fallback; }

FrameColours::FrameColours() {
  for (int i = 0; i < kSlotCount; ++i) colours_[i] = kSlots[i].fallback;
}

void FrameColours::Load(const FrameColourStore& store) {
  if (!store.get) return;
  for (int i = 0; i < kSlotCount; ++i) {
    std::string text;
    uint32_t value = 0;
    if (store.get(kSlots[i].key, text) && ParseDecimal(text, value)) colours_[i] = value;
  }
}

// Values are matched by position: a short list leaves the later slots alone, extra values are
// ignored, and one of 0x1000000 or more skips its slot without shifting the rest. The result is
// the flag SaveIfChanged tests, so it can be true from an earlier call.
bool FrameColours::SetColours(const std::vector<uint32_t>& values) {
  for (size_t i = 0; i < values.size() && i < kSlotCount; ++i) {
    uint32_t v = values[i];
    Slot slot = kInterfaceOrder[i];
    if (v < 0x1000000u && v != colours_[slot]) {
      colours_[slot] = v;
      changed_ = true;
    }
  }
  return changed_;
}

void FrameColours::SaveIfChanged(const FrameColourStore& store) const {
  if (!changed_ || !store.set) return;
  // One change writes every slot, unchanged ones and defaults included.
  for (Slot slot : kInterfaceOrder) store.set(kSlots[slot].key, std::to_string(colours_[slot]));
}

std::string CssColour(uint32_t c) {
  char text[8];
  // Red sits in the lowest byte, so 0x112233 becomes "#332211"; the top byte is dropped. Eight
  // chars hold the "#", six digits and the closing null.
  std::snprintf(text, sizeof text, "#%02X%02X%02X", c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF);
  return text;
}

std::string FrameColours::HeaderBarCss() const {
  auto block = [this](const char* selector, Slot from, Slot to, Slot text, Slot shadow, Slot outer,
                      Slot high, Slot low) {
    return std::string(selector) + " { background-image: linear-gradient(to bottom, " +
           CssColour(Get(from)) + ", " + CssColour(Get(to)) + "); color: " + CssColour(Get(text)) +
           "; text-shadow: 1px 1px " + CssColour(Get(shadow)) + "; border: 1px solid " +
           CssColour(Get(outer)) + "; box-shadow: inset 1px 1px " + CssColour(Get(high)) +
           ", inset -1px -1px " + CssColour(Get(low)) + "; }\n";
  };
  // GTK puts a window without the focus in the :backdrop state, so the inactive slots go to that
  // selector.
  return block("headerbar", kCaptionFromActive, kCaptionToActive, kTextActive, kTextShadowActive,
               kOutermostActive, kHighlightActive, kLowlightActive) +
         block("headerbar:backdrop", kCaptionFromInactive, kCaptionToInactive, kTextInactive,
               kTextShadowInactive, kOutermostInactive, kHighlightInactive, kLowlightInactive);
}

}  // namespace lumo::shell
