// A number with two texts (a security question: its id, the question, the answer).
#pragma once

#include <cstdint>
#include <string>

namespace TMClient_1_0 {

class NumberedStringPair {
 public:
  NumberedStringPair() = default;
  NumberedStringPair(int32_t number, std::string first)
      : number_(number), first_(std::move(first)) {}
  int32_t getNumber() const { return number_; }
  void setNumber(int32_t v) { number_ = v; }
  const std::string& firstText() const { return first_; }
  void setFirstText(std::string v) { first_ = std::move(v); }
  const std::string& secondText() const { return second_; }
  void setSecondText(std::string v) { second_ = std::move(v); }

 private:
  int32_t number_ = 0;
  std::string first_;
  std::string second_;
};

}  // namespace TMClient_1_0
