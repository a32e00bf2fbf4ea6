// The test variant's factory: a runtime over the fake tools, built as a host would build one.
#include "driver/sdk/inproc/testing_factory.h"

#include "driver/sdk/inproc/abi.h"
#include "driver/sdk/inproc/testing_tools.h"

namespace {

// Lets a C caller create a driver over the fake tools. The factory wraps the caller's function
// pointer in an activity sink, and the runtime reports through that sink.
class CallbackSink final : public qor::runtime::RuntimeActivitySink {
 public:
  CallbackSink(QorDriverTestingActivity callback, void* user_data)
      : callback_(callback), user_data_(user_data) {}
  void on_activity(const qor::runtime::RuntimeActivityEvent& event) override {
    // The name goes out as pointer and length; the callback must not count on a terminating null.
    callback_(user_data_, event.kind, reinterpret_cast<const uint8_t*>(event.tool.data()),
              event.tool.size());
  }

 private:
  QorDriverTestingActivity callback_;
  void* user_data_;
};

}  // namespace

extern "C" QOR_DRIVER_API QorDriverHandle* qor_driver_testing_create_v1(
    QorDriverTestingActivity on_activity, void* user_data) {
  // No exception may leave through the C interface, so a failed build returns null.
  try {
    std::shared_ptr<qor::runtime::RuntimeActivitySink> sink;
    if (on_activity != nullptr) sink = std::make_shared<CallbackSink>(on_activity, user_data);
    return qor::ffi::make_handle(qor::runtime::testing_tools::make_testing_runtime(sink));
  } catch (...) {
    return nullptr;
  }
}
