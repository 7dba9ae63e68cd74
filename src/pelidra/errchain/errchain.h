#pragma once

// The script error of the Pelidra language: a message and a chain of
// positions, first where the error arose, then every call site it passed
// through on its way out, innermost first. Every lexical, syntax, check and
// run error of the language and of its built-in functions is a `PlError`.
//
// Text form (`Error`):
//   inner.p:3:5: message
//   outer.p:10:1:
//
// Thread-safety: not synchronised. A `PlError` is built and extended by the
// one parse, check or run that produced it, then handed to the caller; it is
// shared by reference, so whoever appends to its chain changes it for every
// holder (`Copy` first to extend a shared one privately).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/pelidra/token/pos.h"

namespace quorvane::pelidra::errchain {

// One entry of an error's chain. Serialised keys: "file", "ln", "col",
// "pos".
struct Position {
  std::string file;
  int64_t ln = -1;
  int64_t col = -1;
  int64_t pos = -1;

  bool operator==(const Position&) const = default;
};

// Serialised keys: "pos_chain", "error".
class PlError {
 public:
  PlError() = default;
  PlError(std::vector<Position> pos_chain, std::string err)
      : pos_chain_(std::move(pos_chain)), err_(std::move(err)) {}

  // Appends one call site and answers this same error.
  PlError& ChainAppend(std::string_view file, const token::LnColPos& pos);

  // A new error with its own copy of the chain and the same message.
  std::shared_ptr<PlError> Copy() const;

  // "file:ln:col: message", then "\nfile:ln:col:" per further entry; the
  // empty text for an empty chain, whatever the message.
  std::string Error() const;

  const std::vector<Position>& pos_chain() const { return pos_chain_; }
  const std::string& err() const { return err_; }

 private:
  std::vector<Position> pos_chain_;
  std::string err_;
};

using PlErrorPtr = std::shared_ptr<PlError>;

// An error with a chain of exactly one position.
PlErrorPtr NewErr(std::string_view file, const token::LnColPos& pos,
                  std::string msg);

}  // namespace quorvane::pelidra::errchain
