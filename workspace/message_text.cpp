/*
 * Turns failures and line lists into message-line text. An engine error gives its printed form and
 * any other exception its what(). Text is stripped of surrounding white space, and lines are
 * joined with newlines.
 */
#include "workspace/message_text.h"

#include <algorithm>
#include <cctype>

#include "engine/common/error.h"

namespace zezido::workspace {

std::string errorText(const std::exception& error) {
  if (const auto* engine = dynamic_cast<const EngineError*>(&error)) return engine->printed();
  return error.what();
}

std::string trimmed(const std::string& text) {
  const auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
  auto begin = std::find_if_not(text.begin(), text.end(), isSpace);
  // The backward search stops at begin, so the ends never cross; all-blank text gives an empty
  // string.
  auto end = std::find_if_not(text.rbegin(), std::string::const_reverse_iterator(begin), isSpace);
  return std::string(begin, end.base());
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

}  // namespace zezido::workspace
