/*
 * Covers the error type sent back in responses and the helper that copies one value into another
 * by way of JSON. For the errors it checks the predefined constants, then the functions that build
 * new ones, with attention to which text wins when an error has both a message and a cause. For
 * the copying, a small struct with its own write and decode functions goes through JSON in both
 * directions, and each kind of failure is told apart by how its message begins.
 */
#include "common/response_error.h"

#include <cmath>

#include <gtest/gtest.h>

#include "common/copy_by_json.h"

namespace udpdrv {
namespace {

TEST(ResponseErrorTest, PredefinedErrors) {
  struct Case {
    // Cases point at the constants themselves rather than at copies, because the check for a cause
    // below compares addresses.
    const ResponseError* err;
    int status;
    int code;
    const char* text;
  };
  const Case cases[] = {
      {&ErrBadRequest, 400, 400, "请求发生错误"},
      {&ErrInvalidParent, 400, 400, "无效的父级节点"},
      {&ErrNotAllowDeleteWithChild, 400, 400, "含有子级，不能删除"},
      {&ErrNotAllowDelete, 400, 400, "资源不允许删除"},
      {&ErrInvalidUserName, 400, 400, "无效的用户名"},
      {&ErrInvalidPassword, 400, 400, "无效的密码"},
      {&ErrInvalidUser, 400, 400, "无效的用户"},
      {&ErrUserDisable, 400, 400, "用户被禁用，请联系管理员"},
      {&ErrNoPerm, 401, 401, "无访问权限"},
      {&ErrInvalidToken, 401, 401, "令牌失效"},
      {&ErrNotToken, 401, 401, "未找到令牌"},
      {&ErrNotFound, 400, 100030002, "资源不存在"},
      {&ErrMethodNotAllow, 405, 405, "方法不被允许"},
      {&ErrTooManyRequests, 429, 429, "请求过于频繁"},
      {&ErrInternalServer, 500, 500, "服务器发生错误"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.err->StatusCode, c.status);
    EXPECT_EQ(c.err->Code, c.code);
    EXPECT_EQ(c.err->Message, c.text);
    EXPECT_EQ(c.err->text(), c.text);
    EXPECT_EQ(fmt::format("{}", *c.err), c.text);
    // Only the not-found error carries a cause. It is also the one whose code differs from its
    // HTTP status.
    EXPECT_EQ(c.err->ERR.has_value(), c.err == &ErrNotFound);
  }
  EXPECT_EQ(ErrNotFound.ERR->message(), "资源不存在");
}

TEST(ResponseErrorTest, New400Response) {
  ResponseError e = New400Response(100040008, "未找到buffer");
  EXPECT_EQ(e.StatusCode, 400);
  EXPECT_EQ(e.Code, 100040008);
  // The data is an empty object and not null.
  EXPECT_EQ(e.Data, json::Json::object());
  EXPECT_EQ(e.Field, "");
  EXPECT_EQ(e.text(), "未找到buffer");
  EXPECT_EQ(e.toError().message(), "未找到buffer");
}

TEST(ResponseErrorTest, Constructors) {
  // The arguments after the data are a format string and its values. The finished message is
  // stored twice, as Message and as the cause, so both read the same.
  ResponseError r = NewResponse(500, 7, json::Json{{"id", 1}}, "失败 {}", 2);
  EXPECT_EQ(r.Message, "失败 2");
  ASSERT_TRUE(r.ERR);
  EXPECT_EQ(r.ERR->message(), "失败 2");
  EXPECT_EQ(r.Data["id"], 1);

  ResponseError f = NewResponseWithField(400, "name", 9, nullptr, "bad {}", "name");
  EXPECT_EQ(f.Field, "name");
  EXPECT_EQ(f.text(), "bad name");

  // A cause decides the text; without one the message does.
  ResponseError wrapped = WrapResponseWithField(Error("连接断开"), 500, "", 1, nullptr, "查询失败");
  // The message stays available next to the cause, although text() and toError() prefer the cause.
  EXPECT_EQ(wrapped.Message, "查询失败");
  EXPECT_EQ(wrapped.text(), "连接断开");
  EXPECT_TRUE(wrapped.toError().is("连接断开"));
  ResponseError bare = WrapResponseWithField(std::nullopt, 500, "", 1, nullptr, "查询失败");
  EXPECT_FALSE(bare.ERR);
  EXPECT_EQ(bare.text(), "查询失败");
  EXPECT_EQ(bare.toError().message(), "查询失败");
}

struct Device {
  std::string Name;
  int64_t Port = 0;
};
// This and decode must stand in the namespace of Device: the JSON templates come from headers
// included earlier and can find them only through the type of their argument.
void write(json::Writer& w, const Device& d) {
  w.beginObject().field("name", d.Name).field("port", d.Port).endObject();
}
Result<void> decode(const json::Json& in, Device& d) {
  json::ObjectDecoder o(in, "Device");
  // The key is spelled in capitals on purpose: the copy test fills it from "Name", so names match
  // without regard to case.
  o.field("NAME", d.Name).field("port", d.Port);
  return o.result();
}

TEST(CopyByJsonTest, CopiesThroughJson) {
  // The extra key has no counterpart in Device and must be ignored rather than refused.
  json::Json src = {{"Name", "pump"}, {"port", 502}, {"extra", true}};
  Device dst;
  ASSERT_TRUE(CopyByJson(&dst, &src));
  EXPECT_EQ(dst.Name, "pump");
  EXPECT_EQ(dst.Port, 502);

  json::Json back;
  // The way back uses the names from write, so the key is now "name" in lower case.
  ASSERT_TRUE(CopyByJson(&back, &dst));
  EXPECT_EQ(back, (json::Json{{"name", "pump"}, {"port", 502}}));
}

TEST(CopyByJsonTest, Failures) {
  Device d;
  int64_t n = 0;
  const double nan = std::nan("");
  const std::string text = "x";
  struct Case {
    const char* name;
    Result<void> result;
    std::string want;
  };
  // With both pointers null the destination is reported, so it is checked first. The casts give
  // the null pointers a type the template can deduce. NaN fails while writing, and the text x
  // fails while being read into an integer.
  const Case cases[] = {
      {"dst nil", CopyByJson(static_cast<Device*>(nullptr), &d), "dst cannot be nil"},
      {"both nil", CopyByJson(static_cast<Device*>(nullptr), static_cast<Device*>(nullptr)),
       "dst cannot be nil"},
      {"src nil", CopyByJson(&d, static_cast<Device*>(nullptr)), "src cannot be nil"},
      {"marshal", CopyByJson(&n, &nan), "unable to marshal src: json: unsupported value: "},
      {"unmarshal", CopyByJson(&n, &text), "unable to unmarshal into dst: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result);
    // Only the beginning is compared, since the rest of the message comes from the JSON layer.
    EXPECT_TRUE(c.result.error().message().starts_with(c.want)) << c.result.error().message();
  }
}

}  // namespace
}  // namespace udpdrv
