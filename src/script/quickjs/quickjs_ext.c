/* Helpers that need QuickJS internals, built as part of the interpreter:
 * this file includes quickjs.c and takes its place in the library. */
#include "quickjs.c"

#include "quickjs_ext.h"

/* Each entry is unlinked before its arguments are freed, so the queue never holds a half-freed
   job; the safe walk has read the next link before the body frees the current entry. */
void JSX_DropPendingJobs(JSRuntime* rt) {
  struct list_head *el, *el1;
  list_for_each_safe(el, el1, &rt->job_list) {
    JSJobEntry* e = list_entry(el, JSJobEntry, link);
    int i;
    list_del(&e->link);
    for (i = 0; i < e->argc; i++) JS_FreeValue(e->ctx, e->argv[i]);
    js_free(e->ctx, e);
  }
}

/* The interpreter decrements this counter at its poll points and calls the handler once it is no
   longer positive, so zero makes the next poll call it. */
void JSX_RequestInterruptPoll(JSContext* ctx) { ctx->interrupt_counter = 0; }

/* The default allocator's functions, telling the hook (the malloc state's
 * opaque) when the limit is what refused. */
static void jsx_limit_refused(JSMallocState* s, size_t grow) {
  JSXLimitHook* hook = s->opaque;
  /* Repeats the allocator's own limit test, so a null caused by the system running out of memory
     is not reported as the limit. With 900 of 1000 bytes used, a refused request for 200 calls the
     hook; a failed one for 50 does not. */
  if (hook != NULL && hook->fn != NULL && s->malloc_size + grow > s->malloc_limit)
    hook->fn(hook->arg);
}

static void* jsx_limited_malloc(JSMallocState* s, size_t size) {
  void* ptr = js_def_malloc(s, size);
  if (ptr == NULL) jsx_limit_refused(s, size);
  return ptr;
}

static void* jsx_limited_realloc(JSMallocState* s, void* ptr, size_t size) {
  size_t old_size = ptr != NULL ? js_def_malloc_usable_size(ptr) : 0;
  void* out;
  /* The heap's size counts whole blocks plus their overhead, so it can lie
     a few bytes past the limit, and the default realloc then refuses even
     to shrink a block. A smaller size always fits in the block it has. */
  if (ptr != NULL && size != 0 && size <= old_size && s->malloc_size > s->malloc_limit) return ptr;
  out = js_def_realloc(s, ptr, size);
  if (out == NULL && size != 0 && size > old_size) jsx_limit_refused(s, size - old_size);
  return out;
}

uint32_t JSX_StringLength(JSValueConst str) {
  if (JS_VALUE_GET_TAG(str) != JS_TAG_STRING) return 0;
  return JS_VALUE_GET_STRING(str)->len;
}

JSRuntime* JSX_NewRuntimeWithLimitHook(JSXLimitHook* hook) {
  JSMallocFunctions mf = def_malloc_funcs;
  mf.js_malloc = jsx_limited_malloc;
  mf.js_realloc = jsx_limited_realloc;
  return JS_NewRuntime2(&mf, hook);
}

void JSX_CapGCThreshold(JSRuntime* rt, size_t cap) {
  if (rt->malloc_gc_threshold > cap) rt->malloc_gc_threshold = cap;
}

JSXObjectKind JSX_GetObjectKind(JSContext* ctx, JSValueConst val) {
  JSObject* p;
  if (JS_VALUE_GET_TAG(val) != JS_TAG_OBJECT) return JSX_KIND_NONE;
  p = JS_VALUE_GET_OBJ(val);
  switch (p->class_id) {
    case JS_CLASS_ARRAY:
      return JSX_KIND_ARRAY;
    case JS_CLASS_DATE:
      return JSX_KIND_DATE;
    case JS_CLASS_ERROR:
      return JSX_KIND_ERROR;
    case JS_CLASS_ARRAY_BUFFER:
    case JS_CLASS_SHARED_ARRAY_BUFFER:
      return JSX_KIND_ARRAY_BUFFER;
    case JS_CLASS_UINT8_ARRAY:
      return JSX_KIND_UINT8_ARRAY;
    case JS_CLASS_UINT8C_ARRAY:
    case JS_CLASS_INT8_ARRAY:
    case JS_CLASS_INT16_ARRAY:
    case JS_CLASS_UINT16_ARRAY:
    case JS_CLASS_INT32_ARRAY:
    case JS_CLASS_UINT32_ARRAY:
#ifdef CONFIG_BIGNUM
    case JS_CLASS_BIG_INT64_ARRAY:
    case JS_CLASS_BIG_UINT64_ARRAY:
#endif
    case JS_CLASS_FLOAT32_ARRAY:
    case JS_CLASS_FLOAT64_ARRAY:
    case JS_CLASS_DATAVIEW:
      return JSX_KIND_OTHER_VIEW;
    default:
      break;
  }
  /* Asked after the switch because callable objects have several class ids, such as those of
     bytecode, bound and native functions. */
  if (JS_IsFunction(ctx, val)) return JSX_KIND_FUNCTION;
  if (p->class_id == JS_CLASS_OBJECT) return JSX_KIND_PLAIN;
  return JSX_KIND_OTHER;
}

JSValue JSX_GetGlobalBinding(JSContext* ctx, JSAtom name) {
  /* FALSE makes an unknown name undefined instead of a ReferenceError. A let or const not yet
     initialized, or a throwing getter on the global object, still gives an exception. */
  return JS_GetGlobalVar(ctx, name, FALSE);
}

JSValue JSX_NewObjectLike(JSContext* ctx, JSValueConst model, JSValue* values, int count) {
  JSObject *m, *p;
  JSShape* sh;
  JSShapeProperty* prs;
  JSValue obj;
  int i;

  if (JS_VALUE_GET_TAG(model) != JS_TAG_OBJECT) goto bad_model;
  m = JS_VALUE_GET_OBJ(model);
  sh = m->shape;
  /* Only a layout in the shared table may have several owners. */
  if (m->class_id != JS_CLASS_OBJECT || !sh->is_hashed || sh->prop_count != count) goto bad_model;
  for (i = 0, prs = get_shape_prop(sh); i < count; i++, prs++) {
    /* A deleted property leaves a slot with a null atom that prop_count still includes, and an
       accessor's slot holds no plain value; either would break the copy by index below. */
    if ((prs->flags & JS_PROP_TMASK) != JS_PROP_NORMAL || prs->atom == JS_ATOM_NULL) goto bad_model;
  }
  obj = JS_NewObjectFromShape(ctx, js_dup_shape(sh), JS_CLASS_OBJECT);
  if (JS_IsException(obj)) goto free_values;
  p = JS_VALUE_GET_OBJ(obj);
  /* The fresh slots hold no values yet, so they are written without freeing anything. */
  for (i = 0; i < count; i++) p->prop[i].u.value = values[i];
  return obj;
bad_model:
  JS_ThrowInternalError(ctx, "the model object does not fit");
/* An exception is already pending on both ways here: falling through from bad_model, or a failed
   object creation. */
free_values:
  for (i = 0; i < count; i++) JS_FreeValue(ctx, values[i]);
  return JS_EXCEPTION;
}

int JSX_GetPlainUint8Array(JSContext* ctx, JSValueConst val, uint8_t** data, uint32_t* len) {
  JSObject *p, *o;
  JSProperty* pr;
  JSShapeProperty* prs;
  JSObject* getter;
  int depth;

  if (JS_VALUE_GET_TAG(val) != JS_TAG_OBJECT) return FALSE;
  p = JS_VALUE_GET_OBJ(val);
  if (p->class_id != JS_CLASS_UINT8_ARRAY) return FALSE;
  /* `length` must resolve to the typed array getter without running any
     script code: no own or inherited redefinition, no proxy on the way. A
     prototype chain longer than Buffer's is not worth walking. */
  for (o = p, depth = 0; o != NULL && depth < 8; o = o->shape->proto, depth++) {
    prs = find_own_property(&pr, o, JS_ATOM_length);
    if (prs) {
      if ((prs->flags & JS_PROP_TMASK) != JS_PROP_GETSET) return FALSE;
      getter = pr->u.getset.getter;
      /* Compared by native function pointer, so a getter defined by script does not pass, whatever
         it would return. */
      if (!getter || getter->class_id != JS_CLASS_C_FUNCTION ||
          getter->u.cfunc.c_function.getter != js_typed_array_get_length)
        return FALSE;
      /* The array's element count, zero once detached. */
      *data = p->u.array.u.uint8_ptr;
      *len = p->u.array.count;
      return TRUE;
    }
    /* Typed arrays are exotic too, but only for index keys, so fast arrays are passed over; a
       proxy ends the search. */
    if (o->is_exotic && !o->fast_array) return FALSE;
  }
  return FALSE;
}
