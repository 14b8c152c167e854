/* Declarations QuickJS 2021-03-27 exports without putting them in its
 * header, and the helpers of quickjs_ext.c. */
#ifndef UDPDRV_QUICKJS_EXT_H
#define UDPDRV_QUICKJS_EXT_H

#include <stdint.h>

#include "quickjs.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Marks an Error object so that catch and finally blocks skip it. */
void JS_SetUncatchableError(JSContext* ctx, JSValueConst val, JS_BOOL flag);
/* ToInteger clamped to the int64 range; NaN gives 0. */
int JS_ToInt64Sat(JSContext* ctx, int64_t* pres, JSValueConst val);

/* Told when an allocation is refused because it would take the runtime's
 * heap past its memory limit (JS_SetMemoryLimit). Runs inside the
 * allocation, on the runtime's thread: it must not allocate from the
 * runtime nor run script code. */
typedef struct JSXLimitHook {
  void (*fn)(void* arg);
  void* arg;
} JSXLimitHook;

/* JS_NewRuntime with the default allocator, plus `hook` (which must outlive
 * the runtime) called for each allocation the memory limit refuses. */
JSRuntime* JSX_NewRuntimeWithLimitHook(JSXLimitHook* hook);
/* Lowers the heap size at which the next cycle collection runs to `cap`
 * when it is above. The interpreter raises it to 1.5 times the live heap
 * after each collection, which can put it past the memory limit. */
void JSX_CapGCThreshold(JSRuntime* rt, size_t cap);

/* The length of a string value in UTF-16 code units, without copying it. */
uint32_t JSX_StringLength(JSValueConst str);

/* Frees every queued job without running it. */
void JSX_DropPendingJobs(JSRuntime* rt);
/* Makes the interrupt handler run at the next call or back jump instead of
 * after up to 10000 of them. Only from the thread running the context. */
void JSX_RequestInterruptPoll(JSContext* ctx);

typedef enum {
  JSX_KIND_NONE, /* not an object */
  JSX_KIND_PLAIN,
  JSX_KIND_ARRAY,
  JSX_KIND_FUNCTION,
  JSX_KIND_DATE,
  JSX_KIND_ERROR,
  JSX_KIND_ARRAY_BUFFER,
  JSX_KIND_UINT8_ARRAY,
  JSX_KIND_OTHER_VIEW,
  JSX_KIND_OTHER
} JSXObjectKind;

/* The global binding `name` as script code sees it: let/const/class at the
 * top level first, then properties of the global object; undefined when
 * there is none. */
JSValue JSX_GetGlobalBinding(JSContext* ctx, JSAtom name);

/* The built-in class of an object, coarsely. */
JSXObjectKind JSX_GetObjectKind(JSContext* ctx, JSValueConst val);

/* A new plain object with the prototype and the data properties (names,
 * flags, order) of `model`, a plain object with exactly `count` of them and
 * nothing else; property i gets values[i]. The values are taken, also on
 * failure. The new object shares the model's layout, so nothing is built
 * property by property. Exception when `model` does not fit or memory is
 * short. */
JSValue JSX_NewObjectLike(JSContext* ctx, JSValueConst model, JSValue* values, int count);

/* The bytes of a Uint8Array (every Buffer is one) whose `length` property
 * is the typed array getter, found without running script code: then
 * `val.length` is *len and `val[i]` is (*data)[i] below it, undefined from
 * it on. FALSE for any other value (including arrays whose `length` is
 * redefined or reached through a proxy). *len is 0 once detached. */
int JSX_GetPlainUint8Array(JSContext* ctx, JSValueConst val, uint8_t** data, uint32_t* len);

#ifdef __cplusplus
}
#endif

#endif
