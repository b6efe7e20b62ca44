/*
 * Shapes a system's error sentence into a phrase to follow "context: ".
 */
#include "platform/system_error.h"

#include "base/text.h"

namespace zevu {

std::string errorPhrase(std::string_view sentence) {
  while (!sentence.empty() && (sentence.back() == '\n' || sentence.back() == '\r' ||
                               sentence.back() == ' ' || sentence.back() == '.')) {
    sentence.remove_suffix(1);
  }
  std::string out(sentence);
  auto isUpper = [](char c) { return c >= 'A' && c <= 'Z'; };
  // Only a lone capital is lowered: "No such" gives "no such", but "ANSI" keeps its case because
  // its second letter is a capital too.
  if (!out.empty() && isUpper(out[0]) && (out.size() < 2 || !isUpper(out[1]))) {
    out.replace(0, 1, asciiLower(out.substr(0, 1)));
  }
  return out;
}

}  // namespace zevu
