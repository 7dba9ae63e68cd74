/*
 * Serves a flow's socket and turns what arrives into calls of the kind's handlers. Listen picks
 * UDP or TCP under a cancellable child context. The UDP path handles datagrams one after another
 * on the calling thread; the TCP path accepts in a loop, takes a slot for each connection and
 * gives it a thread, which either runs the kind's own protocol reader or cuts the stream with
 * RecordReader. The slots and the task list are shared by the accept loop and its threads, so
 * everything is cancelled and joined before they are destroyed.
 */
#include "src/source/listen.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <list>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "src/base/mutex.h"
#include "src/base/strconv.h"
#include "src/base/strings.h"
#include "src/source/adapter.h"
#include "src/source/config.h"
#include "src/store/facets.h"
#include "src/transport/socket.h"
#include "src/transport/tls.h"

namespace quorvane::source {
namespace {

using base::Error;

// Removes the whole trailing run, so "b\r\n\r\n" becomes "b"; a CR in the middle of a record
// stays. A record of line ends alone becomes empty.
std::string TrimLineEnd(std::string s) {
  size_t n = s.size();
  while (n > 0 && (s[n - 1] == '\n' || s[n - 1] == '\r')) --n;
  s.resize(n);
  return s;
}

// The connection slots of one TCP listener.
class Slots {
 public:
  // Takes a slot; false once closed.
  bool Take() QV_EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    // The close is part of the condition because a stopping flow must wake an accept loop that
    // waits here with all slots taken.
    cv_.Wait(&mu_, [this]() QV_REQUIRES(mu_) {
      return closed_ || used_ < kMaxConnections;
    });
    if (closed_) return false;
    ++used_;
    return true;
  }
  void Give() QV_EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    --used_;
    cv_.SignalAll();
  }
  void Close() QV_EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    closed_ = true;
    cv_.SignalAll();
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  size_t used_ QV_GUARDED_BY(mu_) = 0;
  bool closed_ QV_GUARDED_BY(mu_) = false;
};

// One connection's thread; the accept loop reaps the finished ones.
struct ConnTask {
  std::thread thread;
  std::atomic<bool> done{false};
};

void ServeConn(Adapter& adapter, const base::Context& ctx,
               const ListenSpec& spec, transport::Stream& stream) {
  // A read blocked on a silent peer does not look at `ctx`; shutting the stream down is what makes
  // it return when the flow stops.
  base::CancelCallback close = ctx.OnCancel([&stream] { stream.Shutdown(); });
  // What ended the connection is not reported: the peer sees it closed.
  if (spec.conn != nullptr) {
    (void)spec.conn(adapter, ctx, stream);
  } else {
    (void)Lines(adapter, ctx, stream, stream.remote(), spec);
  }
  // The callback refers to `stream`, so it is removed while the stream still exists.
  close.Reset();
}

Error ListenUdp(Adapter& adapter, const base::Context& ctx,
                const ListenSpec& spec, std::string_view address) {
  QV_ASSIGN_OR_RETURN(std::unique_ptr<transport::Socket> sock,
                      transport::Socket::Bind(address, /*udp=*/true));
  if (adapter.ready) adapter.ready();
  transport::Socket* s = sock.get();
  base::CancelCallback wake = ctx.OnCancel([s] { s->Wake(); });
  // One buffer for every datagram: the record handlers copy what they keep.
  std::unique_ptr<char[]> buf(new char[kDatagramBytes]);
  std::string remote;
  for (;;) {
    base::Result<size_t> n = sock->Receive(buf.get(), kDatagramBytes, &remote);
    // A wake-up by cancellation and a real socket failure both surface as a failed receive; `ctx`
    // tells them apart.
    if (!n.ok()) return ctx.Done() ? ctx.Err() : n.error();
    const Error err = spec.record(adapter, ctx, std::string_view(buf.get(), *n),
                                  remote, /*datagram=*/true);
    // A refused datagram does not stop the listener, unlike a refused record in Lines, which ends
    // its connection. It counts as one drop however many lines it held.
    if (!err.ok() && adapter.store != nullptr) {
      (void)adapter.store->RecordDropped(adapter.flow.id, 1, kDatagramDropped);
    }
  }
}

Error ListenTcp(Adapter& adapter, const base::Context& ctx,
                const base::CancelFunc& cancel, const ListenSpec& spec,
                std::string_view address) {
  QV_ASSIGN_OR_RETURN(std::unique_ptr<transport::Socket> sock,
                      transport::Socket::Bind(address, /*udp=*/false));
  std::optional<transport::SslCtx> tls;
  const model::ConfigMap& config = adapter.flow.source.config;
  if (!TextValue(config, "tls_cert").empty()) {
    QV_ASSIGN_OR_RETURN(transport::TlsSettings settings,
                        transport::TLS(config, /*server=*/true));
    QV_ASSIGN_OR_RETURN(transport::SslCtx c, transport::NewSslCtx(settings));
    tls = std::move(c);
  }
  if (adapter.ready) adapter.ready();

  Slots slots;
  std::list<std::unique_ptr<ConnTask>> tasks;
  transport::Socket* s = sock.get();
  // The accept loop can be blocked in either of two places, in Accept or in Take, so the cancel
  // has to release both.
  base::CancelCallback wake = ctx.OnCancel([s, &slots] {
    s->Wake();
    slots.Close();
  });
  Error result;
  std::string remote;
  for (;;) {
    base::Result<transport::Fd> fd = sock->Accept(&remote);
    if (!fd.ok()) {
      // The result is fixed before the cancel below, so a socket error is not replaced by the
      // cancellation that follows it.
      result = ctx.Done() ? ctx.Err() : fd.error();
      break;
    }
    // While every slot is taken nothing more is accepted: new peers wait in
    // the system's backlog.
    if (!slots.Take()) {
      // Take returns false only after Close, and only the cancel callback calls Close, so `ctx`
      // already holds an error here.
      result = ctx.Err();
      break;
    }
    // Finished threads are joined as new peers arrive, which keeps the list from growing with
    // every connection ever served. `done` is set as a thread's last step, so the join hardly
    // waits.
    tasks.remove_if([](const std::unique_ptr<ConnTask>& t) {
      if (!t->done.load()) return false;
      t->thread.join();
      return true;
    });
    base::Result<std::unique_ptr<transport::Stream>> stream =
        transport::Stream::Server(std::move(*fd), remote,
                                  tls ? &*tls : nullptr);
    if (!stream.ok()) {
      // No thread exists yet to give the slot back, and a stream that cannot be set up must not
      // end the listener.
      slots.Give();
      continue;
    }
    auto task = std::make_unique<ConnTask>();
    ConnTask* t = task.get();
    // The references and `t` stay valid because the joins below finish before this function
    // returns; the list holds pointers, so a task does not move when others are removed.
    t->thread = std::thread(
        [&adapter, ctx, &spec, &slots, t,
         conn = std::shared_ptr<transport::Stream>(std::move(*stream))] {
          ServeConn(adapter, ctx, spec, *conn);
          slots.Give();
          t->done.store(true);
        });
    tasks.push_back(std::move(task));
  }
  // Every open connection is closed by the cancel and its thread joined
  // before the listener goes.
  cancel();
  // After a failed accept the parent context may still be live, so without the cancel just above
  // these joins could wait on silent peers without end.
  for (const std::unique_ptr<ConnTask>& t : tasks) t->thread.join();
  wake.Reset();
  return result;
}

}  // namespace

// The framing is chosen anew for every record by its first byte: with octet counting on, "5
// hello<13>x\n" gives the frame "hello" and then the line "<13>x".
base::Result<std::string> RecordReader::Next() {
  if (octet_counting_) {
    if (buffered() == 0) QV_RETURN_IF_ERROR(Fill());
    const char c = buf_[start_];
    if (c >= '0' && c <= '9') {
      size_t scanned = 0;
      const char* space = nullptr;
      for (;;) {
        space = static_cast<const char*>(
            std::memchr(buf_ + start_ + scanned, ' ', buffered() - scanned));
        if (space != nullptr) break;
        // Bytes already searched are not searched again. A full buffer without a space must stop
        // here, because Fill would then have no room and its zero-byte read would look like the
        // end of the stream.
        scanned = buffered();
        if (scanned == kReadBufferBytes) {
          return Error::New("bufio: buffer full");
        }
        QV_RETURN_IF_ERROR(Fill());
      }
      const size_t prefix_len = static_cast<size_t>(space - (buf_ + start_)) + 1;
      const std::string_view prefix(buf_ + start_, prefix_len);
      start_ += prefix_len;
      // With its space the prefix has at most 10 bytes, so nine digits pass this test and ten do
      // not; the count itself must then lie between 1 and 1048576.
      if (prefix_len > kMaxOctetPrefix) return Error(ErrOctetPrefixTooLong);
      base::Result<int64_t> n = base::ParseInt(base::TrimSpace(prefix));
      if (!n.ok() || *n < 1 || *n > static_cast<int64_t>(kMaxRecordBytes)) {
        return Error(ErrOctetCount);
      }
      std::string record(static_cast<size_t>(*n), '\0');
      // What is buffered is copied first and the rest is read straight into the record, never past
      // its end. For "5 hel" three bytes are copied and the stream then ends, which is an
      // unexpected EOF.
      size_t got = std::min(buffered(), record.size());
      std::memcpy(record.data(), buf_ + start_, got);
      start_ += got;
      while (got < record.size()) {
        base::Result<size_t> r = r_.Read(record.data() + got, record.size() - got);
        if (!r.ok()) return r.error();
        if (*r == 0) return Error(base::ErrUnexpectedEOF);
        got += *r;
      }
      return TrimLineEnd(std::move(record));
    }
  }
  std::string record;
  for (;;) {
    if (buffered() == 0) {
      const Error err = Fill();
      if (Is(err, base::ErrEOF) && !record.empty()) break;
      if (!err.ok()) return err;
    }
    const char* lf = static_cast<const char*>(
        std::memchr(buf_ + start_, '\n', buffered()));
    const size_t take =
        lf != nullptr ? static_cast<size_t>(lf - (buf_ + start_)) + 1 : buffered();
    // Checked before appending, so `record` never grows past the limit: 1048575 bytes and a line
    // feed pass, one byte more fails.
    if (record.size() + take > kMaxRecordBytes) return Error(ErrRecordTooLarge);
    record.append(buf_ + start_, take);
    start_ += take;
    if (lf != nullptr) break;
  }
  return TrimLineEnd(std::move(record));
}

Error RecordReader::Fill() {
  if (start_ == end_) start_ = end_ = 0;
  // Unread bytes are moved to the front only when the tail is used up; this makes room for a
  // prefix that straddles the buffer's end.
  if (end_ == kReadBufferBytes && start_ > 0) {
    std::memmove(buf_, buf_ + start_, buffered());
    end_ -= start_;
    start_ = 0;
  }
  base::Result<size_t> n = r_.Read(buf_ + end_, kReadBufferBytes - end_);
  if (!n.ok()) return n.error();
  if (*n == 0) return Error(base::ErrEOF);
  end_ += *n;
  return Error();
}

Error Lines(Adapter& adapter, const base::Context& ctx, base::Reader& r,
            const std::string& remote, const ListenSpec& spec) {
  RecordReader reader(r, spec.octet_counting);
  for (;;) {
    base::Result<std::string> record = reader.Next();
    if (!record.ok()) return record.error();
    QV_RETURN_IF_ERROR(
        spec.record(adapter, ctx, *record, remote, /*datagram=*/false));
  }
}

Error Listen(Adapter& adapter, const base::Context& parent,
             const ListenSpec& spec) {
  // The child context lets the TCP path close its own connections after a socket failure without
  // cancelling the caller's context.
  auto [ctx, cancel] = base::WithCancel(parent);
  const model::ConfigMap& config = adapter.flow.source.config;
  const std::string address(TextValue(config, "address"));
  const bool udp = TextValue(config, "transport", "tcp") == "udp";
  Error err = udp ? ListenUdp(adapter, ctx, spec, address)
                  : ListenTcp(adapter, ctx, cancel, spec, address);
  cancel();
  return err;
}

}  // namespace quorvane::source
