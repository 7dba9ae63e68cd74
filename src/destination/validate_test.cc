/*
 * Drives Validate and ValidateConfig with tables of destinations and compares the error text, so a
 * changed message or a changed rule order makes a row fail. Make turns a row into a record, and
 * RunCases then expects the same text at both strengths. The first broken rule wins in the code
 * under test, so a row aimed at a late rule has to satisfy the earlier ones. Two further tests
 * look at the record check coming first and at the TLS file rule, the one step where the strengths
 * differ. SecretQuery has a small table of its own.
 */
#include "src/destination/validate.h"

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "src/base/json/parse.h"
#include "src/testing/temp_dir.h"
#include "src/transport/tls.h"

namespace quorvane::destination {
namespace {

// One row of a table: the fields that vary between destinations and the text expected back. The
// members are plain pointers, so a row owns nothing. String literals live for the whole program,
// but text built at run time has to sit in a named string that outlives the row. Rows are filled
// by position, so a new member in the middle would shift the values of the existing rows.
struct Case {
  // Shown through SCOPED_TRACE when a check fails, which ties a failure inside the shared loop to
  // its row.
  const char* label;
  // Goes into the record as written. Rows with an empty type expect the record's own check to
  // demand a token, which the other kinds do not share.
  const char* type;
  const char* url;
  const char* token;
  const char* config;  // JSON object text, or "" for none
  const char* want;    // "" when valid
};

// Builds the record a row describes. Only type, URL, token and configuration come from the row;
// `label` and `want` are not read here, so a caller that checks the result itself may leave `want`
// empty.
model::Destination Make(const Case& c) {
  model::Destination d;
  d.id = "dst";
  // A fixed name that is not blank keeps the record's name rule out of the way. The test of that
  // rule builds its own record instead.
  d.name = "target";
  d.type = c.type;
  d.url = c.url;
  d.token = c.token;
  // A row without JSON text keeps the default configuration. Parsing is skipped because empty text
  // is not a JSON document and would fail the check below.
  if (c.config[0] != '\0') {
    base::Result<base::json::Value> config = base::json::Parse(c.config);
    // A slip in a row's JSON should show up as such and not as a puzzling rule result. EXPECT is
    // used because ASSERT returns without a value and would not compile in a function that returns
    // a record. The test after it keeps value() away from a failed parse.
    EXPECT_TRUE(config.ok()) << c.config;
    if (config.ok()) d.config = std::move(config).value();
  }
  return d;
}

// Expects one text from both strengths, which holds only while no row gets as far as loading a TLS
// file. The rows that name a certificate, key or CA path are refused by an earlier rule, either
// the key pair rule or the one that ties TLS settings to https, so those files need not exist. A
// row whose result depends on a file belongs in the TLS test further down.
void RunCases(std::span<const Case> cases) {
  for (const Case& c : cases) {
    // Placed inside the loop so that the trace covers one row and is dropped before the next.
    SCOPED_TRACE(c.label);
    const model::Destination d = Make(c);
    // Compares the message and not just ok(), since many rows would also be refused by some other
    // rule. A valid row has an empty message. EXPECT lets the remaining rows run after a failure.
    EXPECT_EQ(ValidateConfig(d).message(), c.want);
    EXPECT_EQ(Validate(d).message(), c.want);
  }
}

// 150 characters, the longest tenant the remote-write rule accepts. It is defined before the two
// strings built from it, because objects at namespace scope in one file are initialised in the
// order they are written.
const std::string k150(150, 'a');
// At namespace scope, so that the c_str() pointers in the table stay valid while the rows are
// used.
const std::string kTenant150 = R"({"tenant_id":")" + k150 + R"("})";
// The extra "b" makes 151 characters, one past the limit, so this pair of strings marks both sides
// of the edge.
const std::string kTenant151 = R"({"tenant_id":")" + k150 + R"(b"})";

// One case per rule and edge, in rule order; each either passes or gives
// its rule's exact text.
TEST(ValidateTest, Rules) {
  // Limits are tested from both sides where the rule has an edge: facility 23 passes and 24 does
  // not, a time-out of 120.9 passes and 121 does not. Several rows set an option on a kind that
  // has no use for it, such as `qos` on http, to show that the rule applies whatever the kind.
  // Others show the opposite: a numeric `tenant_id` is ignored outside remote write, and TLS with
  // udp is refused for socket and syslog but not for http.
  const Case cases[] = {
      // The record's own check.
      {"gateway", "", "https://gw.example/base/", "T", "", ""},
      {"gateway query", "vossmere", "https://gw.example/?token=T", "T", "",
       "Token 请放在独立字段中，URL 不允许查询参数"},
      {"gateway without token", "", "https://gw.example/", "", "",
       "目标名称和 Token 不能为空"},
      // A known kind.
      {"unknown kind", "HTTP", "http://h", "", "",
       "不支持的 Destination \"HTTP\""},
      {"unknown kind quoted", "a\"b", "", "", "",
       "不支持的 Destination \"a\\\"b\""},
      // Remote-write tenant.
      {"tenant 150", "prometheus_remote_write", "http://h/w", "",
       kTenant150.c_str(), ""},
      {"tenant 151", "prometheus_remote_write", "http://h/w", "",
       kTenant151.c_str(), "Remote Write tenant_id 须为至多150字符的字符串"},
      {"tenant space", "prometheus_remote_write", "http://h/w", "",
       R"({"tenant_id":"a b"})",
       "Remote Write tenant_id 须为无空格的可打印 ASCII"},
      {"tenant non-ascii", "prometheus_remote_write", "http://h/w", "",
       R"({"tenant_id":"é"})",
       "Remote Write tenant_id 须为无空格的可打印 ASCII"},
      {"tenant number", "prometheus_remote_write", "http://h/w", "",
       R"({"tenant_id":7})", "Remote Write tenant_id 须为至多150字符的字符串"},
      {"tenant null", "prometheus_remote_write", "http://h/w", "",
       R"({"tenant_id":null})",
       "Remote Write tenant_id 须为至多150字符的字符串"},
      {"tenant empty", "prometheus_remote_write", "http://h/w", "",
       R"({"tenant_id":""})", ""},
      {"tenant ignored elsewhere", "http", "http://h", "", R"({"tenant_id":7})",
       ""},
      // Required keys.
      {"index required", "elasticsearch", "http://es:9200", "", "",
       "缺少 Destination 配置：index"},
      {"url required", "http", "", "", "", "缺少 Destination 配置：url"},
      {"url from config", "http", "", "", R"({"url":"http://h"})", ""},
      {"blank url", "http", "", "", R"({"url":" \t"})",
       "缺少 Destination 配置：url"},
      {"token from config", "splunk_hec", "http://h", "", R"({"token":"t"})",
       ""},
      {"token missing", "splunk_hec", "http://h", "", R"({"token":" "})",
       "缺少 Destination 配置：token"},
      {"required in order", "mongodb", "mongodb://h", "",
       R"({"collection":"c"})", "缺少 Destination 配置：database"},
      {"required not a string", "kafka", "", "",
       R"({"brokers":["h:1"],"topic":"t"})", "缺少 Destination 配置：brokers"},
      // The address URL.
      {"user info", "http", "http://u:p@h", "", "",
       "Destination URL 必须包含远端地址；认证信息放在独立字段中"},
      {"fragment", "http", "http://h/#f", "", "",
       "Destination URL 必须包含远端地址；认证信息放在独立字段中"},
      {"no host", "http", "/relative", "", "",
       "Destination URL 必须包含远端地址；认证信息放在独立字段中"},
      {"unparsable", "http", "http://h\x7f", "", "",
       "Destination URL 必须包含远端地址；认证信息放在独立字段中"},
      {"api_key", "http", "http://h/?api_key=k", "", "",
       "URL 凭证须放在独立字段或 headers 中"},
      {"signature any case", "http", "http://h/?X-Amz-SIGNATURE=s", "", "",
       "URL 凭证须放在独立字段或 headers 中"},
      {"escaped name", "http", "http://h/?to%6Ben=s", "", "",
       "URL 凭证须放在独立字段或 headers 中"},
      {"undecodable value", "http", "http://h/?token=%zz", "", "",
       "URL 凭证须放在独立字段或 headers 中"},
      {"after semicolon", "http", "http://h/?a=1;password=p", "", "",
       "URL 凭证须放在独立字段或 headers 中"},
      {"harmless query", "http", "http://h/?db=x", "", "", ""},
      {"scheme", "http", "ftp://h", "", "", "Destination URL 协议无效"},
      {"scheme any case", "http", "HTTPS://h", "", "", ""},
      {"amqps", "amqp", "amqps://h", "", "", ""},
      {"amqp over http", "amqp", "http://h", "", "",
       "Destination URL 协议无效"},
      {"mqtt ssl", "mqtt", "ssl://h:8883", "", R"({"topic":"t"})", ""},
      {"nats tls", "nats", "tls://h", "", R"({"subject":"s"})", ""},
      {"pulsar ssl", "pulsar", "pulsar+ssl://h", "", R"({"topic":"t"})", ""},
      {"mongodb srv", "mongodb", "mongodb+srv://h", "",
       R"({"database":"d","collection":"c"})", ""},
      {"websocket http", "websocket", "http://h", "", "",
       "Destination URL 协议无效"},
      {"postgres", "postgresql", "postgres://h/db", "", R"({"table":"t"})", ""},
      // Socket address.
      {"address", "socket", "", "", R"({"address":"127.0.0.1:9000"})", ""},
      {"address port only", "syslog", "", "", R"({"address":":514"})", ""},
      {"address v6", "socket", "", "", R"({"address":"[::1]:9"})", ""},
      {"address without port", "socket", "", "", R"({"address":"h"})",
       "address 应为 host:port"},
      {"address colons", "socket", "", "", R"({"address":"::1:9"})",
       "address 应为 host:port"},
      {"address on any kind", "http", "http://h", "", R"({"address":"x"})",
       "address 应为 host:port"},
      // Time-out.
      {"timeout 0.5", "http", "http://h", "", R"({"timeout_seconds":0.5})",
       "目标超时应为 1–120 秒"},
      {"timeout 120.9", "http", "http://h", "", R"({"timeout_seconds":120.9})",
       ""},
      {"timeout 121", "http", "http://h", "", R"({"timeout_seconds":121})",
       "目标超时应为 1–120 秒"},
      {"timeout text", "http", "http://h", "", R"({"timeout_seconds":"30"})",
       ""},
      {"timeout huge", "http", "http://h", "", R"({"timeout_seconds":1e300})",
       "目标超时应为 1–120 秒"},
      {"timeout unsigned", "http", "http://h", "",
       R"({"timeout_seconds":18446744073709551615})", "目标超时应为 1–120 秒"},
      // QoS on every kind.
      {"qos 3 http", "http", "http://h", "", R"({"qos":3})",
       "MQTT QoS 应为 0、1 或 2"},
      {"qos 3 mqtt", "mqtt", "tcp://h:1883", "", R"({"topic":"t","qos":3})",
       "MQTT QoS 应为 0、1 或 2"},
      {"qos -1", "kafka", "", "", R"({"brokers":"h:1","topic":"t","qos":-1})",
       "MQTT QoS 应为 0、1 或 2"},
      {"qos text", "mqtt", "tcp://h", "", R"({"topic":"t","qos":"5"})", ""},
      {"qos 2.9", "mqtt", "tcp://h", "", R"({"topic":"t","qos":2.9})", ""},
      // Encoding, compression, transport.
      {"encoding xml", "http", "http://h", "", R"({"encoding":"xml"})",
       "输出编码应为 json、ndjson、text、line_protocol 或 protobuf"},
      {"encoding empty", "http", "http://h", "", R"({"encoding":""})",
       "输出编码应为 json、ndjson、text、line_protocol 或 protobuf"},
      {"encoding number", "http", "http://h", "", R"({"encoding":5})", ""},
      {"compression zstd", "http", "http://h", "", R"({"compression":"zstd"})",
       "输出压缩应为 none 或 gzip"},
      {"transport sctp", "socket", "", "",
       R"({"address":"h:1","transport":"sctp"})",
       "目标传输协议应为 tcp 或 udp"},
      // Enumerated keys.
      {"method GET", "http", "http://h", "", R"({"method":"GET"})",
       "Destination method 配置无效"},
      {"method lower case", "http", "http://h", "", R"({"method":"post"})",
       "Destination method 配置无效"},
      {"method empty", "http", "http://h", "", R"({"method":""})", ""},
      {"bulk_action", "elasticsearch", "http://h", "",
       R"({"index":"i","bulk_action":"update"})",
       "Destination bulk_action 配置无效"},
      {"mode", "redis", "", "", R"({"address":"h:1","key":"k","mode":"hash"})",
       "Destination mode 配置无效"},
      {"api_version", "http", "http://h", "", R"({"api_version":"v3"})",
       "Destination api_version 配置无效"},
      {"sasl", "kafka", "", "",
       R"({"brokers":"h:1","topic":"t","sasl":"PLAIN"})",
       "Destination sasl 配置无效"},
      // Signals.
      {"loki metric", "loki", "http://h", "", R"({"signals":"logging,metric"})",
       "Destination 不支持 signals 中的数据类型 \"metric\""},
      {"trailing comma", "http", "http://h", "", R"({"signals":"logging,"})",
       "Destination 不支持 signals 中的数据类型 \"\""},
      {"not a category", "http", "http://h", "", R"({"signals":"metrics"})",
       "signals 数据类型无效"},
      {"unknown name", "http", "http://h", "", R"({"signals":"unknown"})",
       "signals 数据类型无效"},
      {"trimmed", "opentelemetry_http", "http://h", "",
       R"({"signals":" logging , tracing "})", ""},
      {"every category", "http", "http://h", "",
       R"({"signals":"execution_log,agent_llm"})", ""},
      // InfluxDB.
      {"influx v2 org", "influxdb", "http://h", "", "", "InfluxDB 缺少 org"},
      {"influx v2 bucket", "influxdb", "http://h", "", R"({"org":"o"})",
       "InfluxDB 缺少 bucket"},
      {"influx v2", "influxdb", "http://h", "", R"({"org":"o","bucket":"b"})",
       ""},
      {"influx v1", "influxdb", "http://h", "",
       R"({"api_version":"v1","org":"o","bucket":"b"})",
       "InfluxDB 缺少 database"},
      {"influx v1 database", "influxdb", "http://h", "",
       R"({"api_version":"v1","database":"db"})", ""},
      {"influx version not text", "influxdb", "http://h", "",
       R"({"api_version":1,"database":"db"})", "InfluxDB 缺少 org"},
      // SQL identifiers.
      {"schema and table", "postgresql", "postgres://h", "",
       R"({"table":"public.events"})", ""},
      {"table digit", "postgresql", "postgres://h", "",
       R"({"table":"1events"})", "Destination 表名无效"},
      {"table empty part", "postgresql", "postgres://h", "",
       R"({"table":"public."})", "Destination 表名无效"},
      {"clickhouse dotted", "clickhouse", "http://h", "", R"({"table":"a.b"})",
       ""},
      {"clickhouse database", "clickhouse", "http://h", "",
       R"({"table":"t","database":"my-db"})", "ClickHouse 库名无效"},
      {"clickhouse database number", "clickhouse", "http://h", "",
       R"({"table":"t","database":5})", ""},
      // Kafka brokers.
      {"brokers", "kafka", "", "",
       R"({"brokers":"a:9092, b:9092","topic":"t"})", ""},
      {"brokers trailing comma", "kafka", "", "",
       R"({"brokers":"a:9092,","topic":"t"})",
       "Kafka brokers 应为逗号分隔的 host:port"},
      {"broker without port", "kafka", "", "",
       R"({"brokers":"a:9092,b","topic":"t"})",
       "Kafka brokers 应为逗号分隔的 host:port"},
      // SQS, TLS over UDP, facility.
      {"sqs protobuf", "aws_sqs", "", "",
       R"({"region":"r","queue_url":"https://sqs.r.example/1/q",)"
       R"("encoding":"protobuf"})",
       "SQS 不支持二进制 protobuf；请选择文本编码"},
      {"socket udp tls", "socket", "", "",
       R"({"address":"h:1","transport":"udp","tls":true})", "UDP 不支持 TLS"},
      {"syslog udp tls", "syslog", "", "",
       R"({"address":"h:1","transport":"udp","tls":true})", "UDP 不支持 TLS"},
      {"tls as text", "syslog", "", "",
       R"({"address":"h:1","transport":"udp","tls":"true"})", ""},
      {"udp tls elsewhere", "http", "http://h", "",
       R"({"transport":"udp","tls":true})", ""},
      {"facility -1", "http", "http://h", "", R"({"facility":-1})",
       "Syslog facility 应为 0–23"},
      {"facility 24", "syslog", "", "", R"({"address":"h:1","facility":24})",
       "Syslog facility 应为 0–23"},
      {"facility 23", "syslog", "", "", R"({"address":"h:1","facility":23})",
       ""},
      // gzip.
      {"gzip kafka", "kafka", "", "",
       R"({"brokers":"h:1","topic":"t","compression":"gzip"})",
       "此 Destination 不支持 gzip 配置"},
      {"gzip remote write", "prometheus_remote_write", "http://h", "",
       R"({"compression":"gzip"})", "此 Destination 不支持 gzip 配置"},
      {"gzip s3", "aws_s3", "", "",
       R"({"region":"r","bucket":"b","compression":"gzip"})", ""},
      // Service endpoints.
      {"endpoint ftp", "aws_s3", "", "",
       R"({"region":"r","bucket":"b","endpoint":"ftp://h"})",
       "endpoint 应为 HTTP(S) URL"},
      {"endpoint no host", "aws_s3", "", "",
       R"({"region":"r","bucket":"b","endpoint":"http:///x"})",
       "endpoint 应为 HTTP(S) URL"},
      {"queue_url user", "aws_sqs", "", "",
       R"({"region":"r","queue_url":"https://u@sqs.example/q"})",
       "queue_url 应为 HTTP(S) URL"},
      // Key pair.
      {"cert without key", "http", "http://h", "", R"({"tls_cert":"/c.pem"})",
       "TLS 证书与私钥须同时配置"},
      {"key without cert", "http", "http://h", "",
       R"({"tls_cert":"","tls_key":"/k.pem"})", "TLS 证书与私钥须同时配置"},
  };
  // Some rows in this table pin down order or type handling more than a rule. The mongodb row
  // lacks `database` and must name it, and the gateway row with "?token=T" must get the record's
  // text and not the credential one. Values of the wrong type count as not set: `encoding` 5
  // passes on its default, and an InfluxDB `api_version` of 1 is not taken for "v1", so `org` is
  // asked for. An empty `method` passes, but an empty `encoding` does not.
  RunCases(cases);
}

TEST(ValidateTest, CloudRules) {
  // Covers the rules that the cloud kinds add. A missing Azure container or CloudWatch stream gets
  // the kind's own text and not the general one for a missing setting, because the early hook runs
  // before the required keys. Absent and empty are told apart as well: without `auth_mode` the
  // default identity applies and needs https, while an empty `auth_mode` is refused. In the same
  // way `resource_type` may be left out but not left empty.
  const Case cases[] = {
      // Azure containers.
      {"container 2", "azure_blob", "https://a.example", "",
       R"({"container":"ab"})",
       "Azure container 应为 3–63 位小写字母、数字或单个连字符"},
      {"container 3", "azure_blob", "https://a.example", "",
       R"({"container":"abc"})", ""},
      {"container hyphens", "azure_blob", "https://a.example", "",
       R"({"container":"my-logs-1"})", ""},
      {"container hyphen before last", "azure_blob", "https://a.example", "",
       R"({"container":"a-b"})", ""},
      {"container double hyphen", "azure_blob", "https://a.example", "",
       R"({"container":"a--b"})",
       "Azure container 应为 3–63 位小写字母、数字或单个连字符"},
      {"container leading hyphen", "azure_blob", "https://a.example", "",
       R"({"container":"-abc"})",
       "Azure container 应为 3–63 位小写字母、数字或单个连字符"},
      {"container trailing hyphen", "azure_blob", "https://a.example", "",
       R"({"container":"abc-"})",
       "Azure container 应为 3–63 位小写字母、数字或单个连字符"},
      {"container upper case", "azure_blob", "https://a.example", "",
       R"({"container":"Abc"})",
       "Azure container 应为 3–63 位小写字母、数字或单个连字符"},
      {"container missing", "azure_blob", "https://a.example", "", "",
       "Azure container 应为 3–63 位小写字母、数字或单个连字符"},
      // Azure URL and modes.
      {"azure query", "azure_blob", "https://a.example/?sv=1", "",
       R"({"container":"abc","auth_mode":"sas","sas_token":"sr=c&sig=s"})",
       "Azure URL 不含 SAS 或其他查询参数；SAS 填入独立字段"},
      {"azure url from config", "azure_blob", "", "",
       R"({"container":"abc","url":"https://a.example"})", ""},
      {"default over http", "azure_blob", "http://a.example", "",
       R"({"container":"abc"})", "Azure 默认身份认证须使用 HTTPS"},
      {"empty mode", "azure_blob", "https://a.example", "",
       R"({"container":"abc","auth_mode":""})",
       "Azure auth_mode 应为 default、shared_key 或 sas"},
      {"shared key without name", "azure_blob", "http://a.example", "",
       R"({"container":"abc","auth_mode":"shared_key","account_secret":"a2V5"})",
       "Azure Shared Key 缺少 account_name"},
      {"shared key not base64", "azure_blob", "http://a.example", "",
       R"({"container":"abc","auth_mode":"shared_key","account_name":"n",)"
       R"("account_secret":"a2V5!"})",
       "Azure account_secret 须为有效 Base64 账户密钥"},
      {"shared key empty", "azure_blob", "http://a.example", "",
       R"({"container":"abc","auth_mode":"shared_key","account_name":"n",)"
       R"("account_secret":""})",
       "Azure account_secret 须为有效 Base64 账户密钥"},
      {"shared key", "azure_blob", "http://a.example", "",
       R"({"container":"abc","auth_mode":"shared_key","account_name":"n",)"
       R"("account_secret":"a2V5"})",
       ""},
      {"container sas", "azure_blob", "http://a.example", "",
       R"({"container":"abc","auth_mode":"sas","sas_token":"?sr=c&sig=s"})",
       ""},
      {"container sas bare", "azure_blob", "http://a.example", "",
       R"({"container":"abc","auth_mode":"sas","sas_token":"sr=c&sig=s"})", ""},
      {"blob sas", "azure_blob", "http://a.example", "",
       R"({"container":"abc","auth_mode":"sas","sas_token":"sr=b&sig=s"})",
       "Azure SAS 须为容器范围，或允许 Blob 对象的账户范围；不支持单个 Blob "
       "范围"},
      {"account sas", "azure_blob", "http://a.example", "",
       R"({"container":"abc","auth_mode":"sas",)"
       R"("sas_token":"ss=bf&srt=sco&sig=s"})",
       ""},
      {"sas without signature", "azure_blob", "http://a.example", "",
       R"({"container":"abc","auth_mode":"sas","sas_token":"sr=c"})",
       "Azure sas_token 缺少有效签名"},
      {"sas empty signature", "azure_blob", "http://a.example", "",
       R"({"container":"abc","auth_mode":"sas","sas_token":"sr=c&sig="})",
       "Azure sas_token 缺少有效签名"},
      {"sas bad escape", "azure_blob", "http://a.example", "",
       R"({"container":"abc","auth_mode":"sas","sas_token":"sr=c&sig=s&x=%zz"})",
       "Azure sas_token 缺少有效签名"},
      {"mode other", "azure_blob", "https://a.example", "",
       R"({"container":"abc","auth_mode":"token"})",
       "Azure auth_mode 应为 default、shared_key 或 sas"},
      // CloudWatch Logs.
      {"log group", "aws_cloudwatch_logs", "", "",
       R"({"region":"r","log_group_name":"/app/#web_1.x-y",)"
       R"("log_stream_name":"my stream"})",
       ""},
      {"log group colon", "aws_cloudwatch_logs", "", "",
       R"({"region":"r","log_group_name":"a:b","log_stream_name":"s"})",
       "CloudWatch 日志组或日志流名称无效"},
      {"log group space", "aws_cloudwatch_logs", "", "",
       R"({"region":"r","log_group_name":"a b","log_stream_name":"s"})",
       "CloudWatch 日志组或日志流名称无效"},
      {"log stream asterisk", "aws_cloudwatch_logs", "", "",
       R"({"region":"r","log_group_name":"g","log_stream_name":"a*b"})",
       "CloudWatch 日志组或日志流名称无效"},
      {"log stream missing", "aws_cloudwatch_logs", "", "",
       R"({"region":"r","log_group_name":"g"})",
       "CloudWatch 日志组或日志流名称无效"},
      {"access key alone", "aws_cloudwatch_logs", "", "",
       R"({"region":"r","log_group_name":"g","log_stream_name":"s",)"
       R"("access_key":"AK"})",
       "AWS Access Key 与 Secret Key 须同时填写，或留空使用 Worker 凭证链"},
      {"endpoint query", "aws_cloudwatch_logs", "", "",
       R"({"region":"r","log_group_name":"g","log_stream_name":"s",)"
       R"("endpoint":"https://logs.example/?X-Amz-Credential=x"})",
       "云平台 endpoint 不包含查询凭证或片段；认证使用独立字段"},
      // Google kinds.
      {"credentials not json", "gcp_cloud_storage", "", "",
       R"({"bucket":"b","credentials_json":"{"})",
       "GCP credentials_json 应为有效 JSON"},
      {"credentials json", "gcp_cloud_storage", "", "",
       R"({"bucket":"b","credentials_json":"{\"type\":\"x\"}"})", ""},
      {"endpoint fragment", "gcp_cloud_storage", "", "",
       R"({"bucket":"b","endpoint":"https://s.example/#f"})",
       "云平台 endpoint 不包含查询凭证或片段；认证使用独立字段"},
      {"project slash", "gcp_stackdriver_logs", "", "",
       R"({"project":"a/b","log_id":"l"})",
       "Cloud Logging 项目、日志 ID 或资源类型无效"},
      {"resource type empty", "gcp_stackdriver_logs", "", "",
       R"({"project":"p","log_id":"l","resource_type":""})",
       "Cloud Logging 项目、日志 ID 或资源类型无效"},
      {"resource type absent", "gcp_stackdriver_logs", "", "",
       R"({"project":"p","log_id":"l"})", ""},
      {"labels", "gcp_stackdriver_logs", "", "",
       R"({"project":"p","log_id":"l","resource_labels":{"a":"","b":"c"}})",
       ""},
      {"label number", "gcp_stackdriver_logs", "", "",
       R"({"project":"p","log_id":"l","resource_labels":{"a":1}})",
       "resource_labels 应为字符串值 JSON 对象"},
      {"label empty key", "gcp_stackdriver_logs", "", "",
       R"({"project":"p","log_id":"l","resource_labels":{"":"x"}})",
       "resource_labels 应为字符串值 JSON 对象"},
      {"labels array", "gcp_stackdriver_logs", "", "",
       R"({"project":"p","log_id":"l","resource_labels":[]})",
       "resource_labels 应为字符串值 JSON 对象"},
      {"labels text", "gcp_stackdriver_logs", "", "",
       R"({"project":"p","log_id":"l","resource_labels":"a=b"})",
       "resource_labels 应为字符串值 JSON 对象"},
  };
  // In the SAS rows the leading "?" is optional and the scope decides: "sr=c" passes and "sr=b" is
  // refused, while an account token passes with "ss=bf" and "srt=sco". An empty "sig=" counts as
  // no signature, and one broken escape such as "%zz" spoils a token whose other parts are fine.
  // In the CloudWatch rows a space is refused in a group name but accepted in a stream name. Label
  // values may be empty, but label names may not.
  RunCases(cases);
}

TEST(ValidateTest, GRPCRules) {
  const Case cases[] = {
      {"no url", "vector", "", "", "",
       "gRPC URL 应为 http(s)://host:port，不含路径、查询参数或凭证"},
      {"host and port", "vector", "http://v:6000", "", "", ""},
      {"trailing slash", "opentelemetry_grpc", "http://v:4317/", "", "", ""},
      {"url from config", "vector", "", "", R"({"url":"HTTPS://v:6000"})", ""},
      {"path", "vector", "http://v:6000/x", "", "",
       "gRPC URL 应为 http(s)://host:port，不含路径、查询参数或凭证"},
      {"query", "vector", "http://v:6000?a=1", "", "",
       "gRPC URL 应为 http(s)://host:port，不含路径、查询参数或凭证"},
      {"bare question mark", "vector", "http://v:6000?", "", "",
       "gRPC URL 应为 http(s)://host:port，不含路径、查询参数或凭证"},
      {"user", "vector", "http://u@v:6000", "", "",
       "gRPC URL 应为 http(s)://host:port，不含路径、查询参数或凭证"},
      {"scheme", "vector", "grpc://v:6000", "", "",
       "gRPC URL 应为 http(s)://host:port，不含路径、查询参数或凭证"},
      {"no port", "vector", "http://v", "", "",
       "gRPC URL 须明确指定 host:port"},
      {"port 0", "vector", "http://v:0", "", "",
       "gRPC URL 须明确指定 host:port"},
      {"port 65536", "vector", "http://v:65536", "", "",
       "gRPC URL 须明确指定 host:port"},
      {"no host", "vector", "http://:6000", "", "",
       "gRPC URL 须明确指定 host:port"},
      {"token tab", "vector", "http://v:1", "a\tb", "",
       "gRPC Token 须为可打印 ASCII"},
      {"token letter", "vector", "http://v:1", "", R"({"token":"é"})",
       "gRPC Token 须为可打印 ASCII"},
      {"token spaces", "vector", "http://v:1", "a b", "", ""},
      {"tls over http", "vector", "http://v:1", "", R"({"tls_ca":"/ca.pem"})",
       "gRPC TLS 配置须使用 HTTPS URL"},
      {"server name over http", "vector", "http://v:1", "",
       R"({"tls_server_name":"v"})", "gRPC TLS 配置须使用 HTTPS URL"},
      {"empty tls over http", "vector", "http://v:1", "", R"({"tls_ca":""})",
       ""},
      {"limit 1023", "vector", "http://v:1", "",
       R"({"max_receive_bytes":1023})", "gRPC 响应上限应为 1024–67108864 字节"},
      {"limit 67108865", "vector", "http://v:1", "",
       R"({"max_receive_bytes":67108865})",
       "gRPC 响应上限应为 1024–67108864 字节"},
      {"limit 1024", "vector", "http://v:1", "",
       R"({"max_receive_bytes":1024})", ""},
      {"limit 67108864", "vector", "http://v:1", "",
       R"({"max_receive_bytes":67108864})", ""},
      {"limit float", "vector", "http://v:1", "",
       R"({"max_receive_bytes":4096.0})", ""},
      {"limit text", "vector", "http://v:1", "",
       R"({"max_receive_bytes":"4096"})", "gRPC 响应上限应为整数"},
      {"limit null", "vector", "http://v:1", "",
       R"({"max_receive_bytes":null})", "gRPC 响应上限应为整数"},
      {"limit 512.5", "vector", "http://v:1", "",
       R"({"max_receive_bytes":512.5})",
       "gRPC 响应上限应为 1024–67108864 字节"},
      {"limit 2048.5", "vector", "http://v:1", "",
       R"({"max_receive_bytes":2048.5})", "gRPC 响应上限应为整数"},
      {"headers", "vector", "http://v:1", "",
       R"({"headers":{"Authorization":"Bearer x","x-tenant.id_1":"a b"}})", ""},
      {"headers not object", "vector", "http://v:1", "", R"({"headers":"a=b"})",
       "gRPC headers 应为字符串值的对象"},
      {"headers case duplicate", "vector", "http://v:1", "",
       R"({"headers":{"X-A":"1","x-a":"2"}})",
       "gRPC metadata 名称无效、保留或重复"},
      {"headers reserved prefix", "vector", "http://v:1", "",
       R"({"headers":{"grpc-timeout":"1"}})",
       "gRPC metadata 名称无效、保留或重复"},
      {"headers binary", "vector", "http://v:1", "",
       R"({"headers":{"trace-bin":"1"}})",
       "gRPC metadata 名称无效、保留或重复"},
      {"headers empty name", "vector", "http://v:1", "",
       R"({"headers":{"":"1"}})", "gRPC metadata 名称无效、保留或重复"},
      {"headers space", "vector", "http://v:1", "",
       R"({"headers":{"a b":"1"}})", "gRPC metadata 名称无效"},
      {"headers number", "vector", "http://v:1", "", R"({"headers":{"a":1}})",
       "gRPC metadata 值须为字符串"},
      {"headers control", "vector", "http://v:1", "",
       R"({"headers":{"a":"x\ny"}})", "gRPC metadata 值须为可打印 ASCII"},
      {"grpc rules before required", "opentelemetry_grpc", "http://v", "", "",
       "gRPC URL 须明确指定 host:port"},
      {"grpc rules for these kinds only", "http", "http://v/x?y=1", "",
       R"({"max_receive_bytes":"x"})", ""},
  };
  // The receive limit rows show two steps in order. 1023 and 67108865 fail the range, while 1024
  // and 67108864 pass. 512.5 is cut to 512 and gets the range text; 2048.5 is in range as 2048 and
  // gets the whole number text. "4096" as text and null fall back to the default for the range
  // test and then fail on their type. The last row gives an http destination a path, a query and a
  // text limit, and expects no error, so the rules stay with the gRPC kinds.
  RunCases(cases);
}

// Breaks two rules at once, a blank name and an unknown kind, and expects the text for the name.
// If the kind were looked up before the record's own check, the unsupported kind text would come
// back instead. One strength is enough here, since both run the same body.
TEST(ValidateTest, RecordRulesComeFirst) {
  model::Destination d;
  // A single space and not an empty string, so the row also shows that blanks do not count as a
  // name.
  d.name = " ";
  d.type = "no_such_kind";
  EXPECT_EQ(ValidateConfig(d).message(), "目标名称不能为空");
}

// Shows the one difference between the two strengths. The configurations are accepted by
// ValidateConfig, and Validate then refuses those whose files cannot be loaded. It needs a real
// directory, because one case depends on a file that exists with the wrong contents and another on
// files that do not exist.
TEST(ValidateTest, TLSFilesOnlyAtFullStrength) {
  testing::TempDir dir;
  // Present and readable but not PEM, so loading it fails on its contents and not on opening it.
  testing::WriteAll(dir.Join("ca.pem"), "not a certificate\n");
  struct TlsCase {
    const char* label;
    // Owned text, unlike in the shared row type, because the directory is known only at run time
    // and the JSON is put together from it.
    std::string config;
    // The text expected from Validate. "{dir}" stands for the temporary directory, whose path
    // cannot be written into a literal. Empty means the configuration passes at full strength too,
    // as for a server name alone, which names no file to load.
    const char* want_full;
  } cases[] = {
      {"missing key pair",
       R"({"tls_cert":")" + dir.Join("c.pem") + R"(","tls_key":")" +
           dir.Join("k.pem") + R"("})",
       "目标 TLS 配置无效：open {dir}/c.pem: No such file or directory"},
      {"plain text CA", R"({"tls_ca":")" + dir.Join("ca.pem") + R"("})",
       "目标 TLS 配置无效：CA 证书无效"},
      {"server name alone", R"({"tls_server_name":"gw.example"})", ""},
  };
  for (const TlsCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Borrows the JSON text from `c`, which lives through this pass of the loop. The last field
    // stays empty because Make does not read it and the expected text is compared below.
    const Case base_case{c.label, "http",           "https://h",
                         "",      c.config.c_str(), ""};
    const model::Destination d = Make(base_case);
    // Has to hold for the refused configurations as well: it shows that nothing but the file step
    // is wrong with them.
    EXPECT_TRUE(ValidateConfig(d).ok());
    std::string want = c.want_full;
    // Not each text has the placeholder, so it is replaced only where found; 5 is the length of
    // "{dir}". In the key pair case the message names c.pem, so the certificate is opened before
    // the key.
    if (const size_t at = want.find("{dir}"); at != std::string::npos) {
      want.replace(at, 5, dir.path());
    }
    const base::Error err = Validate(d);
    EXPECT_EQ(err.message(), want);
  }
  // Kept in a named string because the row stores just a pointer; a temporary would be gone by the
  // time Make reads it.
  const std::string ca_config = R"({"tls_ca":")" + dir.Join("ca.pem") + R"("})";
  const Case ca_case{"ca", "http", "https://h", "", ca_config.c_str(), ""};
  // The text alone cannot show that the cause survives. This checks that the error wrapped by
  // ValidateDestination is still recognised as the transport layer's invalid CA error, which a
  // caller may want to tell from other failures.
  EXPECT_TRUE(Validate(Make(ca_case)).Is(transport::ErrInvalidCA));
}

// Marks the border between the two ways of matching. "X-Auth-Token" and "client_secret" match
// because they contain one of the words, in any case. "API_KEY" matches as a whole name after
// lowering, while "api_key_id" and "apikey" do not, since the key names are compared whole. The
// empty name, which QueryNames yields for an empty query, must not count as a credential, or plain
// URLs would be refused.
TEST(SecretQueryTest, Names) {
  struct NameCase {
    const char* name;
    bool want;
  } cases[] = {
      {"token", true},
      {"X-Auth-Token", true},
      {"PASSWORD", true},
      {"client_secret", true},
      {"X-Amz-Signature", true},
      {"api_key", true},
      {"API_KEY", true},
      {"access_key", true},
      {"apikey", false},
      {"api_key_id", false},
      {"db", false},
      {"", false},
  };
  for (const NameCase& c : cases) {
    // The name serves as its own label in a failure.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SecretQuery(c.name), c.want);
  }
}

}  // namespace
}  // namespace quorvane::destination
