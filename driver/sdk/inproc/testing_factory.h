/* The one export the test variant of the driver library adds: a driver handle over fake tools
 * (an echo, a slow tool, a throwing tool), with the runtime's activity events passed on. */
#ifndef QOR_DRIVER_TESTING_FACTORY_H
#define QOR_DRIVER_TESTING_FACTORY_H

#include "driver/sdk/qor_driver_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Called on the calling task for every activity event: its kind and tool name. */
typedef void (*QorDriverTestingActivity)(void* user_data, uint8_t kind, const uint8_t* tool,
                                         size_t tool_len);

/* A new driver handle; `on_activity` may be null. Null when the runtime cannot be built. */
QOR_DRIVER_API QorDriverHandle* qor_driver_testing_create_v1(QorDriverTestingActivity on_activity,
                                                             void* user_data);

#ifdef __cplusplus
}
#endif

#endif /* QOR_DRIVER_TESTING_FACTORY_H */
