#pragma once
// Matching a list of words against a short phrase grammar written the way people document
// phrases: words, [optional parts], (alternatives | separated by bars), nested freely, and
// upper-case slots that take one word checked by a predicate. For example
//   crop [it | this | the gif] [[to] [a] (square | RATIO) [aspect ratio]]
// The whole word list must match. Among the ways optional parts may be taken or left, earlier
// alternatives and taking an optional part are tried first, and the first complete match wins.
// Internal to the meme and GIF command rules.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zezido::meme {

class WordGrammar {
 public:
  using SlotCheck = std::function<bool(std::string_view word)>;
  // The words given to the slots of a match, in phrase order: {slot name, word}.
  using Slots = std::vector<std::pair<std::string, std::string>>;

  // `grammar` as above; `slots` checks the words of each upper-case slot name it uses. A grammar
  // that does not parse, or a slot without a check, is a programming fault
  // (std::invalid_argument).
  WordGrammar(std::string_view grammar, std::map<std::string, SlotCheck, std::less<>> slots = {});
  ~WordGrammar();
  WordGrammar(WordGrammar&&) noexcept;
  WordGrammar& operator=(WordGrammar&&) noexcept;

  // The slots of the first complete match of `words`, or nullopt.
  std::optional<Slots> match(std::span<const std::string> words) const;

  struct Node;  // one word, slot or choice of the parsed grammar (word_grammar.cpp)

 private:
  std::shared_ptr<const std::vector<Node>> sequence_;
  std::map<std::string, SlotCheck, std::less<>> slots_;
};

}  // namespace zezido::meme
