-- POST /registrations with one valid body (keys from the environment);
-- counts the answers that are not 200.
local body = string.format(
  '{"subscription":{"endpoint":"https://push.example.org/x","expirationTime":null,' ..
  '"keys":{"p256dh":"%s","auth":"%s"}},"locations":["london"]}',
  os.getenv("BENCH_P256DH"), os.getenv("BENCH_AUTH"))

wrk.method = "POST"
wrk.path = "/registrations"
wrk.body = body
wrk.headers["Content-Type"] = "application/json"

local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  non200 = 0
end

function response(status, headers, body)
  if status ~= 200 then non200 = non200 + 1 end
end

function done(summary, latency, requests)
  local bad = 0
  for _, t in ipairs(threads) do bad = bad + t:get("non200") end
  io.write(string.format("non-200 answers: %d\n", bad))
end
