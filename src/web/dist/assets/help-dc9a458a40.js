// The product's documents, carried as text in the console's help section.
export const DOCS = [
  {
    title: '快速开始',
    text: `1. 在「Destination」页面创建一个 Destination，填写网关地址与令牌。
2. 在「数据流」页面输入新数据流 ID 并点击「新建数据流」，选择来源类型，填写来源配置，勾选默认 Destination。
3. 点击「保存」保存草稿，点击「保存并发布」发布。Worker 在下一次同步（最多 5 秒）后开始接收数据。
4. 在数据流页面底部查看部署情况；在「Worker」页面查看各 Worker 的状态。`,
  },
  {
    title: '数据流与版本',
    text: `保存只修改草稿，不影响正在运行的版本；只有发布、启动和停止会改变运行中的内容。
每次发布生成新的版本号。删除数据流前需要先停止，并等待所有 Worker 确认已无积压。
来源配置和 Destination 配置中的密钥读取时显示为 "********"，保存 "********" 表示保留原值。`,
  },
  {
    title: 'Pelidra 处理脚本',
    text: `每种数据类型（logging、metric、tracing 等）可以有自己的 Pelidra 脚本。
编辑器按 Pelidra 语法高亮关键字（if、elif、else、for、in、while、return 等）、字符串、数字与注释（# 开头），并在后台检查括号是否匹配。
「预览」在服务器上用样本数据运行脚本，返回处理前后的数据，不保存任何内容，最多 100 条记录。`,
  },
  {
    title: '接入数据',
    text: `数据流在接入监听地址（默认 http://127.0.0.1:8081）的 /ingest/{数据流 ID} 及其子路径接收推送。
fennick 类型的数据流还可以使用 /v1/write/{类别}?flow={数据流 ID}。
「设置」中的公开接入地址用于向用户展示对外地址。`,
  },
  {
    title: '失败记录与诊断',
    text: `无法投递的批次会进入失败记录，由保存它的 Worker 负责重放或删除。
「连接诊断」在所选 Worker 上检查配置、测试连接或读取上游样本；诊断是只读的，不发送业务数据，也不保存样本。`,
  },
  {
    title: '安全',
    text: `控制台使用登录 Cookie，所有写操作都携带 X-CSRF-Token 请求头；密码与 API Key 不会保存在浏览器中。
API Key 只在创建时显示一次；只读 Key 只能执行 GET 与 HEAD 请求。API Key 与账户管理仅允许登录会话操作。
每个写操作都会记录在审计日志中。`,
  },
];
