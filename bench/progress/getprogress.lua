-- wrk script: the page's GetProgress call through the bridge. TOKEN and DELAY_MS come from the environment.
wrk.method = "POST"
wrk.body = '{"method":"tarnwell/internal/gui.BackupService.GetProgress","args":[]}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["X-Tarnwell-Token"] = os.getenv("TOKEN")

local delay_ms = tonumber(os.getenv("DELAY_MS") or "0")
if delay_ms > 0 then
  function delay() return delay_ms end
end
