/*
 * Builds the driver's configuration schema as one text, and hands out the default parse script
 * that the schema also embeds. The text is joined from three constants: the part up to the
 * script's value, the script itself written as a JSON string, and the rest. The schema function
 * assembles it once and returns the same string from then on. Both functions draw on the same
 * script constant, so an edit to the script changes what each of them gives.
 */
#include "driver/schema.h"

#include "common/json.h"

namespace udpdrv {
namespace {

// The document is evaluated by the platform as a script object literal, so
// trailing commas are fine. Everything up to the default script's value.
constexpr std::string_view kHead = R"doc(({
	"title": "UDP-server",
	"key": "udp-server-driver",
	"version": "__version__",
	"sdkVersion": "__sdk_version__",
	"driver": {
		"properties": {
			"settings": {
				"title": "实例配置",
				"type": "object",
				"required": ["parseHandler"],
				"properties": {
					"allowMultiTables": {
						"type": "boolean",
						"title": "允许同一设备存在于多个表中",
						"description": "同一设备存在于多个表中时: 关闭此项, 接收到的该设备数据将不会上报; 开启此项, 数据将发送到所有表中的该设备",
					},
					"writeTimeout": {
						"type": "number",
						"title": "发送超时(ms)",
						"description": "发送数据的超时时间, 单位毫秒, 默认 5000 ms",
					},
					"parseHandler": {
						"type": "string",
						"title": "数据处理脚本",
						"fieldType": "deviceScriptEdit",
						"description": "处理由接收到的数据包. 函数名必须为 'handler'",
						"defaultScript": )doc";

// Everything after the default script's value.
constexpr std::string_view kTail = R"doc(
					},
					"network": {
						"type": "object",
						"title": "通讯监控参数",
						"properties": {
							"timeout": {
								"title": "通讯超时时间(s)",
								"type": "number",
								"description": "超过该时间没有收到任何数据, 设备即视为通讯中断, 默认为采集周期的三倍",
							},
						},
					},
				},
			},
			"tags": {
				"title": "数据点",
				"type": "array",
				"items": {
					"properties": {
						"id": {
							"type": "string",
							"title": "标识",
						},
						"name": {
							"type": "string",
							"title": "名称",
						},
						"unit": {
							"type": "string",
							"title": "单位",
						},
					},
					"required": ["id", "name"],
				},
			},
		},
	},
	"model": {
		"properties": {
			"settings": {
				"title": "模型配置",
				"type": "object",
				"required": ["parseHandler"],
				"properties": {
					"fields": {
						"type": "string",
						"title": "属性列表",
						"description": "需要额外查询的设备表字段, 多个字段之间用逗号分隔, 必须是设备表定义中的字段. 脚本中通过 client.getDevice(deviceId) 和 client.getDeviceWithTableId(tableId, deviceId) 读取. 设备编号和设备名称总会查询",
					},
					"network": {
						"type": "object",
						"title": "通讯监控参数",
						"properties": {
							"timeout": {
								"title": "通讯超时时间(s)",
								"type": "number",
								"description": "超过该时间没有收到任何数据, 设备即视为通讯中断, 默认为采集周期的三倍",
							},
						},
					},
				},
			},
			"tags": {
				"title": "数据点",
				"type": "array",
				"items": {
					"properties": {
						"id": {
							"type": "string",
							"title": "标识",
						},
						"name": {
							"type": "string",
							"title": "名称",
						},
						"unit": {
							"type": "string",
							"title": "单位",
						},
					},
					"required": ["id", "name"],
				},
			},
		},
	},
	"device": {
		"properties": {
			"settings": {
				"title": "设备配置",
				"type": "object",
				"properties": {
					"customID": {
						"type": "string",
						"title": "设备标识",
					},
				},
			},
			"tags": {
				"title": "数据点",
				"type": "array",
				"items": {
					"properties": {
						"name": {
							"type": "string",
							"title": "名称",
						},
						"id": {
							"type": "string",
							"title": "标识",
						},
						"unit": {
							"type": "string",
							"title": "单位",
						},
					},
					"required": ["id", "name"],
				},
			},
		},
	},
}))doc";

// What a new instance's script editor starts with: a working handler that
// documents the target object and the shape of the result.
constexpr std::string_view kDefaultScript = R"js(
/**
 * 处理从客户端接收到的数据, 并将其转换为平台的数据格式
 *
 * @param client 客户端对象
 *   client.remoteAddr  客户端地址, 例如 "192.168.1.100:6000"
 *   client.ip          客户端 IP, 例如 "192.168.1.100"
 *   client.port        客户端端口, 例如 6000
 *   client.getDevice(deviceId)                      根据设备编号或自定义标识查询所有设备表中的设备
 *   client.getDeviceWithTableId(tableId, deviceId)  根据设备编号或自定义标识查询指定设备表中的设备
 *   client.send(Buffer)                             向客户端发送数据
 *   client.sendTo(host, port, Buffer)               向指定地址发送数据
 * @param data 接收到的数据, Buffer 类型
 * @returns 采集到的数据数组; 返回 undefined 表示没有找到有效数据
 */
function handler(client, data) {
	// 返回值中每个元素的字段:
	//   id:     设备编号或自定义标识
	//   table:  设备表 id, 可选; 多个设备表中存在相同的设备编号或自定义标识时必须指定, 否则数据将被丢弃
	//   time:   数据的时间, 毫秒; 0 表示使用服务器时间
	//   values: 数据点 id 与值的对应关系
	// 例如从数据中读取数值: var temperature = data.readInt16BE(0) / 10;
	return [{
		"id": "deviceId",
		"table": "tableId",
		"time": new Date().getTime(),
		"values": {
			"tagId1": 123,
			"tagId2": "abc"
		}
	}];
}
)js";

}  // namespace

// The raw script, unescaped, as a view of a constant that lives as long as the program. It begins
// with the line break that follows the opening of the literal.
std::string_view defaultParseScript() { return kDefaultScript; }

// The reference stays valid until the program's static objects are destroyed, and repeated calls
// give the same object. The text is a script expression rather than strict JSON: the outer
// parentheses make its braces read as an object literal instead of a block, and a strict JSON
// parser would reject its trailing commas. The version markers in the head go out as they stand.
const std::string& schemaDocument() {
  // Built on first use; static initialisation makes that thread-safe.
  static const std::string document = [] {
    std::string s;
    // The script counts double because escaping lengthens it: a quote or a line break takes at
    // least two characters inside a JSON string. The figure is only a size hint; should the text
    // outgrow it, the string grows by itself.
    s.reserve(kHead.size() + kDefaultScript.size() * 2 + kTail.size());
    s.append(kHead);
    // The script holds line breaks and double quotes, which would end or break a string literal if
    // copied in raw. The head stops right after the colon of "defaultScript" and the tail starts
    // with a closing brace, so the surrounding quotes have to come from this call too.
    json::appendString(s, kDefaultScript);
    // The tail closes the braces and the parenthesis the head left open, beginning with the
    // "parseHandler" object. Neither half is valid alone, so a change of nesting in one needs its
    // match in the other.
    s.append(kTail);
    return s;
  }();
  return document;
}

}  // namespace udpdrv
