#include "agent/http/policy_route.h"

#include "agent/http/answer.h"
#include "agent/policy/policy.h"

namespace agent::http {

void handlePolicy(const httplib::Request& req, httplib::Response& res) {
  // The policy names the scripts and watches of this host: for local eyes only.
  if (req.remote_addr.rfind("127.", 0) != 0 && req.remote_addr != "::1") {
    WriteText(res, 403, "forbidden");
    return;
  }
  WriteJSON(res, 200, agent::policy::PolicyJSON());
}

}  // namespace agent::http
