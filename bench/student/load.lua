-- wrk script: one request kind per run, a random student of the simulated
-- school per request (as seeded by bench_student_db).
--   ENDPOINT=sync-log|status|report-wifi|report-blocked-app TODAY=YYYY-MM-DD
local endpoint = os.getenv("ENDPOINT")
local today = os.getenv("TODAY")
local first_student, students, first_class, classes = 200001, 2000, 1001, 50
local json_headers = { ["Content-Type"] = "application/json" }

local counter = 0
function setup(thread)
  counter = counter + 1
  thread:set("seed", counter)
end

function init(args)
  math.randomseed(os.time() * 100 + (seed or 0))
end

local function class_of(s) return first_class + (s - first_student) % classes end

request = function()
  local s = first_student + math.random(0, students - 1)
  if endpoint == "sync-log" then
    local body = string.format(
      '{"studentRkId":%d,"classRkId":%d,"sessionDate":"%s","addOnlineSeconds":30,"addOfflineSeconds":0,' ..
      '"wifiSsid":"Lab-%d","avatar":"//cdn.school.vn/%d.png"}', s, class_of(s), today, class_of(s), s)
    return wrk.format("POST", "/api/student/sync-log", json_headers, body)
  elseif endpoint == "status" then
    return wrk.format("GET", "/api/student/status?studentRkId=" .. s)
  elseif endpoint == "report-wifi" then
    local ap = math.random(0, 199)
    local body = string.format('{"studentRkId":%d,"ssid":"Phong-%d","bssid":"0A-00-00-00-00-%02X"}', s, ap, ap)
    return wrk.format("POST", "/api/student/report-wifi", json_headers, body)
  else
    local p = math.random(0, 99)
    local body = string.format('{"studentRkId":%d,"processName":"Game%d.exe","windowTitle":"Cửa sổ"}', s, p)
    return wrk.format("POST", "/api/student/report-blocked-app", json_headers, body)
  end
end
