// A number with two texts (a security question: its id, the question, the answer).
#pragma once

#include <cstdint>
#include <string>

namespace TMClient_1_0 {

struct NumberedStringPair {
  int32_t number = 0;
  std::string first;
  std::string second;
};

}  // namespace TMClient_1_0
