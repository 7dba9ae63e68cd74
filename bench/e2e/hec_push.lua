-- wrk script of the end-to-end load run: every request posts the same body
-- of 100 events in the event-collector form, about 200 bytes each, to the
-- flow named by QUORVANE_FLOW with the token in QUORVANE_TOKEN.

local flow = os.getenv("QUORVANE_FLOW")
local token = os.getenv("QUORVANE_TOKEN")

local levels = { "info", "warn", "error", "debug" }
local events = {}
for i = 1, 100 do
  events[i] = string.format(
    '{"time":%d.%03d,"host":"web-%02d","source":"/var/log/app/access.log",' ..
    '"sourcetype":"app","event":{"message":"GET /api/v1/items/%05d ' ..
    'completed","level":"%s","status":200,"latency_ms":%d,"user":"u%04d"}}',
    1765960000 + i, i % 1000, i % 16, i * 37, levels[i % 4 + 1], i % 97,
    i * 13 % 10000)
end

wrk.method = "POST"
wrk.path = "/ingest/" .. flow .. "/services/collector/event"
wrk.headers["Authorization"] = "Splunk " .. token
wrk.headers["Content-Type"] = "application/json"
wrk.body = table.concat(events, "\n")
