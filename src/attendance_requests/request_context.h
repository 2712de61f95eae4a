// The request context lives in the store layer; the request modules name it
// here so their code reads as before.
#pragma once

#include "db/request_context.h"

namespace veko::requests {

using db::RequestContext;
using db::request_context;

}  // namespace veko::requests
