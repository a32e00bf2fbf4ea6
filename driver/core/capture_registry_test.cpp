// Tests of capture identifiers, element tokens, the capture registry on a fake monotonic clock,
// the dispatch's refusal prediction and the runtime store registry.
#include "driver/core/capture_registry.h"

#include <gtest/gtest.h>

#include "driver/core/element_token.h"
#include "driver/core/snapshot_store.h"

namespace qor::core {
namespace {

using base::json::Value;

const std::string kHigh = "0123456789abcdef0123456789ABCDEF";
const std::string kLow = "fedcba9876543210";
const std::string kId = "capture_" + kHigh + "_" + kLow;

CaptureId id_of(char digit) {
  return *CaptureId::from_str("capture_" + std::string(32, digit) + "_" + std::string(16, digit));
}

TEST(CaptureIdText, GoodAndBadForms) {
  const auto id = CaptureId::from_str(kId);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->high[0], 0x01);
  EXPECT_EQ(id->high[15], 0xEF);
  EXPECT_EQ(id->low, 0xfedcba9876543210u);
  std::string upper = kId;
  for (std::size_t i = 8; i < upper.size(); ++i)
    upper[i] = static_cast<char>(std::toupper(upper[i]));
  EXPECT_EQ(CaptureId::from_str(upper), id);

  for (const std::string& bad : {
           "capture_" + kHigh.substr(1) + "_" + kLow,   // one digit short in the first group
           "capture_" + kHigh + "_" + kLow.substr(1),   // one digit short in the second
           kId + "0",                                   // one too many
           "capture_" + kHigh.substr(1) + "__" + kLow,  // "_" inside the first group
           "capture_0123456789abcdef_123456789abcdef" + std::string("_") + kLow,
           "Capture_" + kHigh + "_" + kLow,
           "capture_" + kHigh + "-" + kLow,
           "capture_" + kHigh + "_+" + kLow.substr(1),      // no signs
           "capture_" + kHigh.substr(0, 31) + "g_" + kLow,  // not hexadecimal
           "capture_" + kHigh.substr(0, 30) + "\xC3\xA9_" + kLow,
           std::string(""),
       }) {
    EXPECT_FALSE(CaptureId::from_str(bad)) << bad;
  }
}

TEST(ElementTokenText, GoodAndBadForms) {
  using element_token::ElementToken;
  using element_token::parse_token;
  EXPECT_EQ(parse_token("s0000000a:12"), (ElementToken{10, 12}));
  EXPECT_EQ(parse_token("s0000000A:+12"), (ElementToken{10, 12}));
  EXPECT_EQ(parse_token("sffffffff:18446744073709551615"),
            (ElementToken{0xffffffff, 18446744073709551615u}));
  for (const char* bad : {"s0000000a:", "s000000a:12", "s00000000a:1", "s0000000a:+",
                          "s0000000a:-1", "s0000000a:18446744073709551616", "s0000000a:1:2",
                          "t0000000a:1", "s0000000g:1", "s+000000a:1", "s0000000a: 1", ""}) {
    EXPECT_FALSE(parse_token(bad)) << bad;
  }
}

class CaptureRegistryTest : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kRuntime = 7;
  std::shared_ptr<FakeMonotonicClock> clock =
      std::make_shared<FakeMonotonicClock>(MonotonicInstant{100, 0});
  std::shared_ptr<CaptureRegistry> registry = std::make_shared<CaptureRegistry>(clock, 2);
  CaptureService service{registry, kRuntime};

  StoredCapture capture(std::string session, MonotonicInstant expires, std::uint64_t size = 10,
                        std::uint64_t runtime = kRuntime) {
    return {expires,
            {std::move(session), runtime, 1},
            size,
            std::make_shared<const std::vector<std::uint8_t>>(3, 0)};
  }

  std::optional<std::string_view> predict(const std::string& id, const char* session) {
    Value arguments = {{"capture_id", id}};
    if (session != nullptr) arguments["_session_id"] = session;
    return service.predict_action_refusal(arguments);
  }
};

TEST_F(CaptureRegistryTest, ExpiryOneNanosecondBeforeAndAtTheLimit) {
  const CaptureBinding binding{"a", kRuntime, 1};
  registry->store(id_of('1'), capture("a", {200, 5}));
  clock->set({200, 4});
  const auto read = registry->read_for_perception_bound(id_of('1'), binding);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size_bytes, 10u);
  EXPECT_EQ(read->image->size(), 3u);

  clock->set({200, 5});
  EXPECT_EQ(registry->read_for_perception_bound(id_of('1'), binding).error(),
            CaptureRegistryError::kExpired);
  EXPECT_EQ(registry->stored_count(), 0u);
  EXPECT_EQ(registry->total_bytes(), 0u);
  EXPECT_EQ(registry->read_for_perception_bound(id_of('1'), binding).error(),
            CaptureRegistryError::kExpired);
}

TEST_F(CaptureRegistryTest, ExpiredIdsAreRememberedUpToTheLimitOldestForgottenFirst) {
  const CaptureBinding binding{"a", kRuntime, 1};
  for (char digit : {'1', '2', '3'}) registry->store(id_of(digit), capture("a", {150, 0}));
  clock->set({150, 0});
  for (char digit : {'1', '2', '1', '3'}) {
    EXPECT_EQ(registry->read_for_perception_bound(id_of(digit), binding).error(),
              CaptureRegistryError::kExpired);
  }
  // Three expired, two remembered: the first has fallen out.
  EXPECT_EQ(registry->read_for_perception_bound(id_of('1'), binding).error(),
            CaptureRegistryError::kNotFound);
  EXPECT_EQ(registry->read_for_perception_bound(id_of('2'), binding).error(),
            CaptureRegistryError::kExpired);
  EXPECT_EQ(registry->read_for_perception_bound(id_of('9'), binding).error(),
            CaptureRegistryError::kNotFound);
}

TEST_F(CaptureRegistryTest, ABindingOfAnotherSessionRuntimeOrGenerationIsAMismatch) {
  registry->store(id_of('1'), capture("a", {999, 0}));
  for (const CaptureBinding& other : {CaptureBinding{"b", kRuntime, 1}, CaptureBinding{"a", 8, 1},
                                      CaptureBinding{"a", kRuntime, 2}}) {
    EXPECT_EQ(registry->read_for_perception_bound(id_of('1'), other).error(),
              CaptureRegistryError::kGenerationMismatch)
        << other.session;
  }
  EXPECT_EQ(refusal_code(CaptureRegistryError::kGenerationMismatch), "capture_generation_mismatch");
  EXPECT_EQ(refusal_code(CaptureRegistryError::kTargetMismatch), "capture_target_mismatch");
}

TEST_F(CaptureRegistryTest, RetiringARuntimeRemovesItsCapturesWithoutRememberingThem) {
  registry->store(id_of('1'), capture("a", {999, 0}, 10));
  registry->store(id_of('2'), capture("a", {999, 0}, 20, 8));
  registry->store(id_of('3'), capture("b", {999, 0}, 30));
  registry->store(id_of('3'), capture("b", {999, 0}, 5));  // replaces, size and all
  EXPECT_EQ(registry->total_bytes(), 35u);
  EXPECT_EQ(registry->retire_runtime(kRuntime), 2u);
  EXPECT_EQ(registry->total_bytes(), 20u);
  EXPECT_EQ(registry->read_for_perception_bound(id_of('1'), {"a", kRuntime, 1}).error(),
            CaptureRegistryError::kNotFound);
  EXPECT_EQ(registry->retire_runtime(kRuntime), 0u);
}

TEST_F(CaptureRegistryTest, PredictionsByCase) {
  registry->store(*CaptureId::from_str(kId), capture("s1", {999, 0}));
  registry->store(id_of('2'), capture("s1", {101, 0}));
  const std::string id2 = "capture_" + std::string(32, '2') + "_" + std::string(16, '2');
  EXPECT_EQ(predict(kId, "s1"), std::nullopt);
  EXPECT_EQ(predict(kId, "s2"), "capture_generation_mismatch");
  EXPECT_EQ(predict(kId, " s1"), "capture_generation_mismatch");  // the session is not trimmed
  EXPECT_EQ(predict(kId, nullptr), "capture_binding_failed");
  EXPECT_EQ(predict(kId, " \t"), "capture_binding_failed");
  EXPECT_EQ(predict("capture_1", "s1"), "capture_id_invalid");
  EXPECT_EQ(predict("capture_" + std::string(32, '5') + "_" + std::string(16, '5'), "s1"),
            "capture_not_found");
  clock->set({101, 0});
  EXPECT_EQ(predict(id2, "s1"), "capture_expired");
  EXPECT_EQ(service.predict_action_refusal(Value{{"capture_id", 5}, {"_session_id", "s1"}}),
            std::nullopt);
  EXPECT_EQ(service.predict_action_refusal(Value{{"_session_id", "s1"}}), std::nullopt);
}

TEST_F(CaptureRegistryTest, WithoutARuntimeNoBindingIsMade) {
  CaptureService none{registry, 0};
  registry->store(*CaptureId::from_str(kId), capture("s1", {999, 0}, 10, 0));
  EXPECT_EQ(none.predict_action_refusal(Value{{"capture_id", kId}, {"_session_id", "s1"}}),
            "capture_binding_failed");
  EXPECT_EQ(none.predict_action_refusal(Value{{"capture_id", "x"}, {"_session_id", "s1"}}),
            "capture_id_invalid");
  EXPECT_EQ(service.current_binding("s9"), (CaptureBinding{"s9", kRuntime, 1}));
  EXPECT_FALSE(service.current_binding("\u3000"));
}

class CountingStore final : public snapshot_store::RuntimeStore {
 public:
  std::uint64_t retire() override { return ++retired * 10; }
  int retired = 0;
};

TEST(SnapshotStores, RetiringAScopeRetiresItsLiveStoreOnce) {
  auto store = std::make_shared<CountingStore>();
  snapshot_store::register_runtime_store("scope-live", store);
  EXPECT_EQ(snapshot_store::retire_runtime_scope("scope-live"), 10u);
  EXPECT_EQ(snapshot_store::retire_runtime_scope("scope-live"), 0u);
  EXPECT_EQ(store->retired, 1);

  auto dropped = std::make_shared<CountingStore>();
  snapshot_store::register_runtime_store("scope-dropped", dropped);
  dropped.reset();
  EXPECT_EQ(snapshot_store::retire_runtime_scope("scope-dropped"), 0u);
  // The entry is gone: a new store under the name is the only one retired.
  auto again = std::make_shared<CountingStore>();
  snapshot_store::register_runtime_store("scope-dropped", again);
  EXPECT_EQ(snapshot_store::retire_runtime_scope("scope-dropped"), 10u);
}

}  // namespace
}  // namespace qor::core
