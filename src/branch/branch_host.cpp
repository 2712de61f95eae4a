#include "branch/branch_host.h"

namespace veko::branch {

std::string branch_host_status_json(db::Connection&) {
  return R"({"branch_name":"","hq":"","paired":false,"paired_at":0,"phase":"unpaired"})";
}

}  // namespace veko::branch
