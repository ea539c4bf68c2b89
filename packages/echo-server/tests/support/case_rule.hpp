#pragma once
// The header-name case rule written out byte by byte, which the tests hold
// the block-wise versions to: a letter after a dash or at the start upper
// case, every other letter lower case.
#include <string>

namespace testrule {

inline std::string canonicalByRule(std::string s) {
  bool up = true;
  for (char& c : s) {
    if (up && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!up && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    up = c == '-';
  }
  return s;
}

}  // namespace testrule
