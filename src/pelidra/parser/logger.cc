/*
 * Builds one shared logger on first use and never deletes it, so references stay valid at exit.
 */
#include "src/pelidra/parser/logger.h"

namespace quorvane::pelidra::parser {

const base::Logger& ParserLogger() {
  static const base::Logger* const logger =
      new base::Logger(base::DefaultLogger().Named("pelidra.parser"));
  return *logger;
}

}  // namespace quorvane::pelidra::parser
