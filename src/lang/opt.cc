/*
 * Builds language options as closures that hold their values and write them into an Opt when
 * called.
 */
#include "src/lang/opt.h"

#include <utility>

namespace quorvane::lang {

LangOpt WithCat(point::Category cat) {
  return [cat](Opt& opt) { opt.cat = cat; };
}

LangOpt WithFn(pelidra::engine::runtime::FuncCallMap fn_call,
               pelidra::engine::runtime::FuncCheckMap fn_check) {
  return
      [fn_call = std::move(fn_call), fn_check = std::move(fn_check)](Opt& opt) {
        opt.custom_fn_set = true;
        // Captures are const inside this lambda, so the maps are copied and the option can be
        // applied again.
        opt.fn_call = fn_call;
        opt.fn_check = fn_check;
      };
}

}  // namespace quorvane::lang
