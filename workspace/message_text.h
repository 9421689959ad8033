#pragma once
// How the workspace turns failures into the texts of its message line. Internal to the workspace.

#include <exception>
#include <string>
#include <vector>

namespace zezido::workspace {

// An EngineError in its printed form; any other exception's what() as it is.
std::string errorText(const std::exception& error);

// The text without leading and trailing white space.
std::string trimmed(const std::string& text);

// The lines joined with '\n'.
std::string joinLines(const std::vector<std::string>& lines);

}  // namespace zezido::workspace
