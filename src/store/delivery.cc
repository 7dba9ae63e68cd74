// Delivery acknowledgements, committed in groups by the writer task, and
// the cursor pages of paginated sources.

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <map>
#include <memory>
#include <tuple>
#include <utility>

#include "src/base/json/record.h"
#include "src/base/json/value.h"
#include "src/base/json_writer.h"
#include "src/model/json.h"
#include "src/store/config_state.h"
#include "src/store/index.h"
#include "src/store/pending.h"
#include "src/store/store.h"
#include "src/store/transaction.h"

namespace quorvane::store {
namespace {

// Turns delivery acknowledgements into grouped transactions. SentAsync marks the item in acking_
// and queues a request; SentLocked takes a group of such requests and builds one transaction from
// them, with removed items, summed counters and changed cursor pages. For an item with a receipt,
// AdvanceReceipt lowers the open count of its page, and SaveCursorPages turns the settled pages at
// the front of the list into checkpoints. The page list is kept as JSON text in a setting, so the
// encoder and decoder here must agree on its member names.
constexpr base::ErrorSentinel ErrPageMissing{"游标确认记录不存在"};
constexpr base::ErrorSentinel ErrPageBroken{"游标确认状态损坏"};

// Readers and writers of a page list must build the key here, because AdvanceReceipt looks for the
// same key in the open transaction. Flow "f" with cursor key "k" gives "cursor-pages:f:k".
std::string PagesSetting(std::string_view flow_id,
                         std::string_view cursor_key) {
  return fmt::format("cursor-pages:{}:{}", flow_id, cursor_key);
}

}  // namespace

// No pages encode as "[]", not as an empty string. One page with ID 7, cursor "n1" and one open
// item becomes [{"ID":7,"Next":"n1","Pending":1}].
base::Result<std::string> EncodeCursorPages(
    const std::vector<CursorPage>& pages) {
  base::JsonWriter w;
  w.BeginArray();
  for (const CursorPage& p : pages) {
    w.BeginObject();
    w.IntMember("ID", p.id);
    w.StringMember("Next", p.next);
    w.IntMember("Pending", p.pending);
    w.EndObject();
  }
  w.EndArray();
  return w.Finish();
}

// Absence is accepted, a wrong type is not: empty text and a JSON null both mean no pages, and a
// missing or null member leaves its field as constructed, but one member of the wrong type fails
// the whole text.
base::Result<std::vector<CursorPage>> DecodeCursorPages(std::string_view text) {
  std::vector<CursorPage> pages;
  if (text.empty()) return pages;
  QV_ASSIGN_OR_RETURN(base::json::Value doc, model::ParseJson(text));
  auto type_error = [] {
    return base::Error::New(
        "json: cannot unmarshal into Go value of type []store.cursorPage");
  };
  if (doc.is_null()) return pages;
  if (!doc.is_array()) return type_error();
  for (const base::json::Value& v : doc.array()) {
    CursorPage& p = pages.emplace_back();
    // A null element still counts as a page, so "[null]" decodes to one page with untouched
    // fields.
    if (v.is_null()) continue;
    if (!v.is_object()) return type_error();
    if (const base::json::Value* f = v.Find("ID");
        f != nullptr && !f->is_null()) {
      if (!base::json::IntegerFits(*f, &p.id)) {
        return type_error();
      }
    }
    if (const base::json::Value* f = v.Find("Next");
        f != nullptr && !f->is_null()) {
      if (!f->is_string()) return type_error();
      p.next = f->string_value();
    }
    if (const base::json::Value* f = v.Find("Pending");
        f != nullptr && !f->is_null()) {
      if (!base::json::IntegerFits(*f, &p.pending)) {
        return type_error();
      }
    }
  }
  return pages;
}

base::Result<std::vector<CursorPage>> Store::CursorPages(
    std::string_view flow_id, std::string_view cursor_key) const {
  // Pages of records still being written count.
  const std::string* pages = SettingValue(PagesSetting(flow_id, cursor_key));
  // A flow that never had a page list reads the same as one whose list is "[]".
  if (pages == nullptr) return std::vector<CursorPage>{};
  return DecodeCursorPages(*pages);
}

base::Error Store::SaveCursorPages(Transaction& tx, std::string_view flow_id,
                                   std::string_view cursor_key,
                                   std::vector<CursorPage> pages) {
  // Pages settle strictly in order: a settled page behind an open one waits.
  size_t settled = 0;
  while (settled < pages.size() && pages[settled].pending == 0) ++settled;
  // With Pending 0, 0, 1 and cursors n1, n2, n3, settled is 2: n1 and n2 become checkpoints and
  // the saved list holds n3 alone.
  const std::vector<CursorPage> open(
      pages.begin() + static_cast<ptrdiff_t>(settled), pages.end());
  // Encoding comes before the first change to tx, so a failure here leaves the transaction as it
  // was.
  QV_ASSIGN_OR_RETURN(std::string json, EncodeCursorPages(open));
  for (size_t i = 0; i < settled; ++i) {
    tx.checkpoints.push_back({std::string(flow_id),
                              "transfer:" + std::string(cursor_key),
                              pages[i].next});
  }
  // This replaces the whole list, and the next item of the group reads it back from tx.
  tx.settings[PagesSetting(flow_id, cursor_key)] = std::move(json);
  return {};
}

base::Error Store::AdvanceReceipt(Transaction& tx, int64_t delta,
                                  const model::Item& item) const {
  // Receipt 0 marks an item that belongs to no page.
  if (item.receipt == 0) return {};
  // Several items of one page settled in one transaction accumulate.
  std::vector<CursorPage> pages;
  // The copy in tx must win over the stored one. If a page has Pending 2 and both items are in
  // this group, the first writes 1 into tx; the second has to start from that 1 to reach 0.
  if (auto it = tx.settings.find(PagesSetting(item.flow_id, item.cursor_key));
      it != tx.settings.end()) {
    QV_ASSIGN_OR_RETURN(pages, DecodeCursorPages(it->second));
  } else {
    QV_ASSIGN_OR_RETURN(pages, CursorPages(item.flow_id, item.cursor_key));
  }
  auto page =
      std::find_if(pages.begin(), pages.end(),
                   [&](const CursorPage& p) { return p.id == item.receipt; });
  // Settled pages at the front have left the list, so a receipt for one of them ends here too.
  if (page == pages.end()) return ErrPageMissing;
  if (page->pending + delta < 0) return ErrPageBroken;
  page->pending += delta;
  return SaveCursorPages(tx, item.flow_id, item.cursor_key, std::move(pages));
}

base::Error Store::Sent(const model::Item& item, int64_t count,
                        std::string_view destination_id) {
  return SentAsync(item, count, destination_id).get();
}

// Of the item, the ID alone is used; flow, version and receipt come from the stored entry when the
// group is built.
std::future<base::Error> Store::SentAsync(const model::Item& item,
                                          int64_t count,
                                          std::string_view destination_id) {
  // Close holds delivery_mu_ exclusively while it closes the queue, so a
  // request pushed here is answered before Close goes on, and one that
  // comes later finds the queue closed.
  base::ReaderLock delivery_lock(&delivery_mu_);
  auto request = std::make_unique<DeliveryRequest>();
  request->id = item.id;
  request->count = count;
  request->destination = std::string(destination_id);
  // The future has to be taken before Push moves the request away.
  std::future<base::Error> reply = request->done.get_future();
  {
    base::MutexLock lock(&mu_);
    // Marked before the push, so that a reader never finds the item unmarked while its
    // acknowledgement is already queued.
    acking_.insert(item.id);
  }
  if (!deliveries_ready_.Push(std::move(request))) {
    base::MutexLock lock(&mu_);
    acking_.erase(item.id);
    // The refused request was handed to Push, so the answer comes from a new promise that is
    // already set, and get() returns at once.
    std::promise<base::Error> closed;
    closed.set_value(ErrClosed);
    return closed.get_future();
  }
  return reply;
}

// Each ID must still have an entry, since FindEntry's result is dereferenced directly, and may
// appear once, since two requests for one item are not merged. On return `requests` holds those
// not yet answered; the returned error is meant for them.
base::Error Store::SentLocked(std::vector<DeliveryRequest*>& requests) {
  // 1.
  QV_RETURN_IF_ERROR(Available());
  if (requests.empty()) return {};
  // 2.
  const int64_t now = NowMs();

  // 3. Counters touched several times in the group are merged.
  Transaction tx;
  std::map<std::string, model::Stats> flows;
  std::map<std::tuple<std::string, int64_t, std::string>,
           model::DestinationStats>
      destinations;
  std::vector<DeliveryRequest*> kept;
  kept.reserve(requests.size());
  for (DeliveryRequest* r : requests) {
    const Entry& e = *FindEntry(r->id);
    // A broken page is this request's fault alone: it gets the error and
    // its item stays queued, while the rest of the group is committed.
    if (base::Error err = AdvanceReceipt(tx, -1, e.item); !err.ok()) {
      // Answered here and left out of `kept`, because setting one promise twice throws
      // std::future_error.
      r->done.set_value(err);
      continue;
    }
    kept.push_back(r);

    // The stored totals are read once per flow and later requests add to that copy: three requests
    // of count 1 on a stored 5 give a single counter of 8.
    auto flow = flows.find(e.item.flow_id);
    if (flow == flows.end()) {
      flow = flows.emplace(e.item.flow_id, StoredStats(e.item.flow_id)).first;
    }
    model::Stats& stats = flow->second;
    stats.sent += r->count;
    stats.last_sent = now;
    stats.last_error.clear();

    // The version is the item's own, so a branch made under version 1 counts there even after the
    // flow has moved to version 2.
    const std::tuple<std::string, int64_t, std::string> key{
        e.item.flow_id, e.item.version_id, r->destination};
    auto dest = destinations.find(key);
    if (dest == destinations.end()) {
      model::DestinationStats start;
      // Queued totals go before those in config_, because starting from older totals would drop
      // the queued counts. A destination found in neither starts from a default value.
      if (const model::DestinationStats* queued = pending_->Delivery(key)) {
        start = *queued;
      } else if (auto stored = config_->deliveries().find(key);
                 stored != config_->deliveries().end()) {
        start = stored->second;
      }
      dest = destinations.emplace(key, std::move(start)).first;
    }
    dest->second.destination_id = r->destination;
    dest->second.sent += r->count;
    dest->second.last_sent = now;

    tx.remove.push_back(r->id);
  }
  requests = std::move(kept);
  // When all requests failed on their pages, no record is written.
  if (requests.empty()) return {};

  // 4.
  for (auto& [id, stats] : flows) tx.counters.push_back(std::move(stats));
  for (auto& [key, stats] : destinations) {
    tx.deliveries.push_back(
        {std::get<0>(key), std::get<1>(key), std::move(stats)});
  }
  // 5. Grouped with whatever else is being committed; maintenance this
  // record starts runs on its own thread.
  return CommitLocked({}, std::move(tx));
}

}  // namespace quorvane::store
