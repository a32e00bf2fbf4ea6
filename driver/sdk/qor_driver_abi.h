/* The C interface of the in-process driver: a host reads the driver's metadata, opens trusted
 * sessions, starts tool calls that complete through a callback, cancels or releases them, and
 * destroys sessions and the driver. Every function may be called from any thread; no failure
 * unwinds into the caller. */
#ifndef QOR_DRIVER_ABI_H
#define QOR_DRIVER_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(QOR_DRIVER_BUILDING_ABI)
#define QOR_DRIVER_API __attribute__((visibility("default")))
#else
#define QOR_DRIVER_API
#endif

/* Statuses returned by the functions and passed to the completion callback. */
#define QOR_DRIVER_OK 0u
#define QOR_DRIVER_INVALID_INPUT 1u
#define QOR_DRIVER_NULL_POINTER 2u
#define QOR_DRIVER_EXECUTOR_UNAVAILABLE 3u
#define QOR_DRIVER_SHUT_DOWN 4u
#define QOR_DRIVER_CANCELLED 5u
#define QOR_DRIVER_TASK_FAILED 6u
#define QOR_DRIVER_INTERNAL_FAILURE 7u

/* Bytes handed to the host (UTF-8 text, not NUL-terminated). The receiver owns them and releases
 * `data` with free() when `capacity` is not zero. The empty buffer is {NULL, 0, 0}. */
typedef struct QorDriverBuffer {
  uint8_t* data;
  size_t len;
  size_t capacity;
} QorDriverBuffer;

/* Opaque handles, created by the library and released only through its functions. */
typedef struct QorDriverHandle QorDriverHandle;
typedef struct QorDriverSession QorDriverSession;
typedef struct QorDriverOperation QorDriverOperation;

/* Called exactly once per started call, on one of the library's worker threads. The callee owns
 * both buffers and may clear the two records. */
typedef void (*QorDriverCompletion)(void* user_data, uint32_t status, QorDriverBuffer* result,
                                    QorDriverBuffer* error);

QOR_DRIVER_API void qor_driver_destroy_v1(QorDriverHandle** driver);

QOR_DRIVER_API uint32_t qor_driver_metadata_json_v1(const QorDriverHandle* driver,
                                                    QorDriverBuffer* out_json,
                                                    QorDriverBuffer* out_error);

QOR_DRIVER_API uint32_t qor_driver_session_create_v1(const QorDriverHandle* driver,
                                                     const uint8_t* options, size_t options_len,
                                                     QorDriverSession** out_session,
                                                     QorDriverBuffer* out_error);

QOR_DRIVER_API void qor_driver_session_destroy_v1(QorDriverSession** session);

QOR_DRIVER_API uint32_t qor_driver_session_invoke_v1(const QorDriverSession* session,
                                                     const uint8_t* tool, size_t tool_len,
                                                     const uint8_t* arguments, size_t arguments_len,
                                                     QorDriverCompletion callback, void* user_data,
                                                     QorDriverOperation** out_operation,
                                                     QorDriverBuffer* out_error);

QOR_DRIVER_API void qor_driver_operation_cancel_v1(const QorDriverOperation* operation);

QOR_DRIVER_API void qor_driver_operation_release_v1(QorDriverOperation** operation);

#ifdef __cplusplus
}
#endif

#endif /* QOR_DRIVER_ABI_H */
