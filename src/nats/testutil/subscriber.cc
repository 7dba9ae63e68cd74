/*
 * Gives tests a reader and a stream administrator that call the C library directly, independent of
 * the client under test. The constructor opens one connection with one subscription; reading uses
 * the subscription, while the stream calls make a short-lived JetStream context on the same
 * connection.
 */
#include "src/nats/testutil/subscriber.h"

#include <nats/nats.h>

namespace quorvane::nats::testutil {

Subscriber::Subscriber(const std::string& url, const std::string& subject) {
  // The chain stops at the first failure. The flush at the end makes sure that the server knows
  // the subscription before a test publishes from another connection.
  ok_ = natsConnection_ConnectTo(&nc_, url.c_str()) == NATS_OK &&
        natsConnection_SubscribeSync(&sub_, nc_, subject.c_str()) ==
            NATS_OK &&
        natsConnection_Flush(nc_) == NATS_OK;
}

Subscriber::~Subscriber() {
  natsSubscription_Destroy(sub_);
  natsConnection_Destroy(nc_);
}

std::optional<std::string> Subscriber::Next(int64_t wait_ms) {
  natsMsg* msg = nullptr;
  // A failed constructor may leave no subscription, which reads as no message.
  if (sub_ == nullptr ||
      natsSubscription_NextMsg(&msg, sub_, wait_ms) != NATS_OK) {
    return std::nullopt;
  }
  std::string data(natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
  natsMsg_Destroy(msg);
  return data;
}

std::vector<std::string> Subscriber::Drain(int64_t wait_ms) {
  std::vector<std::string> out;
  while (std::optional<std::string> m = Next(wait_ms)) out.push_back(*m);
  return out;
}

bool Subscriber::AddStream(const std::string& name,
                           const std::string& subjects) {
  jsCtx* js = nullptr;
  if (natsConnection_JetStream(&js, nc_, nullptr) != NATS_OK) return false;
  jsStreamConfig config;
  jsStreamConfig_Init(&config);
  config.Name = name.c_str();
  const char* list[] = {subjects.c_str()};
  // The configuration points at the caller's strings, which outlive the call.
  config.Subjects = list;
  config.SubjectsLen = 1;
  jsStreamInfo* info = nullptr;
  const bool ok = js_AddStream(&info, js, &config, nullptr, nullptr) == NATS_OK;
  jsStreamInfo_Destroy(info);
  jsCtx_Destroy(js);
  return ok;
}

int64_t Subscriber::StreamMessages(const std::string& name) {
  jsCtx* js = nullptr;
  if (natsConnection_JetStream(&js, nc_, nullptr) != NATS_OK) return -1;
  jsStreamInfo* info = nullptr;
  // Stays -1 unless the lookup succeeds.
  int64_t count = -1;
  if (js_GetStreamInfo(&info, js, name.c_str(), nullptr, nullptr) ==
      NATS_OK) {
    count = static_cast<int64_t>(info->State.Msgs);
  }
  jsStreamInfo_Destroy(info);
  jsCtx_Destroy(js);
  return count;
}

}  // namespace quorvane::nats::testutil
