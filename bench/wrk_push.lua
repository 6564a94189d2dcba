-- wrk script: every request POSTs the body in the file named by PUSH_BODY (a JSON array of samples).
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
local f = assert(io.open(os.getenv("PUSH_BODY")))
wrk.body = f:read("*a")
f:close()
