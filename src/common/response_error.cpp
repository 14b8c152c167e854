/*
 * Defines the shared ResponseError constants that callers return or compare against, built during
 * static initialization.
 */
#include "common/response_error.h"

namespace udpdrv {
namespace {

// Leaves ERR empty, so text() falls back to Message and toError() makes a new Error from it.
ResponseError predefined(int status, int code, const char* message) {
  return ResponseError{code, message, status, std::nullopt, "", nullptr};
}

}  // namespace

const ResponseError ErrBadRequest = predefined(400, 400, "请求发生错误");
const ResponseError ErrInvalidParent = predefined(400, 400, "无效的父级节点");
const ResponseError ErrNotAllowDeleteWithChild = predefined(400, 400, "含有子级，不能删除");
const ResponseError ErrNotAllowDelete = predefined(400, 400, "资源不允许删除");
const ResponseError ErrInvalidUserName = predefined(400, 400, "无效的用户名");
const ResponseError ErrInvalidPassword = predefined(400, 400, "无效的密码");
const ResponseError ErrInvalidUser = predefined(400, 400, "无效的用户");
const ResponseError ErrUserDisable = predefined(400, 400, "用户被禁用，请联系管理员");
const ResponseError ErrNoPerm = predefined(401, 401, "无访问权限");
const ResponseError ErrInvalidToken = predefined(401, 401, "令牌失效");
const ResponseError ErrNotToken = predefined(401, 401, "未找到令牌");
// Built by hand because code and status differ: StatusCode is 400, not 404, while Code is
// 100030002. ERR is set here, so text() and toError() use the cause, whose wording equals Message.
const ResponseError ErrNotFound =
    ResponseError{100030002, "资源不存在", 400, Error("资源不存在"), "", nullptr};
const ResponseError ErrMethodNotAllow = predefined(405, 405, "方法不被允许");
const ResponseError ErrTooManyRequests = predefined(429, 429, "请求过于频繁");
const ResponseError ErrInternalServer = predefined(500, 500, "服务器发生错误");

}  // namespace udpdrv
