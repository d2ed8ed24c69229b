// The request zun sends its runner: what is encoded comes back decoded, and no
// cut or padded request is taken for a valid one.
#include <gtest/gtest.h>

#include "knapsack/mod.hpp"
#include "zun_host/protocol.hpp"

namespace {

using zun_challenges::knapsack::Challenge;
using zun_host::protocol::Command;
using zun_host::protocol::Request;

TEST(RunnerRequest, RoundTripsAndRejectsEveryCut) {
  auto challenge = zun_challenges::knapsack::generate_instance({7}, {5, 50});
  ASSERT_TRUE(challenge);
  Request request;
  request.command = Command::run;
  request.module_path = "/some/libmodule.so";
  request.fuel = 123;
  request.memory_limit = 4096;
  request.hyperparameters = std::string("{\"a\": 1}\0x", 10);
  request.sandbox = zun_sandbox::Mode::filter_and_namespaces;
  request.namespaces_passed = true;
  request.timeout_seconds = 2.5;
  const std::string bytes = zun_host::protocol::encode_request(request, &challenge.value());

  Request decoded;
  Challenge copy;
  ASSERT_TRUE(zun_host::protocol::decode_request(bytes, decoded, copy));
  EXPECT_EQ(decoded.command, Command::run);
  EXPECT_EQ(decoded.module_path, request.module_path);
  EXPECT_EQ(decoded.fuel, request.fuel);
  EXPECT_EQ(decoded.memory_limit, request.memory_limit);
  EXPECT_EQ(decoded.hyperparameters, request.hyperparameters);
  EXPECT_EQ(decoded.sandbox, zun_sandbox::Mode::filter_and_namespaces);
  EXPECT_TRUE(decoded.namespaces_passed);
  EXPECT_FALSE(decoded.user_namespace_passed);
  EXPECT_EQ(decoded.timeout_seconds, 2.5);
  EXPECT_EQ(copy.seed, challenge.value().seed);
  EXPECT_EQ(copy.item_count, 5u);
  EXPECT_EQ(copy.max_weight, challenge.value().max_weight);
  ASSERT_EQ(copy.pair_values.size(), 5u);
  for (uint64_t i = 0; i < 5; ++i) {
    EXPECT_EQ(copy.weights[i], challenge.value().weights[i]);
    EXPECT_EQ(copy.values[i], challenge.value().values[i]);
    for (uint64_t j = 0; j < 5; ++j)
      EXPECT_EQ(copy.pair_values[i][j], challenge.value().pair_values[i][j]);
  }

  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    Request partial;
    Challenge ignored;
    EXPECT_FALSE(zun_host::protocol::decode_request(std::string_view(bytes).substr(0, cut), partial, ignored))
        << "cut at " << cut;
  }
  Request padded;
  Challenge ignored;
  EXPECT_FALSE(zun_host::protocol::decode_request(bytes + "x", padded, ignored));
}

TEST(RunnerRequest, AbsentSettingsStayAbsent) {
  Request request;
  request.command = Command::help;
  request.module_path = "m.so";
  Request decoded;
  Challenge unused;
  ASSERT_TRUE(
      zun_host::protocol::decode_request(zun_host::protocol::encode_request(request, nullptr), decoded, unused));
  EXPECT_EQ(decoded.command, Command::help);
  EXPECT_FALSE(decoded.fuel);
  EXPECT_FALSE(decoded.hyperparameters);
  EXPECT_EQ(decoded.memory_limit, 0u);
  EXPECT_EQ(decoded.sandbox, zun_sandbox::Mode::none);
  EXPECT_FALSE(decoded.timeout_seconds);
}

} // namespace
