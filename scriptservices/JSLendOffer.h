// The page's "LendOffer" object: a book another user offers to lend, with its offer fields and
// its "product"; accepting or rejecting runs on a worker and calls the page back.
#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <string>

class JSLendOffer {
 public:
  static JSClassRef GetClass();
  static std::string GetClassName() { return "LendOffer"; }
  // Makes this class the one the bridge's offer maker uses.
  static void Install();
  // The exclusive name of answering the offer of a book: one answer at a time.
  static std::string ExclusiveName(const std::string& ean) { return "LendOffer::" + ean; }
};
