/*
 * Builds script errors, extends their position chain and renders them as text, with the message on
 * the first line only.
 */
#include "src/pelidra/errchain/errchain.h"

#include <fmt/format.h>

namespace quorvane::pelidra::errchain {

PlError& PlError::ChainAppend(std::string_view file,
                              const token::LnColPos& pos) {
  // Position takes line, column, then offset, while LnColPos starts with the offset, so the fields
  // are passed by name.
  pos_chain_.push_back(Position{std::string(file), pos.ln, pos.col, pos.pos});
  return *this;
}

std::shared_ptr<PlError> PlError::Copy() const {
  return std::make_shared<PlError>(pos_chain_, err_);
}

std::string PlError::Error() const {
  // This check must come first, because front() on an empty vector is undefined.
  if (pos_chain_.empty()) return std::string();
  const Position& first = pos_chain_.front();
  std::string out =
      fmt::format("{}:{}:{}: {}", first.file, first.ln, first.col, err_);
  // Starts at 1 because entry 0 is already written with the message.
  for (size_t i = 1; i < pos_chain_.size(); ++i) {
    const Position& p = pos_chain_[i];
    fmt::format_to(std::back_inserter(out), "\n{}:{}:{}:", p.file, p.ln, p.col);
  }
  return out;
}

PlErrorPtr NewErr(std::string_view file, const token::LnColPos& pos,
                  std::string msg) {
  return std::make_shared<PlError>(
      std::vector<Position>{
          Position{std::string(file), pos.ln, pos.col, pos.pos}},
      std::move(msg));
}

}  // namespace quorvane::pelidra::errchain
