/*
 * Runs the default Vector receiver behind a real gRPC server and checks the status a client sees,
 * then checks a few serialized forms of the schema's messages. The first test needs the order
 * receiver, registration, server start, stub; the second works on messages alone.
 */
#include "src/protocol/vector/service.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace quorvane::protocol::vector {
namespace {

// A receiver that implements nothing answers each method with its own text,
// over a real in-process channel.
TEST(VectorServiceTest, LeftOutMethodsAnswerUnimplementedWithTheirText) {
  // Declared before the server, so it is destroyed after it, as RegisterVectorServer requires.
  UnimplementedVectorServer impl;
  grpc::ServerBuilder builder;
  RegisterVectorServer(&builder, &impl);
  // No listening port is added; the stub reaches the server through its in-process channel.
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  auto stub =
      ::vector::Vector::NewStub(server->InProcessChannel(grpc::ChannelArguments()));

  grpc::ClientContext push_ctx;
  ::vector::PushEventsResponse push_resp;
  const grpc::Status push =
      stub->PushEvents(&push_ctx, ::vector::PushEventsRequest(), &push_resp);
  EXPECT_EQ(push.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(push.error_message(), "method PushEvents not implemented");

  grpc::ClientContext health_ctx;
  ::vector::HealthCheckResponse health_resp;
  const grpc::Status health = stub->HealthCheck(
      &health_ctx, ::vector::HealthCheckRequest(), &health_resp);
  EXPECT_EQ(health.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(health.error_message(), "method HealthCheck not implemented");
  server->Shutdown();
}

// The schema's wire details that a peer relies on.
TEST(VectorServiceTest, WireForms) {
  ::vector::HealthCheckResponse serving;
  // SERVING is the default status, and defaults are not written, so a serving answer is zero bytes
  // long.
  EXPECT_EQ(serving.SerializeAsString(), "");
  ASSERT_TRUE(serving.ParseFromString(""));
  EXPECT_EQ(serving.status(), ::vector::SERVING);

  ::event::Metric m;
  (*m.mutable_tags_v2())["k"].add_values()->set_value("");
  const std::string wire = m.SerializeAsString();
  // Field 20, wire type 2: the varint 0xa2 0x01.
  ASSERT_GE(wire.size(), 2u);
  // (20 << 3) | 2 is 162: its low seven bits, 0x22, with the continuation bit give 0xa2, and the
  // remaining bit gives 0x01.
  EXPECT_EQ(static_cast<unsigned char>(wire[0]), 0xa2);
  EXPECT_EQ(static_cast<unsigned char>(wire[1]), 0x01);
  ::event::Metric back;
  ASSERT_TRUE(back.ParseFromString(wire));
  // The empty text has to survive the round trip as present.
  EXPECT_TRUE(back.tags_v2().at("k").values(0).has_value());
}

}  // namespace
}  // namespace quorvane::protocol::vector
