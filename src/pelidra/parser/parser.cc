/*
 * Runs the generated grammar over one script text. ParsePipeline borrows a pooled Parser, resets
 * it to the text and calls Run, and the grammar pulls token codes back out of the same object
 * through Lex. Mistakes in the script collect in errs_, of which the first is reported, while
 * misused injections and exceptions set fault_, which ends the token stream and makes Run return
 * false. Reset has to come before Run, because Run adds the start symbol to whatever state it
 * finds.
 */
#include "src/pelidra/parser/parser.h"

#include <execinfo.h>
#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <memory>

#include "src/base/pool.h"
#include "src/pelidra/parser/grammar.hh"
#include "src/pelidra/parser/logger.h"
#include "src/pelidra/parser/parser_impl.h"

namespace quorvane::pelidra::parser {

namespace {

using Token = yy::Grammar::token;

// A lexer kind without a case here becomes the grammar's undefined token, so a new kind needs a
// case before the grammar can accept it. Lex deals with comments, errors and the end of text
// before it gets this far.
int TokenCode(ItemType t) {
  switch (t) {
    case ItemType::kSemicolon:
      return Token::TOK_SEMICOLON;
    case ItemType::kComma:
      return Token::TOK_COMMA;
    case ItemType::kDot:
      return Token::TOK_DOT;
    case ItemType::kEOF:
      return Token::TOK_EOF;
    case ItemType::kID:
      return Token::TOK_ID;
    case ItemType::kNumber:
      return Token::TOK_NUMBER;
    case ItemType::kLeftParen:
      return Token::TOK_LEFT_PAREN;
    case ItemType::kLeftBracket:
      return Token::TOK_LEFT_BRACKET;
    case ItemType::kLeftBrace:
      return Token::TOK_LEFT_BRACE;
    case ItemType::kRightBrace:
      return Token::TOK_RIGHT_BRACE;
    case ItemType::kRightParen:
      return Token::TOK_RIGHT_PAREN;
    case ItemType::kRightBracket:
      return Token::TOK_RIGHT_BRACKET;
    case ItemType::kString:
      return Token::TOK_STRING;
    case ItemType::kQuotedString:
      return Token::TOK_QUOTED_STRING;
    case ItemType::kMultilineString:
      return Token::TOK_MULTILINE_STRING;
    case ItemType::kFor:
      return Token::TOK_FOR;
    case ItemType::kIn:
      return Token::TOK_IN;
    case ItemType::kWhile:
      return Token::TOK_WHILE;
    case ItemType::kBreak:
      return Token::TOK_BREAK;
    case ItemType::kContinue:
      return Token::TOK_CONTINUE;
    case ItemType::kReturn:
      return Token::TOK_RETURN;
    case ItemType::kEOL:
      return Token::TOK_EOL;
    case ItemType::kColon:
      return Token::TOK_COLON;
    case ItemType::kStr:
      return Token::TOK_STR;
    case ItemType::kInt:
      return Token::TOK_INT;
    case ItemType::kFloat:
      return Token::TOK_FLOAT;
    case ItemType::kBool:
      return Token::TOK_BOOL;
    case ItemType::kList:
      return Token::TOK_LIST;
    case ItemType::kMap:
      return Token::TOK_MAP;
    case ItemType::kAdd:
      return Token::TOK_ADD;
    case ItemType::kDiv:
      return Token::TOK_DIV;
    case ItemType::kGTE:
      return Token::TOK_GTE;
    case ItemType::kGT:
      return Token::TOK_GT;
    case ItemType::kNot:
      return Token::TOK_NOT;
    case ItemType::kLT:
      return Token::TOK_LT;
    case ItemType::kLTE:
      return Token::TOK_LTE;
    case ItemType::kMod:
      return Token::TOK_MOD;
    case ItemType::kMul:
      return Token::TOK_MUL;
    case ItemType::kNEQ:
      return Token::TOK_NEQ;
    case ItemType::kEQ:
      return Token::TOK_EQ;
    case ItemType::kEQEQ:
      return Token::TOK_EQEQ;
    case ItemType::kSub:
      return Token::TOK_SUB;
    case ItemType::kAddEq:
      return Token::TOK_ADD_EQ;
    case ItemType::kSubEq:
      return Token::TOK_SUB_EQ;
    case ItemType::kDivEq:
      return Token::TOK_DIV_EQ;
    case ItemType::kMulEq:
      return Token::TOK_MUL_EQ;
    case ItemType::kModEq:
      return Token::TOK_MOD_EQ;
    case ItemType::kTrue:
      return Token::TOK_TRUE;
    case ItemType::kFalse:
      return Token::TOK_FALSE;
    case ItemType::kIdentifier:
      return Token::TOK_IDENTIFIER;
    case ItemType::kAnd:
      return Token::TOK_AND;
    case ItemType::kOr:
      return Token::TOK_OR;
    case ItemType::kNil:
      return Token::TOK_NIL;
    case ItemType::kNull:
      return Token::TOK_NULL;
    case ItemType::kIf:
      return Token::TOK_IF;
    case ItemType::kElif:
      return Token::TOK_ELIF;
    case ItemType::kElse:
      return Token::TOK_ELSE;
    case ItemType::kStartStmts:
      return Token::TOK_START_STMTS;
    default:
      // Kinds the lexer never hands out.
      return Token::TOK_YYUNDEF;
  }
}

// The code a Bison parser takes as the end of its input. TOK_EOF is a different thing: an ordinary
// token that Lex sends just before this one.
constexpr int kEndMarker = 0;

std::string CodeText(int code) {
  if (code == kEndMarker) return "end marker";
  if (code == Token::TOK_START_STMTS) return "START_STMTS";
  return fmt::format("token {}", code);
}

}  // namespace

Parser::Parser() : grammar_(std::make_unique<yy::Grammar>(*this)) {}
// Defined here because the header only forward-declares yy::Grammar, and unique_ptr needs the
// complete type to delete it.
Parser::~Parser() = default;

// text_ and the query of each recorded error are views, so the caller must keep the text alive for
// as long as they are used.
void Parser::Reset(std::string_view text) {
  text_ = text;
  lexer_.Reset(text);
  pos_cache_.Reset(text);
  parse_result_.clear();
  nodes_.Clear();
  lists_.Clear();
  blocks_.Clear();
  if_elems_.Clear();
  if_lists_.Clear();
  errs_.clear();
  last_item_ = Item{};
  line_hint_ = 0;
  inject_ = 0;
  // A parse that stops right after TOK_EOF leaves the end marker pending. Without this line the
  // start symbol of the next Run would count as a second injection.
  injecting_ = false;
  fault_.clear();
}

// True means no internal fault, not a valid script: the caller still has to look at errs().
bool Parser::Run() {
  try {
    InjectItem(Token::TOK_START_STMTS);
    const int rc = grammar_->parse();
    // A failure that nobody explained becomes a fault; otherwise it would look like a successful
    // parse with no statements.
    if (rc != 0 && errs_.empty() && fault_.empty()) {
      fault_ = fmt::format("parser stopped with status {} and no error", rc);
    }
  } catch (const std::exception& e) {
    fault_ = e.what();
  } catch (...) {
    fault_ = "unknown exception";
  }
  return fault_.empty();
}

// There is room for one pending code. A refused code does not throw: it sets fault_, and Lex then
// ends the stream on its next call.
void Parser::InjectItem(int code) {
  if (injecting_) {
    ParserLogger().Warn(fmt::format("current inject is {}, new inject is {}",
                                    CodeText(inject_), CodeText(code)));
    fault_ = "cannot inject multiple Items into the token stream";
    return;
  }
  if (code != Token::TOK_START_STMTS && code != kEndMarker) {
    ParserLogger().Warn(fmt::format("current inject is {}", CodeText(code)));
    fault_ = "cannot inject symbol that isn't start symbol";
    return;
  }
  inject_ = code;
  injecting_ = true;
}

// Answers come in a fixed order: a fault, then a pending injection, then the lexer. The first two
// leave `item` and last_item_ untouched.
int Parser::Lex(Item* item) {
  // After an internal fault the stream ends at once.
  if (!fault_.empty()) return kEndMarker;
  if (injecting_) {
    // Frees the slot before returning, so that the end marker can be injected later in the same
    // parse.
    injecting_ = false;
    return inject_;
  }
  do {
    lexer_.NextItem(item);
  } while (item->typ == ItemType::kComment);
  // Saved ahead of the switch so that errors recorded from here on, and the kError test in
  // Unexpected, see this token.
  last_item_ = *item;
  switch (item->typ) {
    case ItemType::kEOF:
      // The end of the text takes two calls: TOK_EOF now, the end marker on the next one.
      InjectItem(kEndMarker);
      return Token::TOK_EOF;
    case ItemType::kError:
      // The lexer has stopped; the rest of the text is not read.
      AddParseErr({lexer_.start(), static_cast<token::Pos>(text_.size())},
                  std::string(item->val));
      return kEndMarker;
    default:
      return TokenCode(item->typ);
  }
}

token::LnColPos Parser::Resolve(token::Pos pos) {
  const std::vector<token::Pos>& lines = pos_cache_.line_start_pos();
  const auto size = static_cast<token::Pos>(text_.size());
  // A position equal to the text size is valid, since the end of input is reported there.
  if (pos >= 0 && pos <= size) {
    for (size_t i = line_hint_; i < lines.size() && i <= line_hint_ + 1; ++i) {
      if (pos < lines[i]) break;
      if (i + 1 == lines.size() || pos < lines[i + 1]) {
        line_hint_ = i;
        return token::LnColPos{pos, static_cast<int64_t>(i) + 1,
                               pos - lines[i] + 1};
      }
    }
  }
  const token::LnColPos lc = pos_cache_.LnCol(pos);
  // Lines count from 1 and the hint from 0. A failed lookup has no line and leaves the hint alone.
  if (lc.ln > 0) line_hint_ = static_cast<size_t>(lc.ln - 1);
  return lc;
}

void Parser::AddParseErr(PositionRange pos, std::string msg) {
  errs_.push_back(ParseError{pos, std::move(msg), text_});
}

// The last-read token is often the one after the faulty construct: `x = 5 / 0` is reported at
// column 10, the end of input.
void Parser::ErrAtLastRead(std::string msg) {
  AddParseErr(last_item_.Range(), std::move(msg));
}

void Parser::Unexpected() {
  if (!errs_.empty() || last_item_.typ == ItemType::kError) return;
  ErrAtLastRead("unexpected: " + last_item_.Desc());
}

// A position outside `query` puts the lookup's own message where line and column would stand.
std::string ParseError::String() const {
  auto lc = token::LnCol(query, pos.start);
  const std::string where =
      lc.ok() ? fmt::format("{}:{}", lc->ln, lc->col) : lc.error().message();
  return fmt::format("{} parse error: {}", where, err);
}

std::string String(const ParseErrors& errs) {
  std::string out;
  for (const ParseError& e : errs) {
    std::string text = e.String();
    if (text.empty()) continue;
    if (!out.empty()) out.push_back('\n');
    out.append(text);
  }
  return out;
}

std::string ParseResult::ErrorText() const {
  if (error != nullptr) return error->Error();
  return fault.message();
}

namespace {

base::Pool<Parser>& ParserPool() {
  // Allocated once and never deleted, so it stays usable while static objects are destroyed at
  // exit.
  static base::Pool<Parser>* const pool = new base::Pool<Parser>(
      [] { return std::make_unique<Parser>(); },
      // Drops the last tree and the views of the last text.
      [](Parser& p) { p.Reset(std::string_view()); });
  return *pool;
}

// Runs after Run has returned, so the frames show who called the parser rather than where the
// fault arose.
void ReportPanic(const std::string& what) {
  void* frames[64];
  const int n = backtrace(frames, 64);
  std::string out = fmt::format("parser panic: {}\n", what);
  if (char** symbols = backtrace_symbols(frames, n); symbols != nullptr) {
    // The size is tested before each frame is added, so the last one may carry the text past 64
    // KiB.
    for (int i = 0; i < n && out.size() < 64 * 1024; ++i) {
      out.append(symbols[i]).push_back('\n');
    }
    // backtrace_symbols returns one block that holds the strings too, so a single free releases
    // everything.
    std::free(symbols);
  }
  std::fwrite(out.data(), 1, out.size(), stderr);
}

}  // namespace

ParseResult ParsePipeline(std::string_view name, std::string_view text) {
  ParseResult out;
  auto p = ParserPool().Get();
  p->Reset(text);
  // Faults are checked before script errors, since errors recorded during a broken parse may only
  // be its consequences. The detail goes to stderr and the caller gets a general message.
  if (!p->Run()) {
    ReportPanic(p->fault());
    out.fault = base::Error::New("unexpected error");
    return out;
  }
  if (!p->errs().empty()) {
    const ParseError& first = p->errs().front();
    out.error = errchain::NewErr(name, p->pos_cache().LnCol(first.pos.start),
                                 first.err);
    return out;
  }
  // Moved out while the parser is still held, because its next Reset clears the result.
  out.stmts = p->TakeResult();
  return out;
}

}  // namespace quorvane::pelidra::parser
