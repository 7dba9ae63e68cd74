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

-- Answers by status, with the first body of each status other than 200,
-- so that refusals show what they were.
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  statuses = {}
  first_body = {}
end

function response(status, headers, body)
  statuses[status] = (statuses[status] or 0) + 1
  if status ~= 200 and first_body[status] == nil then
    first_body[status] = body
  end
end

function done(summary, latency, requests)
  local count, text = {}, {}
  for _, t in ipairs(threads) do
    for status, n in pairs(t:get("statuses")) do
      count[status] = (count[status] or 0) + n
    end
    for status, body in pairs(t:get("first_body")) do
      text[status] = text[status] or body
    end
  end
  for status, n in pairs(count) do
    io.write(string.format("status %d: %d %s\n", status, n,
                           (text[status] or ""):gsub("%s+$", "")))
  end
end
