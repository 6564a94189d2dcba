// GET /api/policy: the policy the agent applied from the platform.
#pragma once

#include <httplib.h>

namespace agent::http {

// Answers the applied policy as JSON; requests from other hosts are refused (403).
void handlePolicy(const httplib::Request& req, httplib::Response& res);

}  // namespace agent::http
