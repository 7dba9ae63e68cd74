/*
 * Cuts a source text into items, one per NextItem call. Each state function reads some characters
 * and returns the state to run next; NextItem keeps running them until one has produced an item or
 * an error, and state_ carries the place to resume over to the following call. The states share a
 * window on the input from start_ to pos_: Next and Accept widen it, Emit hands it out and closes
 * it, and Ignore drops it. Bracket depths are counted along the way and judged when the text ends.
 */
#include "src/pelidra/parser/lexer.h"

#include <fmt/format.h>

#include "src/base/hex.h"
#include "src/base/strconv.h"
#include "src/base/utf8.h"
#include "src/pelidra/parser/logger.h"

namespace quorvane::pelidra::parser {

namespace {

constexpr std::string_view kDecimalDigits = "0123456789";
constexpr std::string_view kHexDigits = "0123456789abcdefABCDEF";

bool IsASCIILetter(int32_t r) {
  return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
}
bool IsDigit(int32_t r) { return r >= '0' && r <= '9'; }
// Letters, digits, "_" and every character of two or more UTF-8 bytes (an
// invalid byte reads as U+FFFD, which is one of them).
bool IsNameChar(int32_t r) {
  return IsASCIILetter(r) || IsDigit(r) || r == '_' || r >= 0x80;
}

// Anything that is no digit, the negative kEOFRune included, gives 16, so the single test d >=
// base in LexEscape refuses it. For '9' the value is 9, which octal refuses and hexadecimal takes.
int DigitVal(int32_t r) {
  const int v = r < 0 ? -1 : base::HexDigitValue(static_cast<char32_t>(r));
  return v < 0 ? 16 : v;  // larger than any base
}

std::string RuneU(int32_t r) {
  return base::FormatU(static_cast<char32_t>(r), true);
}

}  // namespace

// A null logger is replaced here once, so logger_ is never null and LexEscape may dereference it
// without a test.
Lexer::Lexer(std::string_view input, const base::Logger* logger)
    : logger_(logger != nullptr ? logger : &ParserLogger()) {
  Reset(input);
}

// Every field except logger_ goes back to its starting value, so depths and quote flags of one
// text can't affect the next.
void Lexer::Reset(std::string_view input) {
  input_ = input;
  state_ = State::kStatements;
  pos_ = start_ = width_ = last_pos_ = 0;
  itemp_ = nullptr;
  scanned_item_ = false;
  paren_depth_ = brace_depth_ = bracket_depth_ = 0;
  string_open_ = 0;
  backquote_open_ = false;
  error_.clear();
}

// Steps past one character and leaves its length in width_ for Backup. At the end width_ is 0, so
// Backup then moves nothing and further calls keep answering kEOFRune. Only the latest length is
// remembered, so a second Backup in a row would land in the wrong place.
Lexer::Rune Lexer::Next() {
  if (pos_ >= static_cast<token::Pos>(input_.size())) {
    width_ = 0;
    return kEOFRune;
  }
  const auto b = static_cast<unsigned char>(input_[pos_]);
  if (b < 0x80) {
    width_ = 1;
    ++pos_;
    return b;
  }
  const base::DecodedRune d = base::DecodeRune(input_.substr(pos_));
  width_ = static_cast<token::Pos>(d.width);
  pos_ += width_;
  return static_cast<Rune>(d.rune);
}

// The range test must come before the cast to char: narrowed, kEOFRune or a non-ASCII character
// could match by accident. A character outside the set is put back, so a failed call leaves pos_
// as it was.
bool Lexer::Accept(std::string_view set) {
  const Rune r = Next();
  if (r >= 0 && r < 0x80 && set.find(static_cast<char>(r)) != set.npos) {
    return true;
  }
  Backup();
  return false;
}

void Lexer::AcceptRun(std::string_view set) {
  while (Accept(set)) {
  }
}

// Closes the window: the item covers start_ up to pos_ and the next one begins at pos_. When both
// are equal the item's text is empty, as for kEOF.
void Lexer::Emit(ItemType t) {
  *itemp_ = Item{t, start_, input_.substr(start_, pos_ - start_)};
  start_ = pos_;
  scanned_item_ = true;
}

// start_ stays put, so the error is positioned where the failed item began. The message is moved
// into error_ before the item is built from it. Returning kStopped lets a state report and stop
// with one return statement.
Lexer::State Lexer::Errorf(std::string msg) {
  error_ = std::move(msg);
  *itemp_ = Item{ItemType::kError, start_, error_};
  scanned_item_ = true;
  return State::kStopped;
}

void Lexer::NextItem(Item* item) {
  scanned_item_ = false;
  itemp_ = item;
  // After an error, start_ and pos_ still enclose the text read so far, so the first kEOF carries
  // it; Emit then closes the window and later ones are empty.
  if (state_ == State::kStopped) {
    Emit(ItemType::kEOF);
  } else {
    // Several states may run for one item, since skipping spaces or handing over to a longer token
    // produces nothing. For " x" the order is kStatements, kSpaceNotEOL, kStatements,
    // kKeywordOrIdentifier.
    while (!scanned_item_) {
      switch (state_) {
        case State::kStatements:
          state_ = LexStatements();
          break;
        case State::kKeywordOrIdentifier:
          state_ = LexKeywordOrIdentifier();
          break;
        case State::kSpaceNotEOL:
          state_ = LexSpaceNotEOL();
          break;
        case State::kNumberOrDuration:
          state_ = LexNumberOrDuration();
          break;
        case State::kString:
          state_ = LexString();
          break;
        case State::kEscape:
          state_ = LexEscape();
          break;
        case State::kMultilineString:
          state_ = LexMultilineString();
          break;
        case State::kRawString:
          state_ = LexRawString();
          break;
        case State::kLineComment:
          state_ = LexLineComment();
          break;
        case State::kStopped:
          // Unreachable: a state that stops has produced its item.
          Emit(ItemType::kEOF);
          break;
      }
    }
  }
  last_pos_ = item->pos;
}

// The hub that the other states come back to after a finished item or skipped spaces. It is
// entered with start_ equal to pos_, so whatever it reads belongs to the new item.
Lexer::State Lexer::LexStatements() {
  // Tested before Next, because LexLineComment expects pos_ to be on the "#" and steps over it
  // itself.
  if (pos_ < static_cast<token::Pos>(input_.size()) && input_[pos_] == '#') {
    return State::kLineComment;
  }
  const Rune r = Next();
  switch (r) {
    case kEOFRune:
      if (paren_depth_ != 0) return Errorf("unclosed left parenthesis");
      if (bracket_depth_ != 0) return Errorf("unclosed left bracket");
      if (brace_depth_ != 0) return Errorf("unclosed left brace");
      Emit(ItemType::kEOF);
      return State::kStopped;
    case ' ':
    case '\t':
    case '\r':
      return State::kSpaceNotEOL;
    case '\n':
      Emit(ItemType::kEOL);
      return State::kStatements;
    case ',':
      Emit(ItemType::kComma);
      return State::kStatements;
    case ';':
      Emit(ItemType::kSemicolon);
      return State::kStatements;
    case ':':
      Emit(ItemType::kColon);
      return State::kStatements;
    case '.':
      Emit(ItemType::kDot);
      return State::kStatements;
    case '(':
      Emit(ItemType::kLeftParen);
      ++paren_depth_;
      return State::kStatements;
    case ')':
      // The item is emitted before the depth is tested. When there is nothing to close, Errorf
      // overwrites that same item, so the caller sees just the error, at the position after the
      // parenthesis: 2 for "a)".
      Emit(ItemType::kRightParen);
      if (--paren_depth_ < 0) {
        return Errorf(
            fmt::format("unexpected right parenthesis {}", base::QuoteRune(r)));
      }
      return State::kStatements;
    case '[':
      ++bracket_depth_;
      Emit(ItemType::kLeftBracket);
      return State::kStatements;
    case ']':
      --bracket_depth_;
      Emit(ItemType::kRightBracket);
      return State::kStatements;
    case '{':
      Emit(ItemType::kLeftBrace);
      ++brace_depth_;
      return State::kStatements;
    case '}':
      Emit(ItemType::kRightBrace);
      if (--brace_depth_ < 0) {
        return Errorf(
            fmt::format("unexpected right parenthesis {}", base::QuoteRune(r)));
      }
      return State::kStatements;
    case '+':
      // The "=" has to follow directly; any other character is put back by Accept, so "+ =" gives
      // two items.
      Emit(Accept("=") ? ItemType::kAddEq : ItemType::kAdd);
      return State::kStatements;
    case '-':
      Emit(Accept("=") ? ItemType::kSubEq : ItemType::kSub);
      return State::kStatements;
    case '*':
      Emit(Accept("=") ? ItemType::kMulEq : ItemType::kMul);
      return State::kStatements;
    case '/':
      Emit(Accept("=") ? ItemType::kDivEq : ItemType::kDiv);
      return State::kStatements;
    case '%':
      Emit(Accept("=") ? ItemType::kModEq : ItemType::kMod);
      return State::kStatements;
    case '=':
      Emit(Accept("=") ? ItemType::kEQEQ : ItemType::kEQ);
      return State::kStatements;
    case '!':
      Emit(Accept("=") ? ItemType::kNEQ : ItemType::kNot);
      return State::kStatements;
    case '<':
      Emit(Accept("=") ? ItemType::kLTE : ItemType::kLT);
      return State::kStatements;
    case '>':
      Emit(Accept("=") ? ItemType::kGTE : ItemType::kGT);
      return State::kStatements;
    case '&':
      if (Accept("&")) {
        Emit(ItemType::kAnd);
        return State::kStatements;
      }
      return Errorf("unexpected character: '&', expected \"&&\"");
    case '|':
      if (Accept("|")) {
        Emit(ItemType::kOr);
        return State::kStatements;
      }
      return Errorf("unexpected character: '|', expected \"||\"");
    case '"':
    case '\'':
      // Two equal quotes are either an empty string or the start of a triple quote, and the third
      // character decides. A different quote is ordinary content: in "'" the apostrophe goes to
      // LexString.
      if (Peek() == r) {
        Next();
        if (Peek() == r) {
          Next();
          return State::kMultilineString;
        }
        Emit(ItemType::kString);
        return State::kStatements;
      }
      // Remembered so that LexString ends only at the same quote, which lets "it's" keep its
      // apostrophe.
      string_open_ = r;
      return State::kString;
    case '`':
      backquote_open_ = true;
      return State::kRawString;
    default:
      break;
  }
  if (IsDigit(r)) {
    // The digit is put back because LexNumberOrDuration has to see a leading 0 to recognize 0x.
    Backup();
    return State::kNumberOrDuration;
  }
  if (r == '_' || IsASCIILetter(r) || r >= 0x80) {
    Backup();
    return State::kKeywordOrIdentifier;
  }
  return Errorf(fmt::format("unexpected character: {}", base::QuoteRune(r)));
}

Lexer::State Lexer::LexKeywordOrIdentifier() {
  const auto size = static_cast<token::Pos>(input_.size());
  while (true) {
    // ASCII name characters in one sweep; anything else by rune.
    while (pos_ < size) {
      const auto c = static_cast<unsigned char>(input_[pos_]);
      if (c >= 0x80 || !IsNameChar(c)) break;
      ++pos_;
    }
    width_ = 0;
    const Rune r = Next();
    if (r == kEOFRune || !IsNameChar(r)) {
      Backup();
      break;
    }
  }
  const std::string_view word = input_.substr(start_, pos_ - start_);
  Emit(LookupKeyword(word));
  return State::kStatements;
}

Lexer::State Lexer::LexSpaceNotEOL() {
  while (true) {
    const Rune r = Next();
    // A newline ends the run and is left unread, since it is an item of its own.
    if (r != ' ' && r != '\t' && r != '\r') {
      Backup();
      break;
    }
  }
  Ignore();
  return State::kStatements;
}

// Checks the shape of a number, not its value, so "0x" and "1e" pass. In "1.2.3" just one dot is
// taken, giving "1.2", "." and "3".
Lexer::State Lexer::LexNumberOrDuration() {
  std::string_view digits = kDecimalDigits;
  // The hexadecimal set contains "e", so "0x1e3" is consumed whole as digits. In "0b101" the "b"
  // isn't accepted, which leaves "0" and makes the test below refuse the rest.
  if (Accept("0") && Accept("xX")) digits = kHexDigits;
  AcceptRun(digits);
  if (Accept(".")) AcceptRun(digits);
  if (Accept("eE")) {
    Accept("+-");
    AcceptRun(kDecimalDigits);
  }
  const Rune r = Peek();
  if (IsASCIILetter(r) || IsDigit(r) || r == '_') {
    return Errorf(fmt::format(
        "bad duration: {}", base::Quote(input_.substr(start_, pos_ - start_))));
  }
  Emit(ItemType::kNumber);
  return State::kStatements;
}

// Entered after the opening quote and again after each escape. start_ doesn't move in between, so
// the item spans both quotes and keeps escapes as written.
Lexer::State Lexer::LexString() {
  while (true) {
    const Rune r = Next();
    if (r == '\n' || r == kEOFRune) {
      return Errorf("unterminated quoted string within lexString");
    }
    if (r == '\\') return State::kEscape;
    if (r == static_cast<Rune>(base::kRuneError)) {
      return Errorf("invalid UTF-8 rune");
    }
    if (r == string_open_) {
      Emit(ItemType::kString);
      return State::kStatements;
    }
  }
}

// Checks one escape, with the backslash already read, and returns to LexString. The computed
// number serves the range check and the debug record; it isn't stored in the item.
Lexer::State Lexer::LexEscape() {
  Rune ch = Next();
  int n;
  uint32_t base;
  uint32_t max;
  switch (ch) {
    case 'a':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
    case 'v':
    case '\\':
      return State::kString;
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
      // Here ch is already the first of the three digits, whereas the x and u forms read one more
      // character to get theirs.
      n = 3, base = 8, max = 255;
      break;
    case 'x':
    case 'X':
      ch = Next();
      n = 2, base = 16, max = 255;
      break;
    case 'u':
      ch = Next();
      n = 4, base = 16, max = base::kMaxRune;
      break;
    case 'U':
      ch = Next();
      n = 8, base = 16, max = base::kMaxRune;
      break;
    case kEOFRune:
      return Errorf("escape squence not terminated");
    default:
      if (ch == string_open_ || (ch == '`' && backquote_open_)) {
        return State::kString;
      }
      return Errorf(fmt::format("unknown escape sequence {}", RuneU(ch)));
  }

  QV_LOG(*logger_, kDebug,
         fmt::format("n: {}, base: {}, max: {}", n, base, max));
  uint32_t x = 0;
  while (n > 0) {
    const auto d = static_cast<uint32_t>(DigitVal(ch));
    if (d >= base) {
      if (ch == kEOFRune) return Errorf("escape sequence not terminated");
      return Errorf(
          fmt::format("illegal character {} in escape sequence", RuneU(ch)));
    }
    // Eight hexadecimal digits, the longest form, just fill 32 bits, so x can't wrap. For \101 it
    // goes 1, 8, 65.
    x = x * base + d;
    --n;
    // The character after the last digit is left for the string.
    if (n > 0) ch = Next();
  }
  QV_LOG(*logger_, kDebug, fmt::format("get number {}", x));
  if (x > max || (x >= 0xD800 && x < 0xE000)) {
    return Errorf("escape sequence is an invalid Unicode code point");
  }
  return State::kString;
}

// The three opening quotes are already consumed, so the count starts at 0 and six quotes in a row
// are an empty string. Both kinds count toward the closing three, and any other character restarts
// the count.
Lexer::State Lexer::LexMultilineString() {
  int quotes = 0;
  while (true) {
    const Rune r = Next();
    if (r == kEOFRune) {
      return Errorf("unterminated quoted string within lexMultilineString");
    }
    if (r == static_cast<Rune>(base::kRuneError)) {
      return Errorf("invalid UTF-8 rune");
    }
    if (r == '"' || r == '\'') {
      if (++quotes == 3) {
        Emit(ItemType::kMultilineString);
        return State::kStatements;
      }
    } else {
      quotes = 0;
    }
  }
}

// A backslash has no meaning here and newlines are allowed, so the first back quote ends the item.
Lexer::State Lexer::LexRawString() {
  while (true) {
    const Rune r = Next();
    if (r == kEOFRune) return Errorf("unterminated raw string");
    if (r == static_cast<Rune>(base::kRuneError)) {
      return Errorf("invalid UTF-8 rune");
    }
    if (r == '`') {
      Emit(ItemType::kQuotedString);
      return State::kStatements;
    }
  }
}

Lexer::State Lexer::LexLineComment() {
  ++pos_;  // the "#"
  // Stops before the line break, so a newline still becomes its own item and a carriage return is
  // skipped as space.
  const size_t end = input_.find_first_of("\r\n", pos_);
  pos_ = end == std::string_view::npos ? static_cast<token::Pos>(input_.size())
                                       : static_cast<token::Pos>(end);
  Emit(ItemType::kComment);
  return State::kStatements;
}

}  // namespace quorvane::pelidra::parser
