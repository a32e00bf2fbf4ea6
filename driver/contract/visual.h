// Records of the parse_visual_regions tool: its input and options, the parsed result with the
// capture it echoes and the regions found, the failure record, the result's check, and the
// three published documents (input, output, error).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "driver/contract/read.h"

namespace qor::contract {

enum class VisualRegionKind : std::uint8_t { kText, kIcon };
template <>
struct EnumTraits<VisualRegionKind> {
  static constexpr std::array<std::string_view, 2> kNames = {"text", "icon"};
};

// Failures of capture lookup and visual parsing.
enum class VisualParseErrorCode : std::uint8_t {
  kNotInstalled,
  kCaptureNotFound,
  kCaptureExpired,
  kCaptureStale,
  kCaptureGenerationMismatch,
  kUnsupportedTarget,
  kUnsupportedPlatform,
  kIncompatibleProtocol,
  kInvalidFrame,
  kWorkerLaunchFailed,
  kWorkerCrashed,
  kWorkerCancelled,
  kTimeout,
  kResourceLimitExceeded,
  kArtifactInvalid,
  kInferenceFailed,
};
template <>
struct EnumTraits<VisualParseErrorCode> {
  static constexpr std::array<std::string_view, 16> kNames = {"not_installed",
                                                              "capture_not_found",
                                                              "capture_expired",
                                                              "capture_stale",
                                                              "capture_generation_mismatch",
                                                              "unsupported_target",
                                                              "unsupported_platform",
                                                              "incompatible_protocol",
                                                              "invalid_frame",
                                                              "worker_launch_failed",
                                                              "worker_crashed",
                                                              "worker_cancelled",
                                                              "timeout",
                                                              "resource_limit_exceeded",
                                                              "artifact_invalid",
                                                              "inference_failed"};
};

// Schema fragments of the visual records.
Json confidence_schema();       // number 0 to 1
Json pixel_integer_schema();    // integer, minimum 0
Json visual_regions_schema();   // {"const": "qor.visual_regions_v1"}
Json primary_display_schema();  // {"const": "primary"}
Json region_kinds_schema();     // 1 or 2 distinct kinds, or null

// Model-neutral controls of one parse; every member may be left unset.
struct ParseVisualRegionsOptions {
  std::optional<std::vector<VisualRegionKind>> kinds{};
  std::optional<double> min_confidence{};
  std::optional<std::uint32_t> max_regions{};

  // Only the members that are set: the options with nothing set write as {}.
  Json to_json() const;
  static Json record_schema();
  bool operator==(const ParseVisualRegionsOptions&) const = default;
};

// One call of the tool: a registered capture and the options.
struct ParseVisualRegionsInput {
  static Json record_schema();
  static Json input_schema();  // no "$schema"
};

// Readers of the result family take an object (members of other names ignored) or an array of
// the members in declaration order, where optional members at the end may be left off.

// The variants of the capture source: one window of one process, or the primary display.
struct VisualWindowSource {
  std::uint32_t pid = 0;
  std::uint64_t window_id = 0;
  bool operator==(const VisualWindowSource&) const = default;
};
struct VisualPrimaryDesktopSource {
  std::string display_id{};  // "primary" in a valid result
  bool operator==(const VisualPrimaryDesktopSource&) const = default;
};

// What screen content produced the capture; tagged by "kind".
struct VisualCaptureSource {
  using Window = VisualWindowSource;
  using PrimaryDesktop = VisualPrimaryDesktopSource;
  std::variant<Window, PrimaryDesktop> variant{};

  static Read<VisualCaptureSource> read(const Json& value);
  static Json record_schema();
  bool operator==(const VisualCaptureSource&) const = default;
};

struct VisualScreenshotReference {
  std::string reference{};  // opaque identity of the exact encoded pixels
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string mime_type{};
  std::optional<std::string> sha256{};

  static Read<VisualScreenshotReference> read(const Json& value);
  static Json record_schema();
  bool operator==(const VisualScreenshotReference&) const = default;
};

// The variants of the coordinate mapping: the screenshot's own pixels, or an affine map
// action_x = m11 * px + m12 * py + tx; action_y = m21 * px + m22 * py + ty.
struct VisualScreenshotPixels {
  bool operator==(const VisualScreenshotPixels&) const = default;
};
struct VisualAffineTransform {
  double m11 = 1;
  double m12 = 0;
  double m21 = 0;
  double m22 = 1;
  double tx = 0;
  double ty = 0;
  bool operator==(const VisualAffineTransform&) const = default;
};

// How screenshot pixels map to the driver's action coordinates; tagged by "kind".
struct VisualActionCoordinateSpace {
  using ScreenshotPixels = VisualScreenshotPixels;
  using Affine = VisualAffineTransform;
  std::variant<ScreenshotPixels, Affine> variant{};

  static Read<VisualActionCoordinateSpace> read(const Json& value);
  // Pixels always pass; an affine map needs six finite coefficients and a determinant, taken
  // as one fused multiply-add, whose absolute value exceeds 2^-52.
  bool valid() const;
  static Json record_schema();
  bool operator==(const VisualActionCoordinateSpace&) const = default;
};

struct VisualCaptureProvenance {
  std::string capture_id{};
  VisualCaptureSource source{};
  VisualScreenshotReference screenshot{};
  VisualActionCoordinateSpace action_coordinate_space{};
  std::optional<std::string> captured_at{};

  static Read<VisualCaptureProvenance> read(const Json& value);
  static Json record_schema();
  bool operator==(const VisualCaptureProvenance&) const = default;
};

struct VisualParserMetadata {
  std::string extension_id{};
  std::string extension_version{};
  std::string model_id{};
  std::string model_version{};
  std::optional<std::string> runtime{};
  std::optional<std::string> backend{};
  std::optional<std::string> model_source_revision{};
  std::optional<std::string> model_manifest_sha256{};
  std::optional<std::string> onnx_runtime_version{};
  std::optional<std::string> onnx_runtime_library_sha256{};
  std::optional<std::string> fixture_sha256{};

  static Read<VisualParserMetadata> read(const Json& value);
  static Json record_schema();
  bool operator==(const VisualParserMetadata&) const = default;
};

// The half-open pixel box [x, x + width) by [y, y + height).
struct VisualRegionBounds {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  static Read<VisualRegionBounds> read(const Json& value);
  static Json record_schema();
  bool operator==(const VisualRegionBounds&) const = default;
};

struct VisualRegion {
  std::string id{};
  VisualRegionKind kind = VisualRegionKind::kText;
  VisualRegionBounds bounds{};
  std::optional<std::string> text{};
  std::optional<std::string> label{};
  double confidence = 0;
  bool interactive = false;
  std::optional<std::string> parent_id{};
  std::optional<std::string> group_id{};
  std::optional<std::uint32_t> reading_order{};

  static Read<VisualRegion> read(const Json& value);
  static Json record_schema();
  bool operator==(const VisualRegion&) const = default;
};

struct VisualParseWarning {
  std::string code{};
  std::string message{};
  std::optional<std::string> detail{};

  static Read<VisualParseWarning> read(const Json& value);
  static Json record_schema();
  bool operator==(const VisualParseWarning&) const = default;
};

struct VisualParseTiming {
  std::uint64_t duration_ms = 0;
  std::optional<std::uint64_t> preprocess_ms{};
  std::optional<std::uint64_t> inference_ms{};

  static Read<VisualParseTiming> read(const Json& value);
  static Json record_schema();
  bool operator==(const VisualParseTiming&) const = default;
};

// The failures of the visual contract's checks, with fixed texts (to_string).
enum class VisualContractValidationError : std::uint8_t {
  kEmptyCaptureId,
  kInvalidCaptureSource,
  kEmptyScreenshotReference,
  kInvalidScreenshotDimensions,
  kInvalidScreenshotMimeType,
  kInvalidScreenshotDigest,
  kEmptyCaptureMetadata,
  kInvalidCoordinateTransform,
  kInvalidMinConfidence,
  kInvalidMaxRegions,
  kInvalidRegionKinds,
  kSchemaMismatch,
  kEmptyRegionSize,
  kRegionOutOfBounds,
  kInvalidRegionConfidence,
  kEmptyRegionId,
  kDuplicateRegionId,
  kMissingRegionContent,
  kUnknownRegionReference,
  kSelfRegionReference,
  kParentCycle,
  kEmptyParserIdentity,
  kEmptyWarning,
  kTimingExceedsDuration,
  kEmptyRequestId,
  kEmptyParseErrorText,
};
std::string_view to_string(VisualContractValidationError error);

// One successful parse.
struct ParseVisualRegionsOutput {
  std::string schema{};  // "qor.visual_regions_v1" in a valid result
  VisualCaptureProvenance capture{};
  VisualParserMetadata parser{};
  std::vector<VisualRegion> regions{};
  std::vector<VisualParseWarning> warnings{};  // may be absent, never null
  VisualParseTiming timing{};
  std::optional<std::string> request_id{};

  static Read<ParseVisualRegionsOutput> read(const Json& value);
  // The seventeen steps in order; the first failing rule decides.
  std::expected<void, VisualContractValidationError> validate() const;
  static Json record_schema();
  static Json output_schema();
  bool operator==(const ParseVisualRegionsOutput&) const = default;
};

// The structured error of the tool; only its schema is published.
struct VisualParseError {
  static Json record_schema();
  static Json error_schema();  // "additionalProperties" false at the root
};

}  // namespace qor::contract
