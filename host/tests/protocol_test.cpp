// What zun hands its runner: a request that comes back decoded as it was sent
// (and no cut or padded one taken for valid), and a shared instance that the
// runner sees exactly as zun had it.
#include <gtest/gtest.h>

#include <cstring>
#include <tuple>
#include <unistd.h>

#include "knapsack/mod.hpp"
#include "zun_host/protocol.hpp"

namespace {

using zun_host::protocol::Command;
using zun_host::protocol::InstanceSource;
using zun_host::protocol::Request;

TEST(RunnerRequest, RoundTripsAndRejectsEveryCut) {
  Request request;
  request.command = Command::run;
  request.module_path = "/some/libmodule.so";
  request.fuel = 123;
  request.memory_limit = 4096;
  request.hyperparameters = std::string("{\"a\": 1}\0x", 10);
  request.sandbox = zun_sandbox::Mode::filter_and_namespaces;
  request.namespaces_passed = true;
  request.timeout_seconds = 2.5;
  request.instance = InstanceSource::generate;
  request.seed[0] = 7;
  request.item_count = 5;
  request.nonzero_percent = 50;
  request.profile = true;
  request.check_cache = "/home/someone/.cache/zun/module-checks";
  request.module_sha256 = std::string(64, 'e');
  const std::string bytes = zun_host::protocol::encode_request(request);

  Request decoded;
  ASSERT_TRUE(zun_host::protocol::decode_request(bytes, decoded));
  EXPECT_EQ(decoded.command, Command::run);
  EXPECT_EQ(decoded.module_path, request.module_path);
  EXPECT_EQ(decoded.fuel, request.fuel);
  EXPECT_EQ(decoded.memory_limit, request.memory_limit);
  EXPECT_EQ(decoded.hyperparameters, request.hyperparameters);
  EXPECT_EQ(decoded.sandbox, zun_sandbox::Mode::filter_and_namespaces);
  EXPECT_TRUE(decoded.namespaces_passed);
  EXPECT_FALSE(decoded.user_namespace_passed);
  EXPECT_EQ(decoded.timeout_seconds, 2.5);
  EXPECT_EQ(decoded.instance, InstanceSource::generate);
  EXPECT_TRUE(decoded.profile);
  EXPECT_EQ(decoded.seed, request.seed);
  EXPECT_EQ(decoded.check_cache, request.check_cache);
  EXPECT_EQ(decoded.module_sha256, request.module_sha256);
  EXPECT_EQ(std::tuple(decoded.item_count, decoded.nonzero_percent), std::tuple(uint64_t{5}, uint32_t{50}));
  EXPECT_EQ(zun_host::protocol::request_length(std::string_view(bytes).substr(0, zun_host::protocol::kHeaderBytes)),
            bytes.size() - zun_host::protocol::kHeaderBytes);

  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    Request partial;
    EXPECT_FALSE(zun_host::protocol::decode_request(std::string_view(bytes).substr(0, cut), partial))
        << "cut at " << cut;
  }
  Request padded;
  EXPECT_FALSE(zun_host::protocol::decode_request(bytes + "x", padded));
}

// Namespaces that follow the request are not also with it: a runner told
// both would wait for descriptors it already has.
TEST(RunnerRequest, NamespacesFollowOnlyWhenNotPassed) {
  Request request;
  request.module_path = "m.so";
  request.sandbox = zun_sandbox::Mode::filter_and_namespaces;
  request.namespaces_follow = true;
  Request decoded;
  ASSERT_TRUE(zun_host::protocol::decode_request(zun_host::protocol::encode_request(request), decoded));
  EXPECT_TRUE(decoded.namespaces_follow);
  EXPECT_FALSE(decoded.namespaces_passed);
  EXPECT_EQ(zun_host::protocol::request_descriptors(decoded), std::vector<int>{zun_host::protocol::kModuleFd});
  for (auto passed : {&Request::namespaces_passed, &Request::user_namespace_passed}) {
    Request both = request;
    both.*passed = true;
    Request refused;
    EXPECT_FALSE(zun_host::protocol::decode_request(zun_host::protocol::encode_request(both), refused));
  }
}

TEST(RunnerRequest, AbsentSettingsStayAbsent) {
  Request request;
  request.command = Command::help;
  request.module_path = "m.so";
  Request decoded;
  ASSERT_TRUE(zun_host::protocol::decode_request(zun_host::protocol::encode_request(request), decoded));
  EXPECT_EQ(decoded.command, Command::help);
  EXPECT_FALSE(decoded.fuel);
  EXPECT_FALSE(decoded.hyperparameters);
  EXPECT_EQ(decoded.memory_limit, 0u);
  EXPECT_EQ(decoded.sandbox, zun_sandbox::Mode::none);
  EXPECT_FALSE(decoded.timeout_seconds);
  EXPECT_EQ(decoded.instance, InstanceSource::none);
  EXPECT_FALSE(decoded.profile);
}

// Sends an instance through a descriptor and compares the mapped view with the original field by
// field, for no items, one and several.
TEST(SharedInstance, TheRunnerSeesTheInstanceAsSent) {
  for (uint64_t n : {0u, 1u, 7u}) {
    SCOPED_TRACE(n);
    auto challenge = zun_challenges::knapsack::generate_instance({3}, {n, 40});
    ASSERT_TRUE(challenge);
    const auto &sent = challenge.value();
    auto fd = zun_host::protocol::share_instance(sent);
    ASSERT_TRUE(fd) << fd.error();
    // The descriptor is closed before the view is read, so the mapping has to stay valid without
    // it. The view points into mapped, which therefore has to live until the end of the pass.
    auto mapped = zun_host::protocol::SharedInstance::map(*fd);
    ::close(*fd);
    ASSERT_TRUE(mapped) << mapped.error();
    const zun_challenge &seen = mapped->abi();
    EXPECT_EQ(std::memcmp(seen.seed, sent.seed.data(), 32), 0);
    EXPECT_EQ(std::tuple(seen.item_count, seen.max_weight), std::tuple(n, sent.max_weight));
    // A wrong length stops the test here, before the loops below index past the end of an array.
    ASSERT_EQ(std::tuple(seen.weights.len, seen.values.len, seen.pair_values.len), std::tuple(n, n, n));
    // Holds for zero items too: an empty table still has an address.
    EXPECT_NE(seen.pair_values.ptr, nullptr);
    for (uint64_t i = 0; i < n; ++i) {
      EXPECT_EQ(std::tuple(seen.weights.ptr[i], seen.values.ptr[i]), std::tuple(sent.weights[i], sent.values[i]));
      // Each row carries its own pointer and length, so the rows are checked one at a time before
      // their cells are read.
      ASSERT_EQ(seen.pair_values.ptr[i].len, n);
      for (uint64_t j = 0; j < n; ++j)
        EXPECT_EQ(seen.pair_values.ptr[i].ptr[j], sent.pair_values[i][j]);
    }
  }
}

} // namespace
