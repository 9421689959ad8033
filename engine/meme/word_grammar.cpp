/*
 * Parses a phrase grammar into a tree of Node values and matches word lists against it by
 * backtracking. GrammarParser is a recursive-descent parser that keeps one position in the text
 * and builds nested sequences, where each bracket or parenthesis becomes a choice between
 * alternative sequences. The constructor parses first and then checkSlots walks the whole tree, so
 * every slot name has a check before any match runs. match drives Matcher with a final
 * continuation that accepts only the end of the word list.
 */
#include "engine/meme/word_grammar.h"

#include <cctype>
#include <stdexcept>

namespace zezido::meme {

// A word matches one equal word, a slot matches any one word its check accepts, and a choice
// matches one of its alternatives in order; only words and slots read text, and only choices read
// alternatives and optional.
struct WordGrammar::Node {
  enum class Type { kWord = 1, kSlot, kChoice };
  Type type = Type::kWord;
  std::string text;                             // the word, or the slot's name
  std::vector<std::vector<Node>> alternatives;  // kChoice
  bool optional = false;                        // kChoice: "[...]" rather than "(...)"
};

namespace {

using Node = WordGrammar::Node;

class GrammarParser {
 public:
  explicit GrammarParser(std::string_view text) : text_(text) {}

  std::vector<Node> parseAll() {
    std::vector<Node> sequence = parseSequence();
    skipSpaces();
    if (at_ != text_.size()) fault();
    return sequence;
  }

 private:
  void skipSpaces() {
    while (at_ < text_.size() && text_[at_] == ' ') ++at_;
  }
  [[noreturn]] void fault() const {
    throw std::invalid_argument("bad phrase grammar at " + std::to_string(at_) + ": " +
                                std::string(text_));
  }

  // Reads items until the end of the text or a '|', ']' or ')' and leaves the position on that
  // character, so the caller decides whether it closes a choice; the result may be empty.
  std::vector<Node> parseSequence() {
    std::vector<Node> sequence;
    for (;;) {
      skipSpaces();
      if (at_ == text_.size() || text_[at_] == '|' || text_[at_] == ']' || text_[at_] == ')') {
        return sequence;
      }
      const char c = text_[at_];
      if (c == '[' || c == '(') {
        ++at_;
        Node choice{.type = Node::Type::kChoice, .optional = c == '['};
        for (;;) {
          choice.alternatives.push_back(parseSequence());
          // An empty alternative faults, so "[]", "(a|)" and "[|b]" are all rejected.
          if (choice.alternatives.back().empty()) fault();
          if (at_ < text_.size() && text_[at_] == '|') {
            ++at_;
            continue;
          }
          // The closer must match the opener, so "(a]" faults, and so does text that ends inside a
          // choice.
          if (at_ == text_.size() || text_[at_] != (c == '[' ? ']' : ')')) fault();
          ++at_;
          break;
        }
        sequence.push_back(std::move(choice));
        continue;
      }
      // A word runs up to the next space, bar or bracket, and it has at least one character
      // because the checks above left a non-separator at the position.
      const std::size_t start = at_;
      while (at_ < text_.size() &&
             std::string_view(" |[]()").find(text_[at_]) == std::string_view::npos) {
        ++at_;
      }
      std::string word(text_.substr(start, at_ - start));
      // A word that starts with an upper-case letter is a slot, so "RATIO" and "Ratio" are both
      // slots and "ratio" is a plain word.
      const bool slot = std::isupper(static_cast<unsigned char>(word.front())) != 0;
      sequence.push_back(
          Node{.type = slot ? Node::Type::kSlot : Node::Type::kWord, .text = std::move(word)});
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// Holds the words and checks of one match call. slots grows as slot words are taken and shrinks on
// backtracking, so it only ever holds the slots of the path being tried.
struct Matcher {
  std::span<const std::string> words;
  const std::map<std::string, WordGrammar::SlotCheck, std::less<>>& checks;
  WordGrammar::Slots slots;

  using Continue = std::function<bool(std::size_t)>;

  // Whether sequence[item...] matches from word `at` on and `then` accepts where it ends.
  bool sequence(const std::vector<Node>& nodes, std::size_t item, std::size_t at,
                const Continue& then) {
    // Every item has matched, so the rest of the words is left to the continuation; for the whole
    // grammar that continuation accepts only the end.
    if (item == nodes.size()) return then(at);
    const Node& node = nodes[item];
    // next goes on with the following item. Each alternative of a choice is therefore matched
    // together with the rest of the sequence, and a later failure backtracks into the choice.
    const Continue next = [&](std::size_t after) { return sequence(nodes, item + 1, after, then); };
    switch (node.type) {
      case Node::Type::kWord:
        return at < words.size() && words[at] == node.text && next(at + 1);
      case Node::Type::kSlot:
        // The find cannot miss here, because checkSlots in the constructor required a check for
        // every slot name.
        if (at >= words.size() || !checks.find(node.text)->second(words[at])) return false;
        slots.emplace_back(node.text, words[at]);
        if (next(at + 1)) return true;
        // Removes the pair when the rest fails, so an abandoned path leaves no slot behind.
        slots.pop_back();
        return false;
      case Node::Type::kChoice:
        for (const std::vector<Node>& alternative : node.alternatives) {
          if (sequence(alternative, 0, at, next)) return true;
        }
        // An optional part is skipped only after every alternative fails, and matching goes on at
        // the same word. For "[a] a" against the single word "a", taking "a" first leaves nothing
        // for the second item, so the skip is what wins.
        return node.optional && next(at);
    }
    return false;
  }
};

// Recurses into every choice's alternatives, so slots nested at any depth are checked.
void checkSlots(const std::vector<Node>& nodes,
                const std::map<std::string, WordGrammar::SlotCheck, std::less<>>& checks) {
  for (const Node& node : nodes) {
    if (node.type == Node::Type::kSlot && !checks.contains(node.text)) {
      throw std::invalid_argument("phrase grammar slot without a check: " + node.text);
    }
    for (const auto& alternative : node.alternatives) checkSlots(alternative, checks);
  }
}

}  // namespace

WordGrammar::WordGrammar(std::string_view grammar,
                         std::map<std::string, SlotCheck, std::less<>> slots)
    : sequence_(std::make_shared<const std::vector<Node>>(GrammarParser(grammar).parseAll())),
      slots_(std::move(slots)) {
  // Runs after parsing, so a grammar that does not parse is reported before a slot without a
  // check.
  checkSlots(*sequence_, slots_);
}

// Defaulted here, where Node is a complete type.
WordGrammar::~WordGrammar() = default;
WordGrammar::WordGrammar(WordGrammar&&) noexcept = default;
WordGrammar& WordGrammar::operator=(WordGrammar&&) noexcept = default;

std::optional<WordGrammar::Slots> WordGrammar::match(std::span<const std::string> words) const {
  Matcher matcher{.words = words, .checks = slots_, .slots = {}};
  // Accepts an end only when it is the last word, which makes a prefix match fail and sends the
  // search back into earlier choices.
  if (!matcher.sequence(*sequence_, 0, 0, [&](std::size_t end) { return end == words.size(); })) {
    return std::nullopt;
  }
  return std::move(matcher.slots);
}

}  // namespace zezido::meme
