#pragma once

// The Pelidra lexer: a hand-written state machine that hands out one item at
// a time on the parser's demand.
//
// Lexical shape: statements end at newlines (which are items) or
// semicolons; spaces, tabs and carriage returns are dropped; "#" comments
// run to the end of the line; names start with a letter, "_" or a non-ASCII
// character; keywords are case-insensitive; numbers are decimal or
// hexadecimal integers and decimal floats ("inf" and "nan" too); strings
// are '...' or "..." with escapes, triple-quoted without escapes, or
// back-quoted (names).
//
// Every lexical error is one kError item carrying the message; the lexer
// stops after it, and after kEOF, and then answers kEOF forever.
//
// Thread-safety: a lexer belongs to one parse on one thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "src/base/log.h"
#include "src/pelidra/parser/item.h"
#include "src/pelidra/token/pos.h"

namespace quorvane::pelidra::parser {

class Lexer {
 public:
  // REQUIRES: `input` and `logger` outlive the lexer and the items it
  // hands out. A null logger means the package logger.
  explicit Lexer(std::string_view input = {},
                 const base::Logger* logger = nullptr);

  Lexer(const Lexer&) = delete;
  Lexer& operator=(const Lexer&) = delete;

  // Starts over on a new text.
  void Reset(std::string_view input);

  // Fills `item` with the next item.
  void NextItem(Item* item);

  // Where the current item began; where an error item is positioned.
  token::Pos start() const { return start_; }
  // The offset of the last item handed out.
  token::Pos last_pos() const { return last_pos_; }
  std::string_view input() const { return input_; }

 private:
  using Rune = int32_t;
  static constexpr Rune kEOFRune = -1;

  enum class State {
    kStopped,
    kStatements,
    kKeywordOrIdentifier,
    kSpaceNotEOL,
    kNumberOrDuration,
    kString,
    kEscape,
    kMultilineString,
    kRawString,
    kLineComment,
  };

  Rune Next();
  void Backup() { pos_ -= width_; }
  Rune Peek() {
    const Rune r = Next();
    Backup();
    return r;
  }
  // Takes the next character when it is one of `set` (ASCII).
  bool Accept(std::string_view set);
  void AcceptRun(std::string_view set);
  void Emit(ItemType t);
  void Ignore() { start_ = pos_; }
  State Errorf(std::string msg);

  State LexStatements();
  State LexKeywordOrIdentifier();
  State LexSpaceNotEOL();
  State LexNumberOrDuration();
  State LexString();
  State LexEscape();
  State LexMultilineString();
  State LexRawString();
  State LexLineComment();

  std::string_view input_;
  const base::Logger* logger_;
  State state_ = State::kStatements;
  token::Pos pos_ = 0;
  token::Pos start_ = 0;
  token::Pos width_ = 0;
  token::Pos last_pos_ = 0;
  Item* itemp_ = nullptr;
  bool scanned_item_ = false;
  int64_t paren_depth_ = 0;
  int64_t brace_depth_ = 0;
  int64_t bracket_depth_ = 0;
  Rune string_open_ = 0;
  bool backquote_open_ = false;
  std::string error_;  // the message of the last error item
};

}  // namespace quorvane::pelidra::parser
