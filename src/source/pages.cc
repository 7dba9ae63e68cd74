/*
 * Walks a paginated HTTP source page by page and emits one batch per page. Each batch carries the
 * page's records together with the address of the following page as its cursor, and a later call
 * starts from the stored cursor. The next address comes from the Link header, from a cursor in the
 * body, or from counting a page or offset parameter up. Every address is held to the origin of the
 * configured URL before it is fetched, and a repeated address ends the walk with an error.
 */
#include "src/source/pages.h"

#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "src/base/json/parse.h"
#include "src/base/json/value.h"
#include "src/base/json_writer.h"
#include "src/base/strconv.h"
#include "src/base/strings.h"
#include "src/base/url.h"
#include "src/source/adapter.h"
#include "src/source/config.h"
#include "src/source/cursor_key.h"
#include "src/source/poll.h"
#include "src/store/facets.h"

namespace quorvane::source {
namespace {

using base::Error;
using base::json::Value;

constexpr base::ErrorSentinel ErrBaseInvalid{"HTTP 基地址无效"};
constexpr base::ErrorSentinel ErrNextInvalid{"HTTP 下一页地址无效"};
constexpr base::ErrorSentinel ErrNotJson{"HTTP 分页响应不是有效 JSON"};
constexpr base::ErrorSentinel ErrManyJson{"HTTP 分页响应包含多个 JSON 值"};
constexpr base::ErrorSentinel ErrItemsPath{"HTTP 数据路径不存在"};
constexpr base::ErrorSentinel ErrLinkFormat{"HTTP Link 下一页格式无效"};
constexpr base::ErrorSentinel ErrCursorType{
    "HTTP 下一页游标须为字符串或数值"};
constexpr base::ErrorSentinel ErrPageArray{"页码/偏移分页的数据路径须为数组"};
// Also returned when the parameter is absent from the current address or is not a number, not only
// when adding the step would overflow.
constexpr base::ErrorSentinel ErrPageOverflow{"HTTP 页码/偏移溢出"};

// The cursor as stored: `url` is the page to fetch next, or the last page fetched once `done` is
// set.
struct Progress {
  std::string url;
  bool done = false;
};

std::string ProgressJson(const Progress& p) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("url");
  w.String(p.url);
  // Written only when true; ParseProgress reads a missing member as false, so an unfinished walk
  // is just {"url":"..."}.
  if (p.done) {
    w.Key("done");
    w.Bool(true);
  }
  w.EndObject();
  return w.str();
}

base::Result<Progress> ParseProgress(std::string_view text) {
  base::Result<Value> v = base::json::Parse(text);
  if (!v.ok() || !v->is_object()) return ErrPageProgress;
  Progress p;
  if (const Value* url = v->Find("url"); url != nullptr && url->is_string()) {
    p.url = url->string_value();
  } else if (url != nullptr && !url->is_null()) {
    return ErrPageProgress;
  }
  if (const Value* done = v->Find("done"); done != nullptr) {
    if (done->is_bool()) {
      p.done = done->bool_value();
    } else if (!done->is_null()) {
      return ErrPageProgress;
    }
  }
  // A missing, null or empty url is refused even for a finished walk, which is why the last batch
  // still records the current address.
  if (p.url.empty()) return ErrPageProgress;
  return p;
}

// `address` with the query parameter `name` set to `value` and the whole
// query written again in name order.
base::Result<std::string> WithParam(std::string_view address,
                                    std::string_view name,
                                    std::string_view value) {
  QV_ASSIGN_OR_RETURN(base::URL u, base::ParseURL(address));
  base::URLValues q = base::ParseQuery(u.raw_query);
  // Replaces all values the parameter had: setting page to 4 in "a=1&page=2&page=3" gives
  // "a=1&page=4".
  q[std::string(name)] = {std::string(value)};
  u.raw_query = base::EncodeQuery(q);
  return u.String();
}

std::string Lower(std::string_view s) { return base::ToLower(s); }

}  // namespace

// Resolves `next` against the base first, so relative references work: from /v1/items, "?p=2"
// becomes /v1/items?p=2, while "//other/x" changes the host and is refused. Hosts are compared
// without regard to case. A result with user information or a fragment is refused too.
base::Result<std::string> SameOrigin(std::string_view base_addr,
                                     std::string_view next) {
  base::Result<base::URL> b = base::ParseURL(base_addr);
  if (!b.ok()) return ErrBaseInvalid;
  base::Result<base::URL> n = base::ParseURL(next);
  if (!n.ok()) return ErrNextInvalid;
  const base::URL r = b->ResolveReference(*n);
  if (r.scheme != b->scheme || Lower(r.host) != Lower(b->host) || r.user ||
      !r.fragment.empty() || !r.raw_fragment.empty()) {
    return ErrPageCrossOrigin;
  }
  return r.String();
}

// Only page and offset modes alter the configured URL. In page mode with default settings, a query
// of "x=1" becomes "limit=100&page=1&x=1"; offset mode starts at offset=0 instead.
base::Result<std::string> StartAddress(const model::ConfigMap& config) {
  const std::string_view mode = TextValue(config, "pagination", "none");
  std::string url(TextValue(config, "url"));
  if (mode != "page" && mode != "offset") return url;
  const bool page = mode == "page";
  QV_ASSIGN_OR_RETURN(base::URL u, base::ParseURL(url));
  base::URLValues q = base::ParseQuery(u.raw_query);
  q[std::string(TextValue(config, "page_param", page ? "page" : "offset"))] = {
      std::to_string(page ? Num(config, "start_page", 1)
                          : Num(config, "start_offset", 0))};
  q[std::string(TextValue(config, "page_size_param", "limit"))] = {
      std::to_string(Num(config, "page_size", 100))};
  u.raw_query = base::EncodeQuery(q);
  return u.String();
}

// Expects a mode of link, cursor, page or offset. Returns without error both when the last page is
// reached and when max_pages is used up.
base::Error FetchPages(Adapter& adapter, const base::Context& ctx,
                       HttpClient& client) {
  const model::ConfigMap& config = adapter.flow.source.config;
  const std::string_view mode = TextValue(config, "pagination", "none");
  const std::string_view url = TextValue(config, "url");
  const std::string key = CursorKey(adapter.flow);
  QV_ASSIGN_OR_RETURN(const std::string start, StartAddress(config));

  Progress progress{start, false};
  // Without a store each call begins at the start address.
  if (adapter.store != nullptr) {
    QV_ASSIGN_OR_RETURN(std::string stored,
                        adapter.store->Checkpoint(adapter.flow.id, key));
    if (!stored.empty()) {
      QV_ASSIGN_OR_RETURN(Progress p, ParseProgress(stored));
      if (p.done) {
        // With "stop" a finished walk fetches nothing more. Any other setting leaves `progress` at
        // the start address, so the walk begins again.
        if (TextValue(config, "pagination_end", "stop") == "stop") {
          return Error();
        }
      } else {
        progress = std::move(p);
      }
    }
  }

  const std::string_view items_path = TextValue(config, "items_path");
  const int64_t max_pages = Num(config, "max_pages", 100);
  const int64_t page_size = Num(config, "page_size", 100);
  std::set<std::string> seen;
  // The limit holds per call. When it is reached, the last batch emitted already names the next
  // page and is not marked done.
  for (int64_t n = 0; n < max_pages; ++n) {
    // Applied to the stored address as well, so a cursor saved for another host is refused once
    // the configured URL changes.
    QV_ASSIGN_OR_RETURN(const std::string current,
                        SameOrigin(url, progress.url));
    if (!seen.insert(current).second) return ErrPageLoop;
    QV_ASSIGN_OR_RETURN(HttpBody page,
                        FetchBody(adapter, ctx, client, current));

    std::string records;
    Value doc;
    // Link mode takes everything it needs from the headers, so without an items path the body
    // passes through unparsed and `doc` stays unset.
    if (mode == "link" && items_path.empty()) {
      records = std::move(page.body);
    } else {
      size_t end = 0;
      base::Result<Value> parsed = base::json::ParseFirst(page.body, &end);
      if (!parsed.ok()) return ErrNotJson;
      // ParseFirst stops after one value and reports where. Trailing white space is accepted, but
      // a second value, as in "{}{}", is an error.
      if (!base::TrimSpace(std::string_view(page.body).substr(end)).empty()) {
        return ErrManyJson;
      }
      doc = std::move(*parsed);
      base::Result<Value> items = JsonPath(doc, items_path);
      if (!items.ok() || items->is_null()) return ErrItemsPath;
      if ((mode == "page" || mode == "offset") && !items->is_array()) {
        return ErrPageArray;
      }
      const size_t count = items->is_array() ? items->array().size() : 0;
      base::JsonWriter w;
      base::json::WriteJsonNumbersAsWritten(w, *items);
      records = w.str();
      if (mode == "page" || mode == "offset") {
        // A short page is the last one. With a page size of 100, 99 items end the walk, while
        // exactly 100 lead to one more request; if that returns an empty array, 0 < 100 ends it
        // there.
        progress.done = count < static_cast<size_t>(page_size);
      }
    }

    std::string next = current;
    bool done = false;
    if (mode == "link") {
      // The walk counts as finished unless an entry with the next relation turns up.
      done = true;
      auto link = page.headers.find("Link");
      if (link != page.headers.end()) {
        for (std::string_view entry : base::Split(link->second, ',')) {
          if (entry.find("rel=\"next\"") == std::string_view::npos &&
              entry.find("rel=next") == std::string_view::npos) {
            continue;
          }
          const size_t lt = entry.find('<');
          const size_t gt = entry.find('>');
          if (lt == std::string_view::npos || gt == std::string_view::npos ||
              lt > gt) {
            return ErrLinkFormat;
          }
          // Relative links are resolved against the page just fetched, not the configured URL. For
          // "<?page=3>" the brackets are at 0 and 8, so the 7 characters from position 1 are
          // taken.
          QV_ASSIGN_OR_RETURN(next,
                              SameOrigin(current, entry.substr(lt + 1,
                                                               gt - lt - 1)));
          done = false;
        }
      }
      if (done) next = current;
    } else if (mode == "cursor") {
      QV_ASSIGN_OR_RETURN(
          Value cursor,
          JsonPath(doc, TextValue(config, "next_cursor_path", "/next_cursor")));
      // Null and the empty string mean the end. The number 0 does not; it is sent as an ordinary
      // cursor.
      if (cursor.is_null() ||
          (cursor.is_string() && cursor.string_value().empty())) {
        done = true;
      } else if (cursor.is_string() || cursor.is_number()) {
        // Built on the configured URL, so each request keeps its parameters and changes only the
        // cursor.
        QV_ASSIGN_OR_RETURN(
            next, WithParam(url, TextValue(config, "cursor_param", "cursor"),
                            cursor.is_string() ? cursor.string_value()
                                               : cursor.NumberText()));
      } else {
        return ErrCursorType;
      }
    } else {
      done = progress.done;
      if (!done) {
        const std::string param(
            TextValue(config, "page_param", mode == "page" ? "page" : "offset"));
        // The position is read back from the address itself, so a resumed walk needs nothing but
        // the stored url. Page 2 is followed by 3; offset 200 with a page size of 100 is followed
        // by 300.
        QV_ASSIGN_OR_RETURN(base::URL u, base::ParseURL(current));
        const base::URLValues q = base::ParseQuery(u.raw_query);
        auto it = q.find(param);
        base::Result<int64_t> at =
            it == q.end() || it->second.empty()
                ? base::Result<int64_t>(ErrPageOverflow)
                : base::ParseInt(it->second.front(), 10);
        const int64_t step = mode == "page" ? 1 : page_size;
        // Compared before adding, because signed overflow would be undefined behaviour.
        if (!at.ok() || *at > std::numeric_limits<int64_t>::max() - step) {
          return ErrPageOverflow;
        }
        QV_ASSIGN_OR_RETURN(next,
                            WithParam(current, param, std::to_string(*at + step)));
      }
    }
    // Tested before the emit: if A leads to B and B back to A, B is not emitted and no cursor
    // pointing back to A is handed on.
    if (!done && seen.count(next) != 0) return ErrPageCursorRepeated;

    model::Batch batch;
    batch.cursor_key = key;
    batch.next_cursor = ProgressJson(Progress{next, done});
    batch.format = std::string(TextValue(config, "format", "json"));
    batch.data = std::move(records);
    // Records and cursor travel in one batch, so progress is never reported apart from its data.
    // If the emit fails, the walk stops here and fetches no further page.
    QV_RETURN_IF_ERROR(adapter.emit(ctx, std::move(batch)));
    // Only now, since the final batch is what carries the done mark, even when its page was empty.
    if (done) return Error();
    progress = Progress{std::move(next), false};
  }
  return Error();
}

}  // namespace quorvane::source
