#include "agent/http/policy_route.h"

#include "agent/http/answer.h"
#include "agent/policy/policy.h"

namespace agent::http {

// Served on the loopback listener only (see kLoopbackOnlyRoutes): the policy names the scripts and
// watches of this host.
void handlePolicy(const httplib::Request&, httplib::Response& res) {
  WriteJSON(res, 200, agent::policy::PolicyJSON());
}

}  // namespace agent::http
